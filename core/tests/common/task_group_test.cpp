/*
 * Checks how common::TaskGroup starts, cancels and forgets coroutines, on one thread and on a
 * thread pool. Most tasks sleep for an hour and count their own end, so a raised counter shows
 * that a cancellation reached them. Stopping has two steps, a total cancellation first and a
 * terminal one after the grace, and the tasks differ in which of these they let through. Elapsed
 * time and the group's size then show which step ended them.
 */
#include "common/task_group.hpp"

#include "support/async.hpp"
#include "support/wait.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <vector>

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// Ends at the first cancellation it is allowed to see; counts how it ended.
asio::awaitable<void> wait_forever(std::atomic<int>& ended, bool graceful) {
  // A spawned coroutine reacts to terminal cancellation only, by default. This lets total
  // cancellation through as well, so the first step of a stop already ends the sleep.
  if (graceful) co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
  try {
    co_await hm_test::async_sleep(1h);
  } catch (...) {
    ++ended;
    // Passed on so that the task ends as cancelled rather than as if its wait had completed.
    throw;
  }
}

}  // namespace

TEST(TaskGroup, StopEndsGracefulTasksBeforeTheGraceAndOthersAfterIt) {
  struct Case {
    bool graceful;
    bool within_grace;
  };
  // Graceful tasks must end within the 200 ms grace. The others ignore the first request, so
  // stop() has to use up the grace before it can end them.
  for (Case c : {Case{true, true}, Case{false, false}}) {
    std::atomic<int> ended = 0;
    std::chrono::steady_clock::duration took{};
    hm_test::run_async([&]() -> asio::awaitable<void> {
      auto executor = co_await asio::this_coro::executor;
      common::TaskGroup group(executor, "test");
      for (int i = 0; i < 3; ++i) group.spawn(wait_forever(ended, c.graceful));
      EXPECT_EQ(group.size(), 3u);
      auto start = std::chrono::steady_clock::now();
      co_await group.stop(200ms);
      took = std::chrono::steady_clock::now() - start;
      EXPECT_EQ(group.size(), 0u);
      // Refused once stopping.
      EXPECT_FALSE(group.spawn(wait_forever(ended, c.graceful)));
    }());
    EXPECT_EQ(ended, 3) << "graceful=" << c.graceful;
    if (c.within_grace) EXPECT_LT(took, 200ms);
    else EXPECT_GE(took, 200ms);
  }
}

asio::awaitable<void> fail_soon() {
  co_await hm_test::async_sleep(1ms);
  throw std::runtime_error("boom");
}

asio::awaitable<void> finish_later(std::atomic<int>& finished) {
  co_await hm_test::async_sleep(5ms);
  ++finished;
}

TEST(TaskGroup, AFailingTaskIsDroppedAndTheOthersGoOn) {
  std::atomic<int> finished = 0;
  hm_test::run_async([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    common::TaskGroup group(executor, "test");
    // Fails after 1 ms, while the other task still has about 4 ms to sleep, so an error that
    // stopped the whole group would leave finished at 0.
    group.spawn(fail_soon());
    group.spawn(finish_later(finished));
    // Returns although one task threw, so a failed task must leave the group's count too.
    co_await group.wait_empty();
  }());
  EXPECT_EQ(finished, 1);
}

