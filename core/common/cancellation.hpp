#pragma once

// A cancellation that one task raises for work that other tasks await: a
// route's cancel for the turns queued on it, a new turn for the one it
// replaces, an answer for the waits on it. It is carried as Asio's own
// per-operation cancellation: each operation awaited through `bind` gets a
// cancellation signal of its own, which the raise emits (as terminal
// cancellation, on the operation's executor), so the code inside sees an
// ordinary cancelled wait and holds no cell of ours. `requested` is the one
// flag, for the edge where work only looks: before it starts, or when an
// answer and the raise came together.
//
// Copies share one state; `cancel` may be called from any thread, any number
// of times. An operation bound after the raise is cancelled at once.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace common {

namespace detail {

struct CancellationState;
struct CancellationEntry;

// One bound operation's signal, known to the state while the operation runs.
class CancellationLink {
 public:
  CancellationLink(std::shared_ptr<CancellationState> state, boost::asio::any_io_executor executor,
                   boost::asio::cancellation_type accepted);
  CancellationLink(const CancellationLink&) = delete;
  CancellationLink& operator=(const CancellationLink&) = delete;
  ~CancellationLink();

  boost::asio::cancellation_slot slot();
  // Called by the operation's coroutine as it starts, on its executor: from
  // now on a raise reaches it (one that came before, once it first waits). A
  // raise must not come earlier: a coroutine cancelled before it first runs
  // ends with an exception thrown out of its executor's run.
  void attach();
  // The caller's own cancellation, handed on as terminal when it is of a
  // kind the operation accepts; the operation's coroutine takes it on the
  // operation's executor.
  void forward(boost::asio::cancellation_type type);

 private:
  std::shared_ptr<CancellationState> state_;
  boost::asio::cancellation_type accepted_;
  std::shared_ptr<CancellationEntry> entry_;
};

// `executor` when it runs one thing at a time (a strand), else a strand of
// it: a raise is emitted on the operation's executor, which must not run the
// operation's own steps at the same time.
boost::asio::any_io_executor serial(const boost::asio::any_io_executor& executor);

// The bound operation's own coroutine, as a branch of a parallel group has:
// it takes terminal cancellation, and once cancelled every later wait in
// `op` throws operation_aborted, so that a raise that came before a wait
// began is not lost. That stops once `op` is over: the coroutine's own end
// still waits on its executor, which must not throw when `op` has returned.
template <class T>
boost::asio::awaitable<T> run_bound(CancellationLink& link, boost::asio::awaitable<T> op) {
  link.attach();
  std::exception_ptr failure;
  if constexpr (std::is_void_v<T>) {
    try {
      co_await std::move(op);
    } catch (...) {
      failure = std::current_exception();
    }
    co_await boost::asio::this_coro::throw_if_cancelled(false);
    if (failure) std::rethrow_exception(failure);
  } else {
    std::optional<T> value;
    try {
      T got = co_await std::move(op);
      value.emplace(std::move(got));
    } catch (...) {
      failure = std::current_exception();
    }
    co_await boost::asio::this_coro::throw_if_cancelled(false);
    if (failure) std::rethrow_exception(failure);
    co_return std::move(*value);
  }
}

// Taken by value: the awaitable starts only when awaited, and the
// cancellation it was made from may be gone by then.
template <class T>
boost::asio::awaitable<T> run_bound_to(std::shared_ptr<CancellationState> state, boost::asio::awaitable<T> op,
                                       boost::asio::cancellation_type accepted) {
  namespace asio = boost::asio;
  asio::any_io_executor caller = co_await asio::this_coro::executor;
  asio::any_io_executor executor = serial(caller);
  CancellationLink link(std::move(state), executor, accepted);
  asio::cancellation_state outer = co_await asio::this_coro::cancellation_state;
  // The awaiting coroutine clears its slot once the operation has completed,
  // before `link` goes. A caller that nothing can cancel has no slot.
  if (auto slot = outer.slot(); slot.is_connected())
    slot.assign([&link](asio::cancellation_type type) { link.forward(type); });
  auto running = asio::co_spawn(executor, run_bound<T>(link, std::move(op)),
                                asio::bind_cancellation_slot(link.slot(), asio::use_awaitable));
  if constexpr (std::is_void_v<T>) {
    co_await std::move(running);
  } else {
    T value = co_await std::move(running);
    co_return value;
  }
}

}  // namespace detail

// `op` run on a strand of the caller's executor (the executor itself when it
// is one). For a coroutine that races with `||`, `&&` or a parallel group: on
// a pool of threads its branches can both end, and the whole race with them,
// while the starting thread is still handing the early cancellation to a
// branch (Asio's parallel_group launch), which then touches a frame already
// gone. On one strand the launch ends before any branch resumes.
template <class T>
boost::asio::awaitable<T> serially(boost::asio::awaitable<T> op) {
  namespace asio = boost::asio;
  asio::any_io_executor caller = co_await asio::this_coro::executor;
  auto running = asio::co_spawn(detail::serial(caller), std::move(op), asio::use_awaitable);
  if constexpr (std::is_void_v<T>) {
    co_await std::move(running);
  } else {
    T value = co_await std::move(running);
    co_return value;
  }
}

class Cancellation {
 public:
  Cancellation();

  // Raises it for every operation bound now or later.
  void cancel() const;
  bool requested() const;

  // Awaits `op` in a coroutine of its own that both this cancellation and the
  // caller's own reach; of the caller's, only the kinds in `accepted` (a
  // branch of a parallel group takes only terminal cancellation too). A
  // cancelled `op` ends as its cancelled wait does (most throw
  // operation_aborted).
  template <class T>
  boost::asio::awaitable<T> bind(boost::asio::awaitable<T> op, boost::asio::cancellation_type accepted =
                                                                   boost::asio::cancellation_type::terminal) const {
    return detail::run_bound_to<T>(state_, std::move(op), accepted);
  }

  // Completes once raised (at once when it was); the caller's own
  // cancellation ends it with operation_aborted.
  boost::asio::awaitable<void> raised() const;

 private:
  std::shared_ptr<detail::CancellationState> state_;
};

}  // namespace common
