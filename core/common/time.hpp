#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace common::time {

using TimePoint = std::chrono::system_clock::time_point;

// "2026-12-14T10:11:12.345Z": UTC, milliseconds (truncated), "Z".
std::string format_rfc3339_millis(TimePoint t);
// The same with six fractional digits, as log lines carry them.
std::string format_rfc3339_micros(TimePoint t);
// The same added to `out`, without a string of its own: every log line.
void append_rfc3339_micros(std::string& out, TimePoint t);
std::string now_rfc3339();

// Whole seconds and milliseconds since the Unix epoch; 0 while the system
// clock reads a time before it.
std::uint64_t unix_seconds_now();
std::uint64_t unix_millis_now();

// Reads an RFC 3339 date-time: "T" (or "t" or a blank) between date and time,
// optional fractional seconds of any length (kept to the clock's precision),
// and "Z" or a numeric offset "+HH:MM"/"-HH:MM". Anything else is nullopt.
std::optional<TimePoint> parse_rfc3339(std::string_view text);

// "YYYY-MM-DD" of the time's UTC day.
std::string utc_date(TimePoint t);

}  // namespace common::time
