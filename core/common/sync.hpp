#pragma once

// The primitives owner tasks talk through: a one-shot reply, an unbounded
// multi-producer channel, a watch cell, a broadcast with a capacity and an
// async mutex. All are thread-safe across a multi-threaded io_context, and
// every wait honours Asio cancellation (so they can be raced with
// awaitable_operators ||, which waits for the losing branch to finish).
// A cancelled wait throws boost::system::system_error(operation_aborted) and
// loses nothing: what it would have received stays for the next wait.

#include "common/error.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/container/deque.hpp>

#include <cstdint>
#include <deque>
#include <functional>
#include <iterator>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

namespace common::sync {

template <class T>
class Reply;
template <class T>
class Receiver;

namespace detail {

class WaitOp;
template <class Owner, class QueuedOp, class... Rest>
struct CancelQueued;

// How a notification resumes its waiters: posted to their executors, or
// deferred, to run on the notifying thread once its handler returns.
enum class Wake { Post, Defer };

// A mutex with an epoch and the coroutines waiting for the epoch to move.
// Each primitive's shared state derives from it and keeps its data under
// `mutex`; any change a waiter might care about goes through notify_all.
class Notifier : public std::enable_shared_from_this<Notifier> {
 public:
  Notifier();
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  std::mutex mutex;

  // Read with `mutex` held.
  std::uint64_t epoch() const { return epoch_; }
  // With `lock` held on `mutex`: moves the epoch, releases the lock and wakes
  // every waiter.
  void notify_all(std::unique_lock<std::mutex>& lock, Wake wake = Wake::Post);

