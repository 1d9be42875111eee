#pragma once

// A producer held to the pace of whoever takes what it makes: each item on
// its way holds one count of the producer's Pace until it has been taken
// (or let go), and the producer awaits room() between items. A producer that
// reached the limit gets room back once half of it is free again, so it is
// woken once a half-window rather than once an item. Thread-safe; a hold may
// be let go on any thread.

#include "common/sync.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

namespace common::sync {

namespace detail {
struct PaceState : Notifier {
  explicit PaceState(std::size_t l) : limit(l) {}
  const std::size_t limit;
  std::size_t held = 0;
  // The limit was reached and half of it is not free yet.
  bool full = false;
};
}  // namespace detail

class PaceHold {
 public:
  PaceHold() = default;
  PaceHold(PaceHold&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
  PaceHold& operator=(PaceHold&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::exchange(other.state_, nullptr);
    }
    return *this;
  }
  PaceHold(const PaceHold&) = delete;
  PaceHold& operator=(const PaceHold&) = delete;
  ~PaceHold() { release(); }

  // Another count of the same pace, for a second taker of the same item.
  PaceHold another() const { return state_ ? PaceHold(state_) : PaceHold(); }

  void release() {
    auto state = std::exchange(state_, nullptr);
    if (!state) return;
    std::unique_lock lock(state->mutex);
    --state->held;
    if (state->full && state->held <= state->limit / 2) {
      state->full = false;
      state->notify_all(lock);
    }
  }

  explicit operator bool() const noexcept { return state_ != nullptr; }

 private:
  friend class Pace;
  explicit PaceHold(std::shared_ptr<detail::PaceState> state) : state_(std::move(state)) {
    std::lock_guard lock(state_->mutex);
    ++state_->held;
  }
  std::shared_ptr<detail::PaceState> state_;
};

class Pace {
 public:
  explicit Pace(std::size_t limit) : state_(std::make_shared<detail::PaceState>(limit)) {}

  PaceHold hold() const { return PaceHold(state_); }

  // At once while fewer than the limit are held and the producer has not
  // been held back; else once half the limit is free again.
  boost::asio::awaitable<void> room() const {
    auto state = state_;
    for (;;) {
      std::uint64_t seen = 0;
      {
        std::lock_guard lock(state->mutex);
        if (!state->full && state->held < state->limit) co_return;
        state->full = true;
        seen = state->epoch();
      }
      co_await detail::wait_change(*state, seen);
    }
  }

  std::size_t held() const {
    std::lock_guard lock(state_->mutex);
    return state_->held;
  }

 private:
  std::shared_ptr<detail::PaceState> state_;
};

}  // namespace common::sync
