#include "common/task_group.hpp"

#include "common/cancellation.hpp"
#include "common/error.hpp"
#include "common/logging.hpp"
#include "common/sync.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <functional>
#include <list>
#include <utility>
#include <vector>

namespace asio = boost::asio;

namespace common {

struct TaskGroup::State : sync::detail::Notifier {
  struct Task {
    std::uint64_t id = 0;
    asio::any_io_executor executor;
    asio::cancellation_signal signal;
    // Set for a task under its caller's own signal: the group's
    // cancellations go here instead of to `signal`.
    std::function<void(asio::cancellation_type)> on_cancel;
  };
  std::string name;
  std::list<Task> tasks;      // under `mutex`
  bool stopping = false;      // under `mutex`
  std::uint64_t next_id = 0;  // under `mutex`
};

namespace {

void emit_on(asio::any_io_executor executor, std::weak_ptr<TaskGroup::State> weak, std::uint64_t id,
             asio::cancellation_type type) {
  // The signal lives until the task's completion handler, which runs on the
  // same executor: found still listed here means it is still valid.
  asio::dispatch(executor, [weak = std::move(weak), id, type] {
    auto state = weak.lock();
    if (!state) return;
    std::unique_lock lock(state->mutex);
    for (auto& t : state->tasks) {
      if (t.id == id) {
        lock.unlock();
        if (t.on_cancel) t.on_cancel(type);
        else t.signal.emit(type);
        return;
      }
    }
  });
}

}  // namespace

TaskGroup::TaskGroup(asio::any_io_executor executor, std::string name)
    : executor_(std::move(executor)), state_(std::make_shared<State>()) {
  state_->name = std::move(name);
}

TaskGroup::~TaskGroup() {
  cancel(asio::cancellation_type::terminal);
  std::lock_guard lock(state_->mutex);
  state_->stopping = true;
}

bool TaskGroup::spawn(asio::awaitable<void> task) { return spawn(executor_, std::move(task)); }

bool TaskGroup::spawn(asio::any_io_executor executor, asio::awaitable<void> task) {
  return spawn(std::move(executor), std::move(task), asio::cancellation_slot(), nullptr);
}

bool TaskGroup::spawn(asio::any_io_executor executor, asio::awaitable<void> task, asio::cancellation_slot slot,
                      std::function<void(asio::cancellation_type)> on_cancel) {
  std::list<State::Task>::iterator it;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopping) return false;
    it = state_->tasks.emplace(state_->tasks.end());
    it->id = ++state_->next_id;
    it->executor = executor;
    if (on_cancel) it->on_cancel = std::move(on_cancel);
    else slot = it->signal.slot();
  }
  // Holds the state, and so the task's signal, until the task has ended.
  auto done = [state = state_, it](std::exception_ptr error) {
    if (error) {
      try {
        std::rethrow_exception(error);
      } catch (const boost::system::system_error& e) {
        if (e.code() != asio::error::operation_aborted)
          logging::get("common::task_group")->error("[tasks] {} task failed: {}", state->name, e.what());
      } catch (...) {
        logging::get("common::task_group")->error("[tasks] {} task failed: {}", state->name, describe(error));
      }
    }
    std::unique_lock lock(state->mutex);
    state->tasks.erase(it);
    state->notify_all(lock);
  };
  // The one place a task is let go: the group keeps its signal (or its
  // caller's handler) and learns of its end through `done`.
  asio::co_spawn(executor, std::move(task), asio::bind_cancellation_slot(slot, std::move(done)));
  return true;
}

void TaskGroup::cancel(asio::cancellation_type type) {
  std::vector<std::pair<asio::any_io_executor, std::uint64_t>> targets;
  {
    std::lock_guard lock(state_->mutex);
    for (auto& t : state_->tasks) targets.emplace_back(t.executor, t.id);
  }
  // Outside the lock: a dispatch may run the emission here and now.
  for (auto& [executor, id] : targets) emit_on(executor, state_, id, type);
}

std::size_t TaskGroup::size() const {
  std::lock_guard lock(state_->mutex);
  return state_->tasks.size();
}

asio::awaitable<void> TaskGroup::wait_empty() {
  auto state = state_;
  for (;;) {
    std::uint64_t seen = 0;
    {
      std::lock_guard lock(state->mutex);
      if (state->tasks.empty()) co_return;
      seen = state->epoch();
    }
    co_await sync::detail::wait_change(*state, seen);
  }
}

asio::awaitable<void> TaskGroup::wait_empty_within(std::chrono::milliseconds grace) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, grace);
  co_await (wait_empty() || timer.async_wait(asio::use_awaitable));
}

asio::awaitable<void> TaskGroup::stop(std::chrono::milliseconds grace) {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  cancel(asio::cancellation_type::total);
  // Its `||` runs on a strand: on a pool of threads its timer's branch could
  // be handed the early cancellation after the whole wait was over.
  auto within_grace = serially(wait_empty_within(grace));
  co_await std::move(within_grace);
  if (size() == 0) co_return;
  cancel(asio::cancellation_type::terminal);
  co_await wait_empty();
}

}  // namespace common