TEST(TaskGroup, TasksOnStrandsOfAThreadPoolAreStoppedFromAnotherThread) {
  asio::thread_pool pool(4);
  std::atomic<int> ended = 0;
  auto group = std::make_unique<common::TaskGroup>(pool.get_executor(), "test");
  // Each task has a strand of its own, so the 50 tasks may be cancelled and finish on several
  // threads at once while stop() runs on yet another.
  for (int i = 0; i < 50; ++i) group->spawn(asio::make_strand(pool), wait_forever(ended, true));
  std::promise<void> stopped;
  asio::co_spawn(pool, group->stop(5s), [&](std::exception_ptr) { stopped.set_value(); });
  // Longer than the 5 s grace, so a stop that needs its full grace is still seen to end here.
  ASSERT_EQ(stopped.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(ended, 50);
  // The group goes before the pool whose executor it uses is joined.
  group.reset();
  pool.join();
}

// With no grace, the task's end and the grace's timer come at once, each on a
// thread of its own: the wait must be over before its timer goes.
TEST(TaskGroup, StopsWithoutGraceOnAThreadPoolEndCleanly) {
  asio::thread_pool pool(4);
  std::atomic<int> ended = 0;
  // Which of the two comes first depends on timing, so the stop is repeated many times to meet
  // both orders.
  for (int i = 0; i < 2000; ++i) {
    // Destroyed at the end of each round, right after the stop has reported its end, so nothing of
    // the stop may still use the group by then.
    auto group = std::make_unique<common::TaskGroup>(pool.get_executor(), "test");
    group->spawn(asio::make_strand(pool), wait_forever(ended, true));
    std::promise<void> stopped;
    asio::co_spawn(pool, group->stop(0ms), [&](std::exception_ptr) { stopped.set_value(); });
    ASSERT_EQ(stopped.get_future().wait_for(10s), std::future_status::ready) << i;
  }
  EXPECT_EQ(ended, 2000);
  pool.join();
}

TEST(TaskGroup, DestroyingTheGroupCancelsWhatStillRuns) {
  asio::io_context io;
  std::atomic<int> ended = 0;
  {
    common::TaskGroup group(io.get_executor(), "test");
    group.spawn(wait_forever(ended, false));
    // Starts the task, so that it is suspended in its sleep when the group is destroyed. The
    // pending timer keeps the context from being stopped, and no restart is needed.
    io.poll();
  }
  io.run_for(5s);
  EXPECT_EQ(ended, 1);
  // Stopped here means out of work, so the destroyed group left neither a timer nor a task behind.
  EXPECT_TRUE(io.stopped());
}

// A task under its caller's signal hears of the group's cancellations only
// through its handler: a graceful stop it ignores leaves it running, and the
// hard one it passes on ends it. The handler's hold on the signal lasts until
// the task has ended.
TEST(TaskGroup, ATaskUnderItsOwnSignalIsCancelledOnlyThroughItsHandler) {
  std::atomic<int> ended = 0;
  std::vector<asio::cancellation_type> seen;
  std::weak_ptr<asio::cancellation_signal> held;
  std::chrono::steady_clock::duration took{};
  hm_test::run_async([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    common::TaskGroup group(executor, "test");
    auto signal = std::make_shared<asio::cancellation_signal>();
    held = signal;
    auto slot = signal->slot();
    // The handler owns a copy of the signal's pointer, while the task is tied only to its slot.
    // The signal therefore lives as long as the group keeps the handler.
    EXPECT_TRUE(group.spawn(executor, wait_forever(ended, true), slot, [&seen, signal](asio::cancellation_type type) {
      seen.push_back(type);
      // Passes on only the hard request. The task would end on a total one too, so its survival
      // below shows that the group did not reach it directly.
      if (type == asio::cancellation_type::terminal) signal->emit(type);
    }));
    // Drops the test's own reference, leaving the handler's as the one that keeps the weak pointer
    // alive.
    signal.reset();
    group.cancel(asio::cancellation_type::total);
    co_await hm_test::async_sleep(20ms);
    EXPECT_EQ(ended, 0);
    EXPECT_EQ(group.size(), 1u);
    EXPECT_FALSE(held.expired());
    auto start = std::chrono::steady_clock::now();
    // Asks with total again, waits out the 100 ms since the handler swallows it, then sends
    // terminal. With the cancel() above that makes the recorded total, total, terminal.
    co_await group.stop(100ms);
    took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(group.size(), 0u);
  }());
  EXPECT_EQ(ended, 1);
  EXPECT_GE(took, 100ms);
  EXPECT_EQ(seen, (std::vector<asio::cancellation_type>{asio::cancellation_type::total, asio::cancellation_type::total,
                                                        asio::cancellation_type::terminal}));
  EXPECT_TRUE(held.expired());
}
