/*
 * Checks Cancellation, whose copies share one raised state, and the waits bound to it. timed_wait
 * reports how a timer ended as an Ended value, taking_all lets the caller's cancellations through,
 * and Fixture runs both on an io_context that moves only when a test drives it. Most tests start a
 * wait, settle so that it is suspended, raise the cancellation or emit on the caller's signal, and
 * settle again before reading the result. The strand test uses real threads instead.
 */
#include "common/cancellation.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace {

namespace asio = boost::asio;
using common::Cancellation;

// How a bound wait ended.
enum class Ended { Running, Expired, Aborted };

// A timer wait of `limit`, which only a cancellation ends sooner.
asio::awaitable<Ended> timed_wait(std::chrono::milliseconds limit) {
  // The timer takes the executor of the coroutine itself, so in the strand test its completion
  // runs on the strand.
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, limit);
  try {
    co_await timer.async_wait(asio::use_awaitable);
  } catch (const boost::system::system_error& e) {
    // An abort becomes a plain result, which lets the completion handlers tell it from an
    // unexpected error; other errors still propagate.
    if (e.code() == asio::error::operation_aborted) co_return Ended::Aborted;
    throw;
  }
  co_return Ended::Expired;
}

// Far longer than a test may take, so a wait of this length ends only by being cancelled.
constexpr auto kLong = std::chrono::hours(1);

// A caller that lets every kind of cancellation through to what it awaits.
asio::awaitable<Ended> taking_all(asio::awaitable<Ended> bound) {
  // A spawned coroutine lets only terminal cancellation through by default. Without this reset a
  // total one would stop here, and the "total when accepted" case would stay Running.
  co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
  Ended how = co_await std::move(bound);
  co_return how;
}

struct Fixture {
  asio::io_context io;
  // Shared with the completion handler, which holds its own copy and so does not depend on when
  // this member is destroyed.
  std::shared_ptr<Ended> ended = std::make_shared<Ended>(Ended::Running);

  // Starts `cancel.bind(timed_wait(limit))` in a caller cancelled by `signal`.
  void start(const Cancellation& cancel, std::chrono::milliseconds limit, asio::cancellation_signal& signal,
             asio::cancellation_type accepted = asio::cancellation_type::terminal) {
    asio::co_spawn(io, taking_all(cancel.bind(timed_wait(limit), accepted)),
                   asio::bind_cancellation_slot(signal.slot(), [ended = ended](std::exception_ptr e, Ended how) {
                     // After an exception the value stays Running, so a wait that threw cannot
                     // pass for one that expired or was aborted.
                     if (!e) *ended = how;
                   }));
  }
  // Runs what is ready without waiting for timers. The restart is needed because an io_context
  // that ran out of work is stopped, and poll would then return without running anything.
  void settle() {
    io.restart();
    io.poll();
  }
};

TEST(Cancellation, ARaiseEndsTheBoundWaitsAndLaterOnesAtOnce) {
  Fixture f;
  Cancellation cancel;
  asio::cancellation_signal caller;
  f.start(cancel, kLong, caller);
  f.settle();
  EXPECT_EQ(*f.ended, Ended::Running);
  EXPECT_FALSE(cancel.requested());

  Cancellation copy = cancel;
  copy.cancel();
  EXPECT_TRUE(cancel.requested()) << "copies share one cancellation";
  f.settle();
  EXPECT_EQ(*f.ended, Ended::Aborted);

  // This wait is bound when the cancellation is already raised, so its hour must be cut short
  // within a single settle.
  Fixture later;
  asio::cancellation_signal other;
  later.start(cancel, kLong, other);
  later.settle();
  EXPECT_EQ(*later.ended, Ended::Aborted) << "bound after the raise";
  cancel.cancel();  // again: nothing more happens
  later.settle();
}

TEST(Cancellation, AWaitThatEndedFirstKeepsItsResult) {
  Fixture f;
  Cancellation cancel;
  asio::cancellation_signal caller;
  f.start(cancel, std::chrono::milliseconds(1), caller);
  // run() rather than settle(), because the one-millisecond timer has to be waited for.
  f.io.run();
  EXPECT_EQ(*f.ended, Ended::Expired);
  cancel.cancel();
  f.settle();
  EXPECT_EQ(*f.ended, Ended::Expired);
}

// The caller's own cancellation reaches the bound operation, of the kinds it
// accepts.
TEST(Cancellation, TheCallersOwnCancellationOfAnAcceptedKindReachesTheOperation) {
  struct Case {
    const char* name;
    asio::cancellation_type accepted;
    asio::cancellation_type sent;
    Ended expected;
  };
  const Case cases[] = {
      {"terminal by default", asio::cancellation_type::terminal, asio::cancellation_type::terminal, Ended::Aborted},
      {"total is not terminal", asio::cancellation_type::terminal, asio::cancellation_type::total, Ended::Running},
      {"total when accepted", asio::cancellation_type::all, asio::cancellation_type::total, Ended::Aborted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    Cancellation cancel;
    asio::cancellation_signal caller;
    f.start(cancel, kLong, caller, c.accepted);
    f.settle();
    caller.emit(c.sent);
    f.settle();
    EXPECT_EQ(*f.ended, c.expected);
    EXPECT_FALSE(cancel.requested()) << "the caller's cancellation is its own";
    // In the case still Running this shows that the ignored kind left the wait bound; in the other
    // two the result just stays Aborted.
    cancel.cancel();
    f.settle();
    EXPECT_EQ(*f.ended, Ended::Aborted);
  }
}

TEST(Cancellation, ARaiseFromAnotherThreadReachesAWaitOnAStrand) {
  asio::io_context io;
  auto strand = asio::make_strand(io);
  Cancellation cancel;
  auto ended = std::make_shared<Ended>(Ended::Running);
  asio::co_spawn(strand, cancel.bind(timed_wait(kLong)), [ended](std::exception_ptr e, Ended how) {
    if (!e) *ended = how;
  });
  // Keeps run() from returning before the raise has been made. Whether the raise or the start of
  // the wait comes first is left open, and both orders must end in Aborted.
  auto guard = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  std::thread raiser([&] { cancel.cancel(); });
  raiser.join();
  guard.reset();
  // Once the runner is joined, no other thread touches *ended. Had the raise been lost, this join
  // would last the full hour.
  runner.join();
  EXPECT_EQ(*ended, Ended::Aborted);
}

TEST(Cancellation, RaisedCompletesOnceRaisedAndEndsOnTheCallersCancellation) {
  Cancellation already;
  already.cancel();
  {
    asio::io_context io;
    bool done = false;
    asio::co_spawn(io, already.raised(), [&](std::exception_ptr e) { done = !e; });
    io.run();
    EXPECT_TRUE(done);
  }
  {
    asio::io_context io;
    Cancellation cancel;
    std::exception_ptr failure;
    bool done = false;
    asio::cancellation_signal caller;
    asio::co_spawn(io, cancel.raised(), asio::bind_cancellation_slot(caller.slot(), [&](std::exception_ptr e) {
                     done = true;
                     failure = e;
                   }));
    // poll, not run: nothing has been raised yet, so run() would block for good.
    io.poll();
    EXPECT_FALSE(done);
    caller.emit(asio::cancellation_type::terminal);
    io.run();
    ASSERT_TRUE(done);
    // The exception is what tells a caller that its own cancellation ended the wait; a real raise
    // completes without one, as in the block above.
    EXPECT_TRUE(failure) << "not raised: the wait was cut short";
  }
}

}  // namespace
