#include "common/sync.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace asio = boost::asio;
using boost::system::error_code;

namespace common::sync::detail {

namespace {

// A suspended operation, completed exactly once.
template <class... Args>
class Op {
 public:
  virtual ~Op() = default;
  virtual void complete(Args... args) = 0;
};

// Completion is posted to the waiter's executor, or deferred when the
// completing side asks for it, never run inline: the completing side may be
// another thread, or a send() deep in some owner's code. Until then the
// waiter's executor counts the wait as outstanding work, as it would an Asio
// timer.
template <class Handler, class... Args>
class OpImpl final : public Op<Args...> {
 public:
  explicit OpImpl(Handler handler)
      : work_(asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked)),
        handler_(std::move(handler)) {}

  void complete(Args... args) override { complete(Wake::Post, std::move(args)...); }

  void complete(Wake wake, Args... args) {
    auto work = std::move(work_);
    auto resume = [handler = std::move(handler_), ... args = std::move(args)]() mutable {
      std::move(handler)(std::move(args)...);
    };
    if (wake == Wake::Defer) asio::defer(work, std::move(resume));
    else asio::post(work, std::move(resume));
  }

 private:
  using Work = decltype(asio::prefer(asio::get_associated_executor(std::declval<Handler&>()),
                                     asio::execution::outstanding_work.tracked));
  Work work_;
  Handler handler_;
};

// Our waits have no side effects, so every kind of cancellation may stop them.
bool stops_wait(asio::cancellation_type_t type) {
  return (type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                  asio::cancellation_type::total)) != asio::cancellation_type::none;
}

}  // namespace

class WaitOp : public Op<error_code> {
 public:
  virtual void wake(Wake how) = 0;
};

namespace {
template <class Handler>
class WaitOpImpl final : public WaitOp {
 public:
  explicit WaitOpImpl(Handler handler) : impl_(std::move(handler)) {}
  void complete(error_code ec) override { impl_.complete(ec); }
  void wake(Wake how) override { impl_.complete(how, error_code()); }

 private:
  OpImpl<Handler, error_code> impl_;
};
}  // namespace

// Stays in the cancellation slot after the operation is over, so it holds
// only weak references and does nothing once the operation is no longer
// queued (for a lock: handed over already, the guard on its way to the
// waiter, which will release it). `Rest` are the values a cancelled
// operation completes with after the error.
template <class Owner, class QueuedOp, class... Rest>
struct CancelQueued {
  std::weak_ptr<Owner> owner;
  std::weak_ptr<QueuedOp> op;

  void operator()(asio::cancellation_type_t type) const {
    if (!stops_wait(type)) return;
    auto s = owner.lock();
    auto o = op.lock();
    if (!s || !o) return;
    std::unique_lock lock(s->mutex);
    if (s->queue().remove(o) == 0) return;
    lock.unlock();
    o->complete(asio::error::operation_aborted, Rest{}...);
  }
};

using CancelWait = CancelQueued<Notifier, WaitOp>;

Notifier::Notifier() = default;
Notifier::~Notifier() = default;

void Notifier::notify_all(std::unique_lock<std::mutex>& lock, Wake wake) {
  ++epoch_;
  std::list<std::shared_ptr<WaitOp>> woken;
  woken.swap(waiters_);
  lock.unlock();
  for (auto& op : woken) op->wake(wake);
}

// The initiations are stateless and take their state as arguments: a lambda
// with captures would be a temporary with a destructor in a co_await
// expression, which g++ 12 destroys twice.
struct StartWait {
  template <class Handler>
  void operator()(Handler handler, std::shared_ptr<Notifier> notifier, std::uint64_t seen) const {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto op = std::make_shared<WaitOpImpl<Handler>>(std::move(handler));
    std::unique_lock lock(notifier->mutex);
    if (notifier->epoch_ != seen) {
      lock.unlock();
      op->complete({});
      return;
    }
    // Connected before the wait is queued: once queued, another thread may
    // complete it and the coroutine reuse its slot at once.
    if (slot.is_connected()) slot.template emplace<CancelWait>(notifier, op);
    notifier->waiters_.push_back(std::move(op));
  }
};

asio::awaitable<void> wait_change(Notifier& notifier, std::uint64_t seen) {
  auto owner = notifier.shared_from_this();
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void(error_code)>(StartWait{}, asio::use_awaitable,
                                                                                 std::move(owner), seen);
}

void on_change(Notifier& notifier, std::uint64_t seen, asio::any_io_executor executor, std::function<void()> call) {
  StartWait{}(asio::bind_executor(std::move(executor), [call = std::move(call)](error_code) { call(); }),
              notifier.shared_from_this(), seen);
}

void post_call(asio::any_io_executor executor, std::function<void()> call) { asio::post(executor, std::move(call)); }

// ---------------------------------------------------------------------------

using LockOp = Op<error_code, Mutex::Guard>;

class MutexState {
 public:
  std::mutex mutex;
  bool locked = false;
  std::list<std::shared_ptr<LockOp>> waiters;

  std::list<std::shared_ptr<LockOp>>& queue() { return waiters; }
  static Mutex::Guard make_guard(std::shared_ptr<MutexState> state) { return Mutex::Guard(std::move(state)); }

  // The lock passes straight to the first waiter, which keeps the order fair.
  static void unlock(std::shared_ptr<MutexState> state) {
    std::unique_lock lock(state->mutex);
    if (state->waiters.empty()) {
      state->locked = false;
      return;
    }
    auto next = std::move(state->waiters.front());
    state->waiters.pop_front();
    lock.unlock();
    next->complete({}, make_guard(std::move(state)));
  }
};

namespace {

using CancelLock = CancelQueued<MutexState, LockOp, Mutex::Guard>;

struct StartLock {
  template <class Handler>
  void operator()(Handler handler, std::shared_ptr<MutexState> state) const {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto op = std::make_shared<OpImpl<Handler, error_code, Mutex::Guard>>(std::move(handler));
    std::unique_lock lock(state->mutex);
    if (!state->locked) {
      state->locked = true;
      lock.unlock();
      op->complete({}, MutexState::make_guard(std::move(state)));
      return;
    }
    if (slot.is_connected()) slot.template emplace<CancelLock>(state, op);
    state->waiters.push_back(std::move(op));
  }
};
}  // namespace

}  // namespace common::sync::detail

namespace common::sync {

Mutex::Mutex() : state_(std::make_shared<detail::MutexState>()) {}

asio::awaitable<Mutex::Guard> Mutex::lock() {
  auto state = state_;
  {
    std::lock_guard lock(state->mutex);
    if (!state->locked) {
      state->locked = true;
      co_return Guard(state);
    }
  }
  auto guard = co_await asio::async_initiate<const asio::use_awaitable_t<>, void(error_code, Guard)>(
      detail::StartLock{}, asio::use_awaitable, std::move(state));
  co_return guard;
}

Mutex::Guard& Mutex::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    unlock();
    state_ = std::move(other.state_);
  }
  return *this;
}

Mutex::Guard::~Guard() { unlock(); }

void Mutex::Guard::unlock() {
  if (auto state = std::exchange(state_, nullptr)) detail::MutexState::unlock(std::move(state));
}

}  // namespace common::sync
