#pragma once

// A mock-time task environment: an io_context run only by the test's own
// thread, inside the calls below, and common::Clock held at a manual time
// that moves only when the test advances it. Timers on common::Clock
// (common::Timer) fire when that time reaches them; everything else (steady
// timers, children, pipes, the blocking pool) keeps real time. One at a time
// in a process.

#include "common/clock.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <optional>
#include <stdexcept>

namespace hm_test {

class MockTime {
 public:
  // The manual time starts at the steady clock's reading, the Unix time at
  // the system clock's whole seconds.
  MockTime();
  // Runs every task to its end (up to 30 s of real time; a test failure
  // otherwise), then gives common::Clock back to the steady clock.
  ~MockTime();
  MockTime(const MockTime&) = delete;
  MockTime& operator=(const MockTime&) = delete;

  boost::asio::any_io_executor executor() { return io_.get_executor(); }
  common::Clock::time_point now() const { return common::Clock::now(); }
  // Whole Unix seconds that move with the manual time.
  std::uint64_t unix_seconds() const;
  std::function<std::uint64_t()> unix_clock() const {
    return [this] { return unix_seconds(); };
  }

  // Moves the time forward at once (a late timer fires once, as after a
  // suspend), fires every timer due by then and runs until idle.
  void advance(common::Clock::duration by);
  // Runs handlers until none is ready. What waits on something real (a
  // child, a pipe, the blocking pool) may still come later.
  void run_until_idle();
  // Runs handlers, waiting for real events too, until `condition` holds or
  // `limit` of real time has passed; returns the condition.
  bool run_until(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(10));

  // Starts `task` and runs until it has finished; its result, or its
  // exception rethrown.
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    std::future<T> done = start(std::move(task));
    if (!run_until([&] { return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
                   std::chrono::seconds(60)))
      throw std::runtime_error("the task did not finish within 60 s of real time");
    return done.get();
  }
  // Starts `task`; its handlers run only inside the calls above.
  template <class T>
  std::future<T> start(boost::asio::awaitable<T> task) {
    return boost::asio::co_spawn(io_, std::move(task), boost::asio::use_future);
  }

 private:
  boost::asio::io_context io_{1};
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  common::Clock::time_point start_;
  std::uint64_t start_unix_;
};

}  // namespace hm_test
