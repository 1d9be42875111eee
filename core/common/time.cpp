/*
 * Turns clock times into RFC 3339 text in UTC and reads such text back. The two format functions
 * and the appending one share write_utc, which puts each field at a fixed place in a stack buffer,
 * working from the end to the front; utc_date goes through fmt instead. parse_rfc3339 walks the
 * text by position, gives nullopt at the first mismatch and turns a numeric offset into UTC at the
 * very end. No function here keeps state between calls.
 */
#include "common/time.hpp"

#include <date/date.h>
#include <fmt/format.h>

#include <type_traits>

namespace common::time {

using namespace std::chrono;

namespace {

// Writes `value` as exactly `width` decimal digits ending at `end`.
char* digits_before(char* end, std::uint64_t value, int width) {
  // The lowest digit is written first, so 7 at width 2 becomes "07". Digits beyond the width would
  // be dropped from the front without notice.
  for (int i = 0; i < width; ++i) {
    *--end = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return end;
}

// Formatted by hand: log lines call this for every event, and both
// date::format (a string stream) and fmt cost many times the arithmetic.
// Writes into `text` (room for 30) and gives the length.
template <class Precision>
std::size_t write_utc(char* text, TimePoint t, int digits) {
  // Rounds down, not toward zero, so that the time of day is never negative, as the unsigned casts
  // below need: one nanosecond before the epoch is 1969-12-31 at 23:59:59.
  auto day = date::floor<date::days>(t);
  date::year_month_day ymd{day};
  date::hh_mm_ss<Precision> tod{date::floor<Precision>(t - day)};
  // Nanoseconds in 64 bits reach the years 1677 to 2262: always four digits.
  static_assert(std::is_same_v<TimePoint::duration, std::chrono::nanoseconds>);
  const int year = int(ymd.year());
  // "YYYY-MM-DDTHH:MM:SS." then the fraction and "Z".
  char* end = text + 20 + digits + 1;
  // With three digits `end` is text + 24: "Z" lands at index 23 and the fraction fills 20 to 22.
  end[-1] = 'Z';
  digits_before(end - 1, static_cast<std::uint64_t>(tod.subseconds().count()), digits);
  text[19] = '.';
  digits_before(text + 19, static_cast<std::uint64_t>(tod.seconds().count()), 2);
  text[16] = ':';
  digits_before(text + 16, static_cast<std::uint64_t>(tod.minutes().count()), 2);
  text[13] = ':';
  digits_before(text + 13, static_cast<std::uint64_t>(tod.hours().count()), 2);
  text[10] = 'T';
  digits_before(text + 10, unsigned(ymd.day()), 2);
  text[7] = '-';
  digits_before(text + 7, unsigned(ymd.month()), 2);
  text[4] = '-';
  digits_before(text + 4, static_cast<std::uint64_t>(year), 4);
  return static_cast<std::size_t>(end - text);
}

template <class Precision>
std::string format_utc(TimePoint t, int digits) {
  // Room for the 20 fixed characters, up to nine fractional digits and the "Z". No terminator is
  // written, so the string is built from the returned length.
  char text[20 + 9 + 1];
  return std::string(text, write_utc<Precision>(text, t, digits));
}

}  // namespace

std::string format_rfc3339_millis(TimePoint t) { return format_utc<milliseconds>(t, 3); }

std::string format_rfc3339_micros(TimePoint t) { return format_utc<microseconds>(t, 6); }

void append_rfc3339_micros(std::string& out, TimePoint t) {
  char text[20 + 9 + 1];
  out.append(text, write_utc<microseconds>(text, t, 6));
}

std::string now_rfc3339() { return format_rfc3339_millis(system_clock::now()); }

namespace {
template <class Unit>
std::uint64_t since_epoch() {
  const auto count = duration_cast<Unit>(system_clock::now().time_since_epoch()).count();
  // A negative count cast to unsigned would become a huge number.
  return count < 0 ? 0 : static_cast<std::uint64_t>(count);
}
}  // namespace

std::uint64_t unix_seconds_now() { return since_epoch<seconds>(); }

std::uint64_t unix_millis_now() { return since_epoch<milliseconds>(); }

std::string utc_date(TimePoint t) {
  date::year_month_day ymd{date::floor<date::days>(t)};
  return fmt::format("{:04}-{:02}-{:02}", int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day()));
}

namespace {

// Reads exactly `n` digits at `pos`.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  // Must come before the reads below. On failure `out` is left as it was.
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

}  // namespace

std::optional<TimePoint> parse_rfc3339(std::string_view s) {
  int y, mo, d, h, mi, sec;
  // The length test stands before the first direct index, so every fixed position up to s[18] can
  // be read without a check of its own.
  if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' || !digits(s, 8, 2, d))
    return std::nullopt;
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
  if (!digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, sec))
    return std::nullopt;
  // A leap second (":60") is read as the first instant of the next minute.
  if (h > 23 || mi > 59 || sec > 60) return std::nullopt;
  date::year_month_day ymd{date::year{y}, date::month{static_cast<unsigned>(mo)}, date::day{static_cast<unsigned>(d)}};
  // Catches what the digit tests let through, such as month 13 or 2023-02-29.
  if (!ymd.ok()) return std::nullopt;

  size_t pos = 19;
  system_clock::duration fraction{0};
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    std::int64_t ticks = 0;
    // `scale` is the worth of one digit in clock ticks, divided by ten before each use. With
    // nanoseconds ".345" adds 300000000, 40000000 and 5000000. Once it is down to 1, further
    // digits are skipped, which truncates and does not round.
    std::int64_t scale = system_clock::duration::period::den;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (scale > 1) {
        scale /= 10;
        ticks += (s[pos] - '0') * scale;
      }
      ++pos;
    }
    if (pos == start) return std::nullopt;
    fraction = system_clock::duration{ticks};
  }

  // A time without "Z" or an offset is refused, since its instant would be unknown.
  if (pos >= s.size()) return std::nullopt;
  minutes offset{0};
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om) ||
        oh > 23 || om > 59)
      return std::nullopt;
    offset = hours{oh} + minutes{om};
    if (s[pos] == '-') offset = -offset;
    pos += 6;
  } else {
    return std::nullopt;
  }
  // Nothing may follow the zone, not even a blank.
  if (pos != s.size()) return std::nullopt;

  auto local = date::sys_days{ymd} + hours{h} + minutes{mi} + seconds{sec};
  // Local time is ahead of UTC for a positive offset, hence the subtraction: 12:00:00+02:00 is
  // 10:00:00Z.
  return time_point_cast<system_clock::duration>(local - offset) + fraction;
}

}  // namespace common::time
