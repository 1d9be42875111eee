#pragma once

// The slot of the turn that runs on a thread (or on a subagent): where its
// output goes and the signal that cancels it. One turn at a time; a new
// installation cancels and replaces the one before, and a turn's guard ends
// it, cancelling its signal, without touching a newer turn.

#include "common/cancellation.hpp"
#include "common/routing.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace common::routing {

// Where a turn's output goes.
struct ChannelTarget {
  RouteKey route;
  // The platform's id of the inbound message the turn answers, when given.
  std::optional<std::string> platform_message_id;

  bool operator==(const ChannelTarget&) const = default;
};

struct ActiveTurnTargetState;

// Owned by the code that runs the turn; releasing it ends the turn.
class [[nodiscard]] ActiveTurnTargetGuard {
 public:
  ActiveTurnTargetGuard(ActiveTurnTargetGuard&& other) noexcept = default;
  ActiveTurnTargetGuard& operator=(ActiveTurnTargetGuard&& other) noexcept;
  ActiveTurnTargetGuard(const ActiveTurnTargetGuard&) = delete;
  ActiveTurnTargetGuard& operator=(const ActiveTurnTargetGuard&) = delete;
  // Cancels this turn's signal, then empties the slot if it still holds
  // this turn.
  ~ActiveTurnTargetGuard();

  const Cancellation& cancel() const noexcept { return cancel_; }

 private:
  friend class ActiveTurnTarget;
  struct Token {};
  ActiveTurnTargetGuard(std::shared_ptr<ActiveTurnTargetState> state, std::shared_ptr<const Token> token,
                        Cancellation cancel);
  void release();

  std::shared_ptr<ActiveTurnTargetState> state_;
  std::shared_ptr<const Token> token_;
  Cancellation cancel_;
};

// A handle to one slot; copies share it. Every call takes the slot's lock
// briefly and never waits on another task.
class ActiveTurnTarget {
 public:
  ActiveTurnTarget();

  // Makes `target` the running turn; the turn installed before it, if any,
  // is cancelled and replaced.
  ActiveTurnTargetGuard install(ChannelTarget target) const;
  std::optional<ChannelTarget> current() const;
  // The running turn's target and its cancellation.
  std::optional<std::pair<ChannelTarget, Cancellation>> current_with_cancellation() const;
  // Cancels the running turn, which stays installed; nothing without one.
  void cancel_current() const;

 private:
  std::shared_ptr<ActiveTurnTargetState> state_;
};

}  // namespace common::routing
