/*
 * Keeps at most one running turn in a slot shared by the handles and the turns' guards. Installing
 * cancels the previous turn and puts the new one in its place; the guard handed back ends its own
 * turn on release. A token ties guard and slot together: if B was installed after A, the end of
 * A's guard finds B's token and leaves the slot alone.
 */
#include "common/routing/active_turn.hpp"

#include <mutex>
#include <shared_mutex>

namespace common::routing {

// The running turn: a token that is this installation's alone, and its copy
// of the turn's signal.
struct ActiveTurn {
  ChannelTarget target;
  // Compared by address only; while a guard holds it, no later installation can get the same one.
  std::shared_ptr<const void> token;
  Cancellation cancel;
};

struct ActiveTurnTargetState {
  std::shared_mutex lock;
  std::optional<ActiveTurn> slot;
};

ActiveTurnTarget::ActiveTurnTarget() : state_(std::make_shared<ActiveTurnTargetState>()) {}

ActiveTurnTargetGuard ActiveTurnTarget::install(ChannelTarget target) const {
  Cancellation cancel;
  auto token = std::make_shared<const ActiveTurnTargetGuard::Token>();
  std::optional<ActiveTurn> previous;
  {
    std::unique_lock lock(state_->lock);
    if (state_->slot) state_->slot->cancel.cancel();
    previous = std::exchange(state_->slot, ActiveTurn{std::move(target), token, cancel});
  }
  // The previous turn's copy of its sender goes outside the lock.
  previous.reset();
  return ActiveTurnTargetGuard(state_, std::move(token), std::move(cancel));
}

std::optional<ChannelTarget> ActiveTurnTarget::current() const {
  std::shared_lock lock(state_->lock);
  if (!state_->slot) return std::nullopt;
  // Copied under the lock, so the result stays valid when the slot changes afterwards.
  return state_->slot->target;
}

std::optional<std::pair<ChannelTarget, Cancellation>> ActiveTurnTarget::current_with_cancellation() const {
  std::shared_lock lock(state_->lock);
  if (!state_->slot) return std::nullopt;
  return std::pair{state_->slot->target, state_->slot->cancel};
}

void ActiveTurnTarget::cancel_current() const {
  // Shared access is enough: the slot is not replaced, only the signal it holds is set.
  std::shared_lock lock(state_->lock);
  if (state_->slot) state_->slot->cancel.cancel();
}

ActiveTurnTargetGuard::ActiveTurnTargetGuard(std::shared_ptr<ActiveTurnTargetState> state,
                                             std::shared_ptr<const Token> token, Cancellation cancel)
    : state_(std::move(state)), token_(std::move(token)), cancel_(std::move(cancel)) {}

ActiveTurnTargetGuard& ActiveTurnTargetGuard::operator=(ActiveTurnTargetGuard&& other) noexcept {
  if (this != &other) {
    // The turn held so far ends before the other one is taken over.
    release();
    state_ = std::move(other.state_);
    token_ = std::move(other.token_);
    cancel_ = std::move(other.cancel_);
  }
  return *this;
}

ActiveTurnTargetGuard::~ActiveTurnTargetGuard() { release(); }

void ActiveTurnTargetGuard::release() {
  // Emptying state_ makes a release on a moved-from guard do nothing; the local copy keeps the
  // mutex alive until the lock is gone.
  auto state = std::exchange(state_, nullptr);
  if (!state) return;
  // Whatever still waits on this turn stops waiting, also after a turn that
  // ended normally.
  cancel_.cancel();
  std::optional<ActiveTurn> ended;
  {
    std::unique_lock lock(state->lock);
    if (state->slot && state->slot->token == token_) ended = std::exchange(state->slot, std::nullopt);
  }
  ended.reset();
  token_.reset();
}

}  // namespace common::routing