 private:
  friend struct StartWait;
  template <class Owner, class QueuedOp, class... Rest>
  friend struct CancelQueued;
  std::list<std::shared_ptr<WaitOp>>& queue() { return waiters_; }
  std::uint64_t epoch_ = 0;
  std::list<std::shared_ptr<WaitOp>> waiters_;
};

// Resumes once the epoch differs from `seen` (read under the mutex beside the
// check that found nothing to do, so no notification is missed). The notifier
// must be owned by a shared_ptr.
//
// Taken by reference because g++ 12 destroys twice a temporary made in an
// expression holding co_await (a shared_ptr converted to its base here); code
// of ours keeps such expressions free of temporaries with destructors.
boost::asio::awaitable<void> wait_change(Notifier& notifier, std::uint64_t seen);
// As wait_change, for a waiter that is no coroutine: `call` is posted to
// `executor` once the epoch differs from `seen`. It cannot be cancelled, so
// `call` should hold only what it may outlive.
void on_change(Notifier& notifier, std::uint64_t seen, boost::asio::any_io_executor executor,
               std::function<void()> call);
void post_call(boost::asio::any_io_executor executor, std::function<void()> call);

// Marks a primitive's state closed and wakes its waiters; `state` is left empty.
template <class State>
void close(std::shared_ptr<State>& state) {
  if (auto s = std::exchange(state, nullptr)) {
    std::unique_lock lock(s->mutex);
    s->closed = true;
    s->notify_all(lock);
  }
}

}  // namespace detail

// ---------------------------------------------------------------------------
// One-shot reply.

// What the receiver of a reply gets when the sending side went away unsent.
class ReplyDropped : public Error {
 public:
  ReplyDropped() : Error("reply dropped") {}
};

namespace detail {
template <class T>
struct ReplyState : Notifier {
  std::optional<T> value;
  bool sender_done = false;
  bool receiver_gone = false;
};
}  // namespace detail

template <class T>
class ReplySender {
 public:
  ReplySender(ReplySender&& other) noexcept = default;
  ReplySender& operator=(ReplySender&& other) noexcept {
    if (this != &other) {
      finish();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~ReplySender() { finish(); }

  // Delivers the reply. False when the receiver is gone or a reply was already
  // sent; the value is then dropped.
  bool send(T value) { return put(std::move(value), detail::Wake::Post); }

  // As send, but the waiting receiver is resumed as Sender::send_deferred
  // resumes it: on this thread once the handler sending returns, instead of
  // waking another thread for each answer. Only from a handler that never
  // blocks.
  bool send_deferred(T value) { return put(std::move(value), detail::Wake::Defer); }

 private:
  template <class U>
  friend std::pair<ReplySender<U>, Reply<U>> reply();
  explicit ReplySender(std::shared_ptr<detail::ReplyState<T>> state) : state_(std::move(state)) {}

  bool put(T value, detail::Wake wake) {
    auto state = std::exchange(state_, nullptr);
    if (!state) return false;
    std::unique_lock lock(state->mutex);
    state->sender_done = true;
    if (state->receiver_gone) return false;
    state->value.emplace(std::move(value));
    state->notify_all(lock, wake);
    return true;
  }

  void finish() {
    if (auto state = std::exchange(state_, nullptr)) {
      std::unique_lock lock(state->mutex);
      state->sender_done = true;
      state->notify_all(lock);
    }
  }

  std::shared_ptr<detail::ReplyState<T>> state_;
};

template <class T>
class Reply {
 public:
  Reply(Reply&& other) noexcept = default;
  Reply& operator=(Reply&& other) noexcept {
    if (this != &other) {
      finish();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Reply() { finish(); }

  // The reply, awaited once. Throws ReplyDropped when the sender went away
  // without sending.
  boost::asio::awaitable<T> get() {
    auto state = state_;
    if (!state) throw ReplyDropped();
    for (;;) {
      std::optional<T> got;
      bool dropped = false;
      std::uint64_t seen = 0;
      {
        std::lock_guard lock(state->mutex);
        if (state->value) {
          got.swap(state->value);
        } else if (state->sender_done) {
          dropped = true;
        } else {
          seen = state->epoch();
        }
      }
      if (got) co_return std::move(*got);
      if (dropped) throw ReplyDropped();
      co_await detail::wait_change(*state, seen);
    }
  }

 private:
  template <class U>
  friend std::pair<ReplySender<U>, Reply<U>> reply();
  explicit Reply(std::shared_ptr<detail::ReplyState<T>> state) : state_(std::move(state)) {}

  void finish() {
    if (auto state = std::exchange(state_, nullptr)) {
      std::optional<T> dropped;
      std::lock_guard lock(state->mutex);
      state->receiver_gone = true;
      dropped.swap(state->value);
    }
  }

  std::shared_ptr<detail::ReplyState<T>> state_;
};

// A command's reply: the sender goes with the command, the receiver stays.
template <class T>
std::pair<ReplySender<T>, Reply<T>> reply() {
  auto state = std::make_shared<detail::ReplyState<T>>();
  return {ReplySender<T>(state), Reply<T>(state)};
}

// ---------------------------------------------------------------------------
// Unbounded multi-producer channel.

namespace detail {
template <class T>
struct ChannelState : Notifier {
  // Boost's deque allocates nothing while empty, where the standard one
  // holds a block of its own from the start: a program holds thousands of
  // channels that are empty nearly all the time.
  boost::container::deque<T> buffer;
  bool senders_gone = false;
  bool receiver_gone = false;
};

// Shared by every copy of a Sender: the last copy going closes the channel.
template <class T>
struct SenderToken {
  explicit SenderToken(std::shared_ptr<ChannelState<T>> s) : state(std::move(s)) {}
  SenderToken(const SenderToken&) = delete;
  SenderToken& operator=(const SenderToken&) = delete;
  ~SenderToken() {
    std::unique_lock lock(state->mutex);
    state->senders_gone = true;
    state->notify_all(lock);
  }
  std::shared_ptr<ChannelState<T>> state;
};
}  // namespace detail

template <class T>
class Sender {
 public:
  // Never blocks. False once the receiver is gone (the value is dropped).
  bool send(T value) const { return put(std::move(value), detail::Wake::Post); }

  // As send, but a waiting receiver is resumed with `defer`: it runs on this
  // thread once the handler sending returns, instead of waking another of
  // the executor's threads for each message (on loopback those wake-ups were
  // most of what an upstream call cost). Only for a sender that is an Asio
  // handler which never blocks, so that a deferred receiver always runs.
  bool send_deferred(T value) const { return put(std::move(value), detail::Wake::Defer); }

 private:
  bool put(T value, detail::Wake wake) const {
    if (!token_) return false;
    auto& state = token_->state;
    std::unique_lock lock(state->mutex);
    if (state->receiver_gone) return false;
    state->buffer.push_back(std::move(value));
    state->notify_all(lock, wake);
    return true;
  }

  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel();
  explicit Sender(std::shared_ptr<detail::SenderToken<T>> token) : token_(std::move(token)) {}
  std::shared_ptr<detail::SenderToken<T>> token_;
};

template <class T>
class Receiver {
 public:
  Receiver(Receiver&& other) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      finish();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Receiver() { finish(); }

  // The next message in sending order; nullopt once every Sender is gone and
  // everything they sent has been received.
  boost::asio::awaitable<std::optional<T>> recv() {
    auto state = state_;
    if (!state) co_return std::nullopt;
    for (;;) {
      std::optional<T> got;
      bool ended = false;
      std::uint64_t seen = 0;
      {
        std::lock_guard lock(state->mutex);
        if (!state->buffer.empty()) {
          got.emplace(std::move(state->buffer.front()));
          state->buffer.pop_front();
        } else if (state->senders_gone) {
          ended = true;
        } else {
          seen = state->epoch();
        }
      }
      if (got || ended) co_return got;
      co_await detail::wait_change(*state, seen);
    }
  }

  // The next message if one waits, without waiting. An owner whose messages
  // are large takes them this way and waits with ready(): a recv() frame
  // holds a message, and one past about a kilobyte is allocated and freed
  // for every message, where Asio reuses a small frame.
  std::optional<T> try_recv() {
    std::optional<T> got;
    if (!state_) return got;
    std::lock_guard lock(state_->mutex);
    if (!state_->buffer.empty()) {
      got.emplace(std::move(state_->buffer.front()));
      state_->buffer.pop_front();
    }
    return got;
  }

  // Returns once a message waits or every Sender is gone (at once when
  // either is so already); takes nothing.
  boost::asio::awaitable<void> ready() {
    auto state = state_;
    if (!state) co_return;
    for (;;) {
      std::uint64_t seen = 0;
      {
        std::lock_guard lock(state->mutex);
        if (!state->buffer.empty() || state->senders_gone) co_return;
        seen = state->epoch();
      }
      co_await detail::wait_change(*state, seen);
    }
  }

  // Posts `ready` to `executor` once a message waits or every Sender is gone
  // (at once when either is so already), for a receiver that waits far
  // longer than it works and would rather not keep a coroutine for it. The
  // wait cannot be cancelled: it ends with the next send or the last
  // Sender's end, even after this receiver has gone, and holds `ready` (and
  // the executor's work) until then.
  void when_ready(boost::asio::any_io_executor executor, std::function<void()> ready) {
    auto state = state_;
    std::uint64_t seen = 0;
    if (state) {
      std::lock_guard lock(state->mutex);
      seen = state->epoch();
      // A changed epoch makes the wait complete at once.
      if (!state->buffer.empty() || state->senders_gone) --seen;
    }
    if (!state) return detail::post_call(std::move(executor), std::move(ready));
    detail::on_change(*state, seen, std::move(executor), std::move(ready));
  }

  // Every Sender is gone and everything they sent has been received (or the
  // receiver was closed): recv() would return nullopt.
  bool finished() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->buffer.empty() && state_->senders_gone;
  }

  // What is already sent, without waiting: up to `limit` messages in sending
  // order (none when nothing is waiting).
  std::vector<T> take_ready(std::size_t limit) {
    std::vector<T> taken;
    if (!state_) return taken;
    std::lock_guard lock(state_->mutex);
    while (taken.size() < limit && !state_->buffer.empty()) {
      taken.push_back(std::move(state_->buffer.front()));
      state_->buffer.pop_front();
    }
    return taken;
  }

  // Ends the channel from this side at once: every later send returns false
  // and recv() returns nullopt. Hands back what was sent and not yet
  // received, so that the receiver can answer it before it goes.
  std::deque<T> close() {
    boost::container::deque<T> taken;
    if (auto state = std::exchange(state_, nullptr)) {
      std::lock_guard lock(state->mutex);
      state->receiver_gone = true;
      taken.swap(state->buffer);
    }
    return std::deque<T>(std::make_move_iterator(taken.begin()), std::make_move_iterator(taken.end()));
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel();
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  // Dropped outside the lock: a message may hold a Sender of this channel.
  void finish() { auto dropped = close(); }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto state = std::make_shared<detail::ChannelState<T>>();
  return {Sender<T>(std::make_shared<detail::SenderToken<T>>(state)), Receiver<T>(state)};
}

// ---------------------------------------------------------------------------
// Watch cell: the latest value and a notification when it changes.

namespace detail {
template <class T>
struct WatchState : Notifier {
  explicit WatchState(T initial) : value(std::move(initial)) {}
  T value;
  std::uint64_t version = 0;
  bool closed = false;
};
}  // namespace detail

template <class T>
class WatchReceiver {
 public:
  // A copy of the latest value, which counts as seen.
  T get() {
    std::lock_guard lock(state_->mutex);
    seen_ = state_->version;
    return state_->value;
  }

  // The latest value once it is one this receiver has not yet been given;
  // nullopt once the writer is gone and nothing unseen is left.
  boost::asio::awaitable<std::optional<T>> changed() {
    auto state = state_;
    for (;;) {
      std::optional<T> got;
      bool closed = false;
      std::uint64_t seen = 0;
      {
        std::lock_guard lock(state->mutex);
        if (state->version != seen_) {
          seen_ = state->version;
          got.emplace(state->value);
        } else if (state->closed) {
          closed = true;
        } else {
          seen = state->epoch();
        }
      }
      if (got || closed) co_return got;
      co_await detail::wait_change(*state, seen);
    }
  }

 private:
  template <class U>
  friend class Watch;
  WatchReceiver(std::shared_ptr<detail::WatchState<T>> state, std::uint64_t seen)
      : state_(std::move(state)), seen_(seen) {}
  std::shared_ptr<detail::WatchState<T>> state_;
  std::uint64_t seen_;
};

// The writing side; receivers see it closed once it is gone.
template <class T>
class Watch {
 public:
  explicit Watch(T initial) : state_(std::make_shared<detail::WatchState<T>>(std::move(initial))) {}
  Watch(Watch&& other) noexcept = default;
  Watch& operator=(Watch&& other) noexcept {
    if (this != &other) {
      finish();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Watch() { finish(); }

  void set(T value) {
    std::unique_lock lock(state_->mutex);
    std::swap(state_->value, value);
    ++state_->version;
    state_->notify_all(lock);
  }

  T get() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }

  // A receiver to which the current value counts as seen.
  WatchReceiver<T> subscribe() const {
    std::lock_guard lock(state_->mutex);
    return WatchReceiver<T>(state_, state_->version);
  }

 private:
  void finish() { detail::close(state_); }

  std::shared_ptr<detail::WatchState<T>> state_;
};

// ---------------------------------------------------------------------------
// Broadcast with a capacity.

// A receiver fell so far behind that `missed` messages were overwritten; it
// continues with the oldest message still kept.
struct Lagged {
  std::uint64_t missed;
  friend bool operator==(const Lagged&, const Lagged&) = default;
};

// The sender is gone and every kept message has been received.
struct Closed {
  friend bool operator==(const Closed&, const Closed&) = default;
};

template <class T>
using Received = std::variant<T, Lagged, Closed>;

namespace detail {
template <class T>
struct BroadcastState : Notifier {
  explicit BroadcastState(std::size_t c) : capacity(c) {}
  const std::size_t capacity;
  std::deque<T> kept;          // the last `capacity` messages
  std::uint64_t next_seq = 0;  // sequence number of the next message sent
  bool closed = false;
};
}  // namespace detail

// Each copy keeps its own position; one copy is read by one coroutine at a time.
template <class T>
class BroadcastReceiver {
 public:
  boost::asio::awaitable<Received<T>> recv() {
    auto state = state_;
    for (;;) {
      std::optional<Received<T>> got;
      std::uint64_t seen = 0;
      {
        std::lock_guard lock(state->mutex);
        const std::uint64_t oldest = state->next_seq - state->kept.size();
        if (next_ < oldest) {
          got.emplace(Lagged{oldest - next_});
          next_ = oldest;
        } else if (next_ < state->next_seq) {
          got.emplace(std::in_place_index<0>, state->kept[next_ - oldest]);
          ++next_;
        } else if (state->closed) {
          got.emplace(Closed{});
        } else {
          seen = state->epoch();
        }
      }
      if (got) co_return std::move(*got);
      co_await detail::wait_change(*state, seen);
    }
  }

 private:
  template <class U>
  friend class Broadcast;
  BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> state, std::uint64_t next)
      : state_(std::move(state)), next_(next) {}
  std::shared_ptr<detail::BroadcastState<T>> state_;
  std::uint64_t next_;
};

template <class T>
class Broadcast {
 public:
  // capacity: how many messages are kept for receivers that are behind.
  explicit Broadcast(std::size_t capacity) : state_(make_state(capacity)) {}
  Broadcast(Broadcast&& other) noexcept = default;
  Broadcast& operator=(Broadcast&& other) noexcept {
    if (this != &other) {
      finish();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Broadcast() { finish(); }

  void send(T value) {
    std::optional<T> evicted;
    std::unique_lock lock(state_->mutex);
    state_->kept.push_back(std::move(value));
    if (state_->kept.size() > state_->capacity) {
      evicted.emplace(std::move(state_->kept.front()));
      state_->kept.pop_front();
    }
    ++state_->next_seq;
    state_->notify_all(lock);
  }

  // A receiver of the messages sent from now on.
  BroadcastReceiver<T> subscribe() const {
    std::lock_guard lock(state_->mutex);
    return BroadcastReceiver<T>(state_, state_->next_seq);
  }

 private:
  static std::shared_ptr<detail::BroadcastState<T>> make_state(std::size_t capacity) {
    if (capacity == 0) throw Error("a broadcast needs a capacity of at least 1");
    return std::make_shared<detail::BroadcastState<T>>(capacity);
  }

  void finish() { detail::close(state_); }

  std::shared_ptr<detail::BroadcastState<T>> state_;
};

// ---------------------------------------------------------------------------
// Async mutex: FIFO, and a cancelled lock() never takes the lock.

namespace detail {
class MutexState;
}

class Mutex {
 public:
  // Holds the lock until destroyed or unlocked.
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept = default;
    Guard& operator=(Guard&& other) noexcept;
    ~Guard();
    void unlock();
    explicit operator bool() const { return state_ != nullptr; }

   private:
    friend class Mutex;
    friend class detail::MutexState;
    explicit Guard(std::shared_ptr<detail::MutexState> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::MutexState> state_;
  };

  Mutex();
  boost::asio::awaitable<Guard> lock();

 private:
  std::shared_ptr<detail::MutexState> state_;
};

}  // namespace common::sync
