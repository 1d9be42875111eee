#include "common/install_callbacks.hpp"

#include "common/task_group.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <memory>

namespace common::install_callbacks {

namespace asio = boost::asio;

namespace {

asio::awaitable<void> keep_outcome(asio::awaitable<void> task, std::shared_ptr<std::exception_ptr> error) {
  try {
    co_await std::move(task);
  } catch (...) {
    *error = std::current_exception();
  }
}

}  // namespace

namespace detail {

asio::awaitable<void> with_cancel_check(asio::awaitable<void> task, CancelCheck cancel,
                                        std::chrono::milliseconds period) {
  using namespace asio::experimental::awaitable_operators;
  if (!cancel) {
    co_await std::move(task);
    co_return;
  }
  if (cancel()) throw Cancelled();
  auto ex = co_await asio::this_coro::executor;
  // Leaving this frame early (a cancelled caller) ends the task hard.
  TaskGroup group(ex, "install");
  auto error = std::make_shared<std::exception_ptr>();
  group.spawn(keep_outcome(std::move(task), error));
  asio::steady_timer timer(ex);
  bool stopped = false;
  for (;;) {
    if (stopped) {
      co_await group.wait_empty();
      break;
    }
    // Both sides only look at state: the one that loses the race loses nothing.
    timer.expires_after(period);
    auto race = group.wait_empty() || timer.async_wait(asio::use_awaitable);
    auto woke = co_await std::move(race);
    if (woke.index() == 0) break;
    if (cancel()) {
      stopped = true;
      group.cancel(asio::cancellation_type::terminal);
    }
  }
  if (stopped && *error) throw Cancelled();
  if (*error) std::rethrow_exception(*error);
}

}  // namespace detail

}  // namespace common::install_callbacks
