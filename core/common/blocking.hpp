#pragma once

// The blocking pool: a few plain threads for work that may hold its thread
// (reading files, probing the login shell, starting children), so that no
// thread of the runtime ever waits on it.

#include "common/error.hpp"
#include "common/sync.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace common::blocking {

// How many jobs of the outside lane (see run_outside) may wait or run at once.
inline constexpr std::size_t kOutsideJobs = 32;

// What run_outside throws when its lane already holds kOutsideJobs jobs.
class LaneFull : public Error {
 public:
  LaneFull() : Error("too many reads of other programs' files are still running") {}
};

namespace detail {
// Hands work to the process-wide pool, made on first use and kept until the
// process ends.
void post(std::function<void()> work);
// Hands work to the outside lane; false, and nothing run, when it is full.
bool post_outside(std::function<void()> work);

template <class R, class F, class Post>
boost::asio::awaitable<R> run_posted(F work, Post post) {
  using Outcome = std::variant<R, std::exception_ptr>;
  auto [tx, rx] = sync::reply<Outcome>();
  auto sender = std::make_shared<sync::ReplySender<Outcome>>(std::move(tx));
  post([sender, work = std::move(work)]() mutable {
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
}  // namespace detail

// Runs `work` (copyable) on the pool and resumes the caller, on its own executor, with
// the result or the exception `work` threw. The work itself cannot be
// stopped: a cancelled caller stops waiting and the result is dropped.
// `work` is taken by value: the awaitable starts only when awaited, and a
// caller that names it first has let a temporary argument go by then.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run(F work) {
  return detail::run_posted<std::invoke_result_t<F&>>(std::move(work),
                                                      [](std::function<void()> job) { detail::post(std::move(job)); });
}

// As run, on a lane of two threads of its own, for reads of what other
// programs keep (the agents' session stores): such a read may hang on
// whatever it finds there, and then holds its lane's threads, never those of
// the pool that settings and workspaces share. Throws LaneFull when the lane
// already holds kOutsideJobs jobs, so that hung reads cannot pile up either.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_outside(F work) {
  return detail::run_posted<std::invoke_result_t<F&>>(std::move(work), [](std::function<void()> job) {
    if (!detail::post_outside(std::move(job))) throw LaneFull();
  });
}

namespace detail {
// Runs `job` on the pool; see run_stoppable. The job keeps its own state.
boost::asio::awaitable<void> run_stoppable(std::function<void(const std::atomic<bool>& stop)> job);
}  // namespace detail

// Runs `job(stop)` (copyable) on the pool and resumes the caller, on its own
// executor, with what the job returned or threw: the one place where the
// caller's per-operation cancellation becomes a flag that blocking work can
// check (a transfer that must stop while its body streams). Any cancellation
// sets `stop`. A terminal one resumes the caller at once with
// boost::system::system_error(operation_aborted) and the job runs on to its
// end alone, owning what it holds; a partial or total one waits for the job
// to end and then throws the same, whatever the job gave.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&, const std::atomic<bool>&>> run_stoppable(F job) {
  using R = std::invoke_result_t<F&, const std::atomic<bool>&>;
  if constexpr (std::is_void_v<R>) {
    auto run = detail::run_stoppable(std::function<void(const std::atomic<bool>&)>(std::move(job)));
    co_await std::move(run);
  } else {
    // Shared: after a terminal cancellation the job outlives this frame.
    auto out = std::make_shared<std::optional<R>>();
    std::function<void(const std::atomic<bool>&)> erased =
        [out, job = std::move(job)](const std::atomic<bool>& stop) mutable { out->emplace(job(stop)); };
    auto run = detail::run_stoppable(std::move(erased));
    co_await std::move(run);
    co_return std::move(**out);
  }
}

}  // namespace common::blocking
