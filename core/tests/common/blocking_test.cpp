#include "common/blocking.hpp"

#include "common/error.hpp"

#include "support/async.hpp"
#include "support/error_text.hpp"
#include "support/wait.hpp"

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

namespace asio = boost::asio;
using common::blocking::run_stoppable;

// Reads of other programs' files that hang fill their own lane only: the
// shared pool still answers, and the lane refuses more than it may hold
// instead of queueing them for ever.
TEST(BlockingOutside, HungReadsHoldTheirLaneOnlyAndALaneFullRefuses) {
  std::atomic<bool> release{false};
  std::atomic<int> started{0};
  asio::io_context io;
  auto hung = [&] {
    ++started;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return 1;
  };
  int ended = 0;
  int refused = 0;
  for (std::size_t i = 0; i < common::blocking::kOutsideJobs + 3; ++i)
    asio::co_spawn(io, common::blocking::run_outside(hung), [&](std::exception_ptr error, int) {
      if (!error) {
        ++ended;
        return;
      }
      try {
        std::rethrow_exception(error);
      } catch (const common::blocking::LaneFull&) {
        ++refused;
      }
    });
  while (refused < 3 && io.run_one_for(std::chrono::seconds(20)) > 0) {
  }
  EXPECT_EQ(refused, 3);
  ASSERT_TRUE(hm_test::eventually([&] { return started == 2; })) << "the lane has two threads";
  // Four times the pool's threads, while the lane is stuck.
  for (int i = 0; i < 16; ++i) EXPECT_EQ(hm_test::run_async(common::blocking::run([i] { return i; })), i);
  release = true;
  io.restart();
  io.run();
  EXPECT_EQ(ended, static_cast<int>(common::blocking::kOutsideJobs));
  // Once the lane has emptied it takes jobs again.
  EXPECT_EQ(hm_test::run_async(common::blocking::run_outside([] { return 7; })), 7);
}

TEST(BlockingStoppable, GivesBackTheJobsValueOrError) {
  EXPECT_EQ(hm_test::run_async(run_stoppable([](const std::atomic<bool>& stop) { return stop ? 0 : 42; })), 42);
  EXPECT_EQ(hm_test::error_of([] {
              hm_test::run_async(run_stoppable([](const std::atomic<bool>&) { throw common::Error("broken"); }));
            }),
            "broken");
}

// The job waits for its stop flag and then for `release`, so the order of its
// end and the caller's resumption shows.
TEST(BlockingStoppable, TerminalCancelResumesAtOnceATotalOneAfterTheJob) {
  struct Case {
    asio::cancellation_type type;
    bool job_ended_first;
  };
  for (auto c : {Case{asio::cancellation_type::terminal, false}, Case{asio::cancellation_type::total, true}}) {
    SCOPED_TRACE(static_cast<int>(c.type));
    asio::io_context io;
    asio::cancellation_signal cancel;
    std::atomic<bool> release{false};
    std::atomic<bool> ended{false};
    auto job = [&](const std::atomic<bool>& stop) {
      asio::post(io, [&] {
        if (c.type == asio::cancellation_type::total) release = true;
        cancel.emit(c.type);
      });
      while (!stop || !release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ended = true;
    };
    auto caller = [](decltype(job) j) -> asio::awaitable<void> {
      co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
      auto run = run_stoppable(std::move(j));
      co_await std::move(run);
    };
    std::exception_ptr error;
    bool ended_at_resume = false;
    asio::co_spawn(io, caller(job), asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) {
                     error = e;
                     ended_at_resume = ended;
                   }));
    io.run();
    EXPECT_EQ(ended_at_resume, c.job_ended_first);
    ASSERT_TRUE(error);
    try {
      std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
      EXPECT_EQ(e.code(), asio::error::operation_aborted);
    }
    release = true;
    ASSERT_TRUE(hm_test::eventually([&] { return ended.load(); }));
  }
}

}  // namespace
