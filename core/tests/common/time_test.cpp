/*
 * Checks that instants are written as RFC 3339 text in UTC and read back, comparing with fixed
 * strings and with what the date library prints. Fractions are cut towards the past and not
 * rounded, which matters most before 1970, where counts are negative. Parsing is tested for the
 * spellings and offsets it accepts and for the malformed stamps it must refuse.
 */
#include "common/time.hpp"

#include <date/date.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <regex>

namespace {

using namespace std::chrono;
using common::time::TimePoint;

// The time of day may be 24 hours or more, in which case the result falls on a later day. The
// cases below use this to step over month and year ends.
TimePoint at(sys_days day, system_clock::duration since_midnight = {}) {
  return time_point_cast<system_clock::duration>(TimePoint(day)) + since_midnight;
}

TEST(Time, FormatsUtcWithTruncatedMillisecondsAndZ) {
  auto day = sys_days{std::chrono::days{20801}};  // 2026-12-14
  // The 345999 microseconds must show as .345 in milliseconds; rounding would give .346.
  auto t = at(day, hours{10} + minutes{11} + seconds{12} + microseconds{345999});
  EXPECT_EQ(common::time::format_rfc3339_millis(t), "2026-12-14T10:11:12.345Z");
  EXPECT_EQ(common::time::format_rfc3339_micros(t), "2026-12-14T10:11:12.345999Z");
  EXPECT_EQ(common::time::format_rfc3339_millis(at(day)), "2026-12-14T00:00:00.000Z");
  EXPECT_EQ(common::time::utc_date(t), "2026-12-14");
  // One nanosecond before midnight still belongs to the day before.
  EXPECT_EQ(common::time::utc_date(at(day) - nanoseconds{1}), "2026-12-13");
  // The current time can't be known here, so just the shape of the text is checked.
  EXPECT_TRUE(std::regex_match(common::time::now_rfc3339(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")));
}

TEST(Time, FormatsEveryInstantAsTheCalendarHasIt) {
  const auto date_of = [](int y, unsigned m, unsigned d) { return sys_days{year{y} / month{m} / day{d}}; };
  struct Case {
    const char* name;
    TimePoint t;
    const char* millis;
    const char* micros;
  };
  // A nanosecond before the epoch has the count -1. Division that truncates towards zero would
  // turn it into 1970-01-01 with no fraction, whereas flooring gives the last microsecond of 1969.
  const Case cases[] = {
      {"the epoch", at(date_of(1970, 1, 1)), "1970-01-01T00:00:00.000Z", "1970-01-01T00:00:00.000000Z"},
      {"a nanosecond before the epoch", at(date_of(1970, 1, 1)) - nanoseconds{1}, "1969-12-31T23:59:59.999Z",
       "1969-12-31T23:59:59.999999Z"},
      {"long before the epoch", at(date_of(1900, 3, 1), hours{1} + microseconds{7}), "1900-03-01T01:00:00.000Z",
       "1900-03-01T01:00:00.000007Z"},
      {"a leap day's end", at(date_of(2024, 2, 29), hours{24} - nanoseconds{1}), "2024-02-29T23:59:59.999Z",
       "2024-02-29T23:59:59.999999Z"},
      {"after a leap day", at(date_of(2024, 2, 29), hours{24}), "2024-03-01T00:00:00.000Z",
       "2024-03-01T00:00:00.000000Z"},
      {"a century without a leap day", at(date_of(2100, 2, 28), hours{24}), "2100-03-01T00:00:00.000Z",
       "2100-03-01T00:00:00.000000Z"},
      {"a fourth century with one", at(date_of(2000, 2, 29), hours{12}), "2000-02-29T12:00:00.000Z",
       "2000-02-29T12:00:00.000000Z"},
      {"a thirty-day month's end", at(date_of(2026, 4, 30), hours{23} + minutes{59} + seconds{59}),
       "2026-04-30T23:59:59.000Z", "2026-04-30T23:59:59.000000Z"},
      {"the year's end", at(date_of(2026, 12, 31), hours{24} - microseconds{1}), "2026-12-31T23:59:59.999Z",
       "2026-12-31T23:59:59.999999Z"},
      {"small fractions keep their zeros", at(date_of(2026, 1, 9), seconds{5} + microseconds{1}),
       "2026-01-09T00:00:05.000Z", "2026-01-09T00:00:05.000001Z"},
      {"a fraction is cut, not rounded", at(date_of(2026, 1, 9), microseconds{999} + nanoseconds{999}),
       "2026-01-09T00:00:00.000Z", "2026-01-09T00:00:00.000999Z"},
      {"the clock's last instant", TimePoint::max(), "2262-04-11T23:47:16.854Z", "2262-04-11T23:47:16.854775Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(common::time::format_rfc3339_millis(c.t), c.millis) << c.name;
    EXPECT_EQ(common::time::format_rfc3339_micros(c.t), c.micros) << c.name;
    std::string line = "before ";
    // Must add to the text already in the string, not replace it.
    common::time::append_rfc3339_micros(line, c.t);
    EXPECT_EQ(line, std::string("before ") + c.micros) << c.name;
  }
  // Instants spread over the clock's range read as the date library writes them.
  std::uint64_t state = 88172645463325252u;
  // The range is wider than a signed count: its arithmetic is unsigned.
  const auto first = static_cast<std::uint64_t>(at(date_of(1678, 1, 1)).time_since_epoch().count());
  const std::uint64_t span = static_cast<std::uint64_t>(at(date_of(2262, 1, 1)).time_since_epoch().count()) - first;
  for (int i = 0; i < 20000; ++i) {
    // A xorshift step. The fixed start gives the same instants on each run, and it must not be
    // zero, since zero would stay zero.
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    // The sum wraps modulo 2^64, and the cast turns it back into a signed count, negative for
    // instants before 1970.
    const TimePoint t{nanoseconds{static_cast<std::int64_t>(first + state % span)}};
    // floor goes to the earlier microsecond before 1970 too, where a plain duration cast would go
    // towards the epoch. %T prints as many fraction digits as the precision of the time point, six
    // here and three below.
    ASSERT_EQ(common::time::format_rfc3339_micros(t), date::format("%FT%TZ", floor<microseconds>(t)));
    ASSERT_EQ(common::time::format_rfc3339_millis(t), date::format("%FT%TZ", floor<milliseconds>(t)));
  }
}

TEST(Time, ParsesOffsetsAndFractions) {
  auto base = at(sys_days{std::chrono::days{20801}}, hours{10} + minutes{11} + seconds{12});
  struct Case {
    const char* text;
    // What the stamp adds to the base of 10:11:12 UTC once its offset has been taken off.
    system_clock::duration delta;
  };
  // The offset is subtracted to reach UTC: 12:11:12+02:00 is 10:11:12, 05:41:12.5-04:30 is
  // 10:11:12.5, and 00:11:12+14:00 falls back to the day before. Digits past the ninth are
  // dropped, so .123456789123 counts 123456789 nanoseconds.
  const Case cases[] = {
      {"2026-12-14T10:11:12Z", {}},
      {"2026-12-14t10:11:12z", {}},
      {"2026-12-14 10:11:12Z", {}},
      {"2026-12-14T10:11:12.345Z", milliseconds{345}},
      {"2026-12-14T10:11:12.1Z", milliseconds{100}},
      {"2026-12-14T10:11:12.123456789123Z", nanoseconds{123456789}},
      {"2026-12-14T12:11:12+02:00", {}},
      {"2026-12-14T05:41:12.5-04:30", milliseconds{500}},
      {"2026-12-15T00:11:12+14:00", {}},
      {"2026-12-14T10:11:12+00:00", {}},
  };
  for (const auto& c : cases) {
    auto parsed = common::time::parse_rfc3339(c.text);
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_EQ(*parsed, base + c.delta) << c.text;
  }
  // Whole milliseconds survive the way through text and back, because nothing is cut from them.
  auto round = common::time::parse_rfc3339(common::time::format_rfc3339_millis(base + milliseconds{7}));
  ASSERT_TRUE(round);
  EXPECT_EQ(*round, base + milliseconds{7});
}

TEST(Time, RejectsMalformedStamps) {
  // Besides missing parts, these cover days and hours the calendar lacks, an offset without its
  // colon or with a single hour digit, an offset of 24 hours, and text left over after the zone.
  const char* bad[] = {
      "",
      "2026-12-14",
      "2026-12-14T10:11:12",
      "2026-12-14T10:11Z",
      "2026-12-14T10:11:12.Z",
      "2026-13-01T00:00:00Z",
      "2026-02-30T00:00:00Z",
      "2026-12-14T24:00:00Z",
      "2026-12-14T10:60:00Z",
      "2026-12-14T10:11:12+0200",
      "2026-12-14T10:11:12+2:00",
      "2026-12-14T10:11:12Zjunk",
      "2026-12-14X10:11:12Z",
      "26-12-14T10:11:12Z",
      "2026-12-14T10:11:12+24:00",
  };
  for (const char* text : bad) EXPECT_FALSE(common::time::parse_rfc3339(text)) << text;
  // A second of 60 is accepted, as RFC 3339 allows for leap seconds, although a minute of 60 is
  // refused above.
  EXPECT_TRUE(common::time::parse_rfc3339("2024-02-29T23:59:60Z"));
}

}  // namespace
