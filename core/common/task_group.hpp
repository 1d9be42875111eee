#pragma once

// Every coroutine the library starts belongs to a group, so that whoever owns
// the group can stop its tasks and know when the last one has ended. A stop is
// graceful first (total cancellation, which a task may answer by finishing its
// step), then hard (terminal cancellation) once the grace period is over.
//
// Thread-safe. Cancellation is delivered on each task's own executor; tasks
// on a multi-threaded io_context should run on a strand, as every owner does,
// so that the delivery cannot race the task's own operations.
//
// Asio coroutines let through only terminal cancellation unless they opt in:
// a task that can end gracefully starts with
//   co_await this_coro::reset_cancellation_state(enable_total_cancellation());
// any other task is ended by the hard cancellation after the grace period.
// A task must not stop its own group (the wait would never end).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_type.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace common {

class TaskGroup {
 public:
  // `name` appears in the log line of a task that ends with an exception.
  TaskGroup(boost::asio::any_io_executor executor, std::string name);
  // Tasks still running get terminal cancellation; nobody waits for them.
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts `task` on the group's executor, or on `executor`. After stop() has
  // begun, the task is dropped unstarted and false is returned.
  bool spawn(boost::asio::awaitable<void> task);
  bool spawn(boost::asio::any_io_executor executor, boost::asio::awaitable<void> task);
  // Starts `task` on `executor` under `slot`, a signal its caller owns and
  // emits to cancel it: what the group delivers goes to `on_cancel` instead
  // (on `executor`), which decides what the task sees of it. A task that
  // answers a graceful stop in its own way needs no coroutine of its own to
  // stand between it and the group. `on_cancel`, and whatever it holds, is
  // kept until the task has ended, so it may keep the signal alive.
  bool spawn(boost::asio::any_io_executor executor, boost::asio::awaitable<void> task,
             boost::asio::cancellation_slot slot, std::function<void(boost::asio::cancellation_type)> on_cancel);

  // Delivers `type` to every task running now.
  void cancel(boost::asio::cancellation_type type);

  // Refuses new tasks, asks the running ones to finish (total cancellation),
  // waits up to `grace`, then cancels them hard and waits for the last one.
  // A task that ignores terminal cancellation holds this wait.
  boost::asio::awaitable<void> stop(std::chrono::milliseconds grace);

  // Returns once no task is running (at once when none is).
  boost::asio::awaitable<void> wait_empty();

  std::size_t size() const;
  const boost::asio::any_io_executor& executor() const { return executor_; }

  struct State;

 private:
  // wait_empty() for at most `grace`; awaited through `serially`.
  boost::asio::awaitable<void> wait_empty_within(std::chrono::milliseconds grace);

  boost::asio::any_io_executor executor_;
  std::shared_ptr<State> state_;
};

}  // namespace common
