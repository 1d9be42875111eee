#include "common/blocking.hpp"

#include <boost/asio/deferred.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>

namespace common::blocking {

namespace {
// Leaked on purpose: statics destroyed at exit may still hand it work.
boost::asio::thread_pool& pool() {
  static auto* threads = new boost::asio::thread_pool(4);
  return *threads;
}
}  // namespace

namespace detail {
void post(std::function<void()> work) { boost::asio::post(pool(), std::move(work)); }
}  // namespace detail

namespace asio = boost::asio;

namespace {

struct StoppableJob {
  explicit StoppableJob(const asio::any_io_executor& ex) : done(ex, 1) {}
  std::atomic<bool> stop{false};
  std::exception_ptr error;  // written before `done` is signalled
  asio::experimental::concurrent_channel<void(boost::system::error_code)> done;
};

}  // namespace

asio::awaitable<bool> run_stoppable(std::function<void(const std::atomic<bool>& stop)> job,
                                    std::function<bool()> should_stop, std::chrono::milliseconds period) {
  auto ex = co_await asio::this_coro::executor;
  auto state = std::make_shared<StoppableJob>(ex);
  // The caller's executor keeps work while the job runs, and the job hands
  // its last use of the state back to it: the channel belongs to the
  // caller's io_context and must not outlive it on a pool thread.
  detail::post([state, job = std::move(job), work = asio::make_work_guard(ex)]() mutable {
    try {
      job(state->stop);
    } catch (...) {
      state->error = std::current_exception();
    }
    asio::post(work.get_executor(), [state = std::move(state)] { state->done.try_send(boost::system::error_code{}); });
  });

  asio::steady_timer timer(ex);
  bool stopped = false;
  for (;;) {
    if (!stopped && should_stop && should_stop()) {
      stopped = true;
      state->stop = true;
    }
    timer.expires_after(period);
    auto wait = asio::experimental::make_parallel_group(state->done.async_receive(asio::deferred),
                                                        timer.async_wait(asio::deferred))
                    .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    auto [order, received, waited] = co_await std::move(wait);
    if (order[0] == 0 && !received) break;
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) {
      state->stop = true;
      throw boost::system::system_error(asio::error::operation_aborted);
    }
  }
  if (stopped) co_return true;
  if (state->error) std::rethrow_exception(state->error);
  co_return false;
}

}  // namespace common::blocking
