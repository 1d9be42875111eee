#include "common/process/supervisor/messages.hpp"

#include "common/sync_reply.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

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
  // Cancelled hard before the call, the caller would wait out the grace
  // period: no wait of its would hear of it again.
  if (!hard) {
    const auto state = co_await boost::asio::this_coro::cancellation_state;
    if (state.cancelled() != boost::asio::cancellation_type::none)
      hard = std::make_exception_ptr(boost::system::system_error(boost::asio::error::operation_aborted));
  }
  if (!hard) {
    try {
      co_await group.stop(grace);
      co_return;
    } catch (...) {
      hard = std::current_exception();
    }
  }
  // A cancelled task waits no more unless its state is made new, and a later
  // hard cancellation (the supervisor's own, after its owners') must not end
  // the wait either: the caller would end before the tasks it owns.
  for (;;) {
    co_await boost::asio::this_coro::reset_cancellation_state();
    try {
      co_await group.stop(std::chrono::milliseconds(0));
      co_return;
    } catch (...) {
      // Cancelled again; the tasks may have ended meanwhile all the same.
      if (group.size() == 0) co_return;
    }
  }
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
