#pragma once

// The monotonic clock of timers whose time a test may drive. It reads the
// steady clock unless a test has put a manual time in its place
// (core/tests/support/mock_time.hpp); Asio waits on it like on any clock.

#include <boost/asio/basic_waitable_timer.hpp>

#include <chrono>
#include <optional>

namespace common {

struct Clock {
  using duration = std::chrono::steady_clock::duration;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<Clock>;
  static constexpr bool is_steady = true;

  static time_point now() noexcept;
};

using Timer = boost::asio::basic_waitable_timer<Clock>;

namespace clock_detail {
// For the test clock only: from now on Clock reads `manual`; nullopt goes
// back to the steady clock.
void set_manual_time(std::optional<Clock::time_point> manual) noexcept;
}  // namespace clock_detail

}  // namespace common
