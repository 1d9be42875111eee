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
