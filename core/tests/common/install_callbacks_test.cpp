/*
 * Checks a wrapper that runs a coroutine while asking a callback whether to stop. The helper
 * coroutines record through bool pointers whether they began or were ended, which the returned
 * value or error alone would not show.
 */
#include "common/install_callbacks.hpp"

#include "support/async.hpp"
#include "support/error_text.hpp"
#include "support/wait.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace {

namespace ic = common::install_callbacks;

// An awaitable does not run until it is awaited, so the flag stays false if the wrapper gives up
// first.
boost::asio::awaitable<int> answer(bool* started) {
  *started = true;
  co_await hm_test::async_sleep(std::chrono::milliseconds(5));
  co_return 42;
}

boost::asio::awaitable<int> broken() {
  co_await hm_test::async_sleep(std::chrono::milliseconds(5));
  throw common::Error("broken");
}

// Waits for cancellation, which ends the sleep with operation_aborted.
boost::asio::awaitable<int> forever(bool* ended) {
  try {
    co_await hm_test::async_sleep(std::chrono::hours(1));
  } catch (...) {
    *ended = true;
    // Rethrown so that the cancelled coroutine ends with its error and not with a value.
    throw;
  }
  co_return 0;
}

TEST(WithCancelCheck, ValueErrorOrCancelled) {
  bool started = false;
  EXPECT_EQ(hm_test::run_async(ic::with_cancel_check(answer(&started), ic::never_cancel)), 42);
  EXPECT_EQ(hm_test::error_of([] { hm_test::run_async(ic::with_cancel_check(broken(), ic::never_cancel)); }), "broken");

  // Asked at once: a stop there starts nothing.
  started = false;
  EXPECT_EQ(
      hm_test::error_of([&] { hm_test::run_async(ic::with_cancel_check(answer(&started), [] { return true; })); }),
      "install cancelled");
  EXPECT_FALSE(started);

  // A stop later ends the task itself before Cancelled comes back.
  bool ended = false;
  int asked = 0;
  // Says no at the start and yes on the second question, so the task is already running when the
  // stop comes.
  auto stop_second_time = [&] { return ++asked == 2; };
  EXPECT_EQ(
      hm_test::error_of([&] {
        // The short interval brings the second question soon; the task itself would sleep for an
        // hour.
        hm_test::run_async(ic::with_cancel_check(forever(&ended), stop_second_time, std::chrono::milliseconds(1)));
      }),
      "install cancelled");
  // The flag lives in this frame and is written through a pointer, so the task has to be finished
  // before the wrapper returns.
  EXPECT_TRUE(ended);
}

}  // namespace
