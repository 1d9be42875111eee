#include "support/mock_time.hpp"

#include "common/time.hpp"

#include <gtest/gtest.h>

namespace hm_test {

MockTime::MockTime()
    : work_(boost::asio::make_work_guard(io_)),
      start_(std::chrono::steady_clock::now().time_since_epoch()),
      start_unix_(common::time::unix_seconds_now()) {
  common::clock_detail::set_manual_time(start_);
}

MockTime::~MockTime() {
  work_.reset();
  io_.run_for(std::chrono::seconds(30));
  if (!io_.stopped()) ADD_FAILURE() << "tasks were still running at the end of the test";
  common::clock_detail::set_manual_time(std::nullopt);
}

std::uint64_t MockTime::unix_seconds() const {
  return start_unix_ +
         static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now() - start_).count());
}

void MockTime::advance(common::Clock::duration by) {
  common::clock_detail::set_manual_time(now() + by);
  // A timer due before every other one makes the reactor look at its timers
  // again; those due by the new time fire with it.
  common::Timer kick(io_, common::Clock::time_point());
  bool fired = false;
  kick.async_wait([&fired](boost::system::error_code) { fired = true; });
  while (!fired) io_.run_one();
  run_until_idle();
}

void MockTime::run_until_idle() {
  while (io_.poll() > 0) {
  }
}

bool MockTime::run_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= until) return condition();
    io_.run_one_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace hm_test
