#pragma once

// What every install takes from its caller: a progress callback for one text
// at a time and a cancel check that is polled, never signalled. Both are
// called on the installing task's executor. Inside, installs are coroutines
// that stop on Asio's per-operation cancellation; with_cancel_check turns the
// polled check into that at the edge.

#include "common/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace common::install_callbacks {

using Progress = std::function<void(std::string)>;
using CancelCheck = std::function<bool()>;

// How often a running step (a download, an npm run) asks the cancel check.
inline constexpr std::chrono::milliseconds kPollPeriod{200};

// The end of an install whose cancel check said stop.
class Cancelled : public Error {
 public:
  Cancelled() : Error("install cancelled") {}
};

inline void ignore_progress(std::string) {}
inline bool never_cancel() { return false; }

namespace detail {
boost::asio::awaitable<void> with_cancel_check(boost::asio::awaitable<void> task, CancelCheck cancel,
                                               std::chrono::milliseconds period);
template <class T>
boost::asio::awaitable<void> store(boost::asio::awaitable<T> task, std::shared_ptr<std::optional<T>> out) {
  auto value = co_await std::move(task);
  out->emplace(std::move(value));
}
}  // namespace detail

// Runs `task` on the caller's executor (in a task group of its own) while
// `cancel` is asked at once and then every `period`. Once it says stop, the
// task gets terminal cancellation and, when it has ended, Cancelled is thrown
// unless the task had succeeded after all; without a stop, the task's value
// or exception comes back. An empty check only runs the task. A cancelled
// caller leaves at once, and the task gets terminal cancellation too.
template <class T>
boost::asio::awaitable<T> with_cancel_check(boost::asio::awaitable<T> task, CancelCheck cancel,
                                            std::chrono::milliseconds period = kPollPeriod) {
  if constexpr (std::is_void_v<T>) {
    auto run = detail::with_cancel_check(std::move(task), std::move(cancel), period);
    co_await std::move(run);
  } else {
    // Shared: a cancelled caller leaves before the task has ended.
    auto out = std::make_shared<std::optional<T>>();
    auto stored = detail::store(std::move(task), out);
    auto run = detail::with_cancel_check(std::move(stored), std::move(cancel), period);
    co_await std::move(run);
    co_return std::move(**out);
  }
}

}  // namespace common::install_callbacks
