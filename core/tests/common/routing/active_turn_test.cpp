/*
 * Checks the slot that holds the turn now running on a channel. Installing a turn returns a guard,
 * and the turn stays current until that guard goes or a newer turn replaces it. Each turn has a
 * cancellation that coroutines can wait on, and the tests drive those waits by hand on one
 * io_context, so they need no threads or sleeps.
 */
#include "common/routing/active_turn.hpp"

#include "support/async.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

namespace {

using common::routing::ActiveTurnTarget;
using common::routing::ChannelTarget;
using common::routing::RouteKey;
namespace routing = common::routing;

ChannelTarget target(std::string chat, std::optional<std::string> message = std::nullopt) {
  return ChannelTarget{RouteKey::make("web", std::move(chat)), std::move(message)};
}

// Waits on turns' cancellations; the io_context outlives every slot and guard
// of a test, so a wait still queued when they go is woken, never stranded.
class ActiveTurnTargetTest : public ::testing::Test {
 protected:
  // A wait on the cancellation, started now; the flag is set once it ends.
  std::shared_ptr<bool> wait_on(const common::Cancellation& cancel) {
    // Shared with the completion handler, which may still write the flag after the caller has
    // dropped its pointer.
    auto done = std::make_shared<bool>(false);
    boost::asio::co_spawn(io_, cancel.raised(), [done](std::exception_ptr) { *done = true; });
    // Runs the coroutine up to its first real wait. If the cancellation was already raised, the
    // flag is set before this returns.
    settle();
    return done;
  }
  void settle() {
    // poll() leaves the context stopped once it runs out of work, and a stopped context runs
    // nothing until it is restarted.
    io_.restart();
    io_.poll();
  }

 private:
  boost::asio::io_context io_;
};

TEST_F(ActiveTurnTargetTest, HoldsTheInstalledTurnUntilItsGuardGoes) {
  ActiveTurnTarget slot;
  EXPECT_EQ(slot.current(), std::nullopt);
  EXPECT_EQ(slot.current_with_cancellation(), std::nullopt);
  {
    auto guard = slot.install(target("a", "m1"));
    EXPECT_EQ(slot.current(), target("a", "m1"));
    ActiveTurnTarget copy = slot;
    EXPECT_EQ(copy.current(), target("a", "m1")) << "copies share the slot";
  }
  EXPECT_EQ(slot.current(), std::nullopt);
}

TEST_F(ActiveTurnTargetTest, AStaleGuardLeavesTheNewerTurnInstalled) {
  ActiveTurnTarget slot;
  // Held by pointer so that the guard can be destroyed in the middle of the test.
  auto first = std::make_unique<routing::ActiveTurnTargetGuard>(slot.install(target("a")));
  auto first_cancel = slot.current_with_cancellation();
  ASSERT_TRUE(first_cancel);
  auto first_waited = wait_on(first_cancel->second);
  EXPECT_FALSE(*first_waited);

  auto second = slot.install(target("b"));
  settle();
  EXPECT_TRUE(*first_waited) << "a new installation cancels the one before";
  EXPECT_TRUE(first->cancel().requested());
  EXPECT_EQ(slot.current(), target("b"));

  // The guard of "a" goes while "b" is installed. It may clear only its own turn, or it would end
  // the newer one.
  first.reset();
  EXPECT_EQ(slot.current(), target("b"));
  EXPECT_FALSE(second.cancel().requested());
}

TEST_F(ActiveTurnTargetTest, CancellingKeepsTheTurnAndLaterWaitsSeeItAtOnce) {
  ActiveTurnTarget slot;
  slot.cancel_current();  // nothing installed: nothing happens
  auto guard = slot.install(target("a"));
  auto watched = wait_on(guard.cancel());
  EXPECT_FALSE(*watched);

  // Cancelling only raises the signal; taking the turn out of the slot is left to the guard.
  slot.cancel_current();
  settle();
  EXPECT_EQ(slot.current(), target("a"));
  EXPECT_TRUE(*watched);
  auto later = slot.current_with_cancellation();
  ASSERT_TRUE(later);
  EXPECT_TRUE(*wait_on(later->second)) << "a wait begun after the cancel completes at once";
}

TEST_F(ActiveTurnTargetTest, ReleasingAGuardEndsEveryWaitOnItsTurn) {
  ActiveTurnTarget slot;
  auto guard = std::make_unique<routing::ActiveTurnTargetGuard>(slot.install(target("a")));
  common::Cancellation receiver = guard->cancel();
  auto done = wait_on(receiver);
  EXPECT_FALSE(*done);
  guard.reset();  // never cancelled, and the turn ended normally
  settle();
  EXPECT_TRUE(*done);
  // A normal end raises the signal too, so a raised cancellation does not tell a cancelled turn
  // from a finished one.
  EXPECT_TRUE(receiver.requested());
  EXPECT_EQ(slot.current(), std::nullopt);
}

TEST_F(ActiveTurnTargetTest, AMovedGuardEndsItsTurnOnce) {
  ActiveTurnTarget slot;
  auto guard = slot.install(target("a"));
  routing::ActiveTurnTargetGuard moved = std::move(guard);
  EXPECT_EQ(slot.current(), target("a"));
  // The right side runs first: "b" is installed, and only then does the assignment release the
  // guard of "a".
  moved = slot.install(target("b"));
  EXPECT_EQ(slot.current(), target("b")) << "the old turn's guard went after the new one was installed";
}

}  // namespace
