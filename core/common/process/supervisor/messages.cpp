#include "common/process/supervisor/messages.hpp"

#include "common/sync_reply.hpp"

#include <boost/asio/this_coro.hpp>

namespace common::process::supervisor::messages {

boost::asio::awaitable<Answer> answer_of(sync::Reply<Answer>& reply, ProcessId id) {
  std::optional<Answer> got = co_await sync::reply_if_sent(reply);
  if (got) co_return std::move(*got);
  co_return failure(unknown_process(id));
}

boost::asio::awaitable<void> stop_tasks(TaskGroup& group, std::chrono::milliseconds grace, std::exception_ptr& hard) {
  // Nothing left to end, and only the caller starts tasks there, which it no
  // longer does: no race of a wait against a timer. An ending owner's groups
  // are mostly empty by then, once for every child.
  if (!hard && group.size() == 0) co_return;
  if (!hard) {
    try {
      co_await group.stop(grace);
      co_return;
    } catch (...) {
      hard = std::current_exception();
    }
  }
  // A cancelled task waits no more unless its state is made new.
  co_await boost::asio::this_coro::reset_cancellation_state();
  co_await group.stop(std::chrono::milliseconds(0));
}

void StateChanges::add(std::weak_ptr<SupervisedProcess> process) {
  std::lock_guard lock(mutex_);
  changed_.push_back(std::move(process));
}

void StateChanges::take(std::vector<std::weak_ptr<SupervisedProcess>>& out) {
  out.clear();
  std::lock_guard lock(mutex_);
  out.swap(changed_);
}

}  // namespace common::process::supervisor::messages
