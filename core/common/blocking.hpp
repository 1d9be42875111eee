#pragma once

// The blocking pool: a few plain threads for work that may hold its thread
// (reading files, probing the login shell, starting children), so that no
// thread of the runtime ever waits on it.

#include "common/sync.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <type_traits>
#include <utility>
#include <variant>

namespace common::blocking {

namespace detail {
// Hands work to the process-wide pool, made on first use and kept until the
// process ends.
void post(std::function<void()> work);
}

// Runs `work` (copyable) on the pool and resumes the caller, on its own executor, with
// the result or the exception `work` threw. The work itself cannot be
// stopped: a cancelled caller stops waiting and the result is dropped.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run(F&& work) {
  using R = std::invoke_result_t<F&>;
  using Outcome = std::variant<R, std::exception_ptr>;
  auto [tx, rx] = sync::reply<Outcome>();
  auto sender = std::make_shared<sync::ReplySender<Outcome>>(std::move(tx));
  detail::post([sender, work = std::forward<F>(work)]() mutable {
    try {
      sender->send(Outcome(std::in_place_index<0>, work()));
    } catch (...) {
      sender->send(Outcome(std::in_place_index<1>, std::current_exception()));
    }
  });
  Outcome outcome = co_await rx.get();
  if (outcome.index() == 1) std::rethrow_exception(std::get<1>(outcome));
  co_return std::move(std::get<0>(outcome));
}

// Runs `job` on the pool while the caller's task asks `should_stop` at once
// and then every `period` (a transfer that must stop while its body streams).
// Once it answers true it is not asked again and the flag handed to the job
// is set; the job is expected to return soon. Answers true when a stop was
// asked for (after the job ended; its exception is then dropped), else false
// once the job ended, or rethrows the job's exception. A cancelled caller sets
// the flag and leaves at once; the job finishes on its own.
boost::asio::awaitable<bool> run_stoppable(std::function<void(const std::atomic<bool>& stop)> job,
                                           std::function<bool()> should_stop, std::chrono::milliseconds period);

}  // namespace common::blocking
