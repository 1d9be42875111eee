#include "common/time.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace {

using namespace std::chrono;
using common::time::TimePoint;

TimePoint at(sys_days day, system_clock::duration since_midnight = {}) {
  return time_point_cast<system_clock::duration>(TimePoint(day)) + since_midnight;
}

TEST(Time, FormatsUtcWithTruncatedMillisecondsAndZ) {
  auto day = sys_days{std::chrono::days{20801}};  // 2026-12-14
  auto t = at(day, hours{10} + minutes{11} + seconds{12} + microseconds{345999});
  EXPECT_EQ(common::time::format_rfc3339_millis(t), "2026-12-14T10:11:12.345Z");
  EXPECT_EQ(common::time::format_rfc3339_micros(t), "2026-12-14T10:11:12.345999Z");
  EXPECT_EQ(common::time::format_rfc3339_millis(at(day)), "2026-12-14T00:00:00.000Z");
  EXPECT_EQ(common::time::utc_date(t), "2026-12-14");
  EXPECT_EQ(common::time::utc_date(at(day) - nanoseconds{1}), "2026-12-13");
  EXPECT_TRUE(std::regex_match(common::time::now_rfc3339(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")));
}

TEST(Time, ParsesOffsetsAndFractions) {
  auto base = at(sys_days{std::chrono::days{20801}}, hours{10} + minutes{11} + seconds{12});
  struct Case {
    const char* text;
    system_clock::duration delta;
  };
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
  auto round = common::time::parse_rfc3339(common::time::format_rfc3339_millis(base + milliseconds{7}));
  ASSERT_TRUE(round);
  EXPECT_EQ(*round, base + milliseconds{7});
}

TEST(Time, RejectsMalformedStamps) {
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
  EXPECT_TRUE(common::time::parse_rfc3339("2024-02-29T23:59:60Z"));
}

}  // namespace
