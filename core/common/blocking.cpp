#include "common/blocking.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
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

bool post_outside(std::function<void()> work) {
  // Leaked on purpose, as the pool.
  static auto* threads = new boost::asio::thread_pool(2);
  static std::atomic<std::size_t> held{0};
  if (held.fetch_add(1) >= kOutsideJobs) {
    held.fetch_sub(1);
    return false;
  }
  boost::asio::post(*threads, [work = std::move(work)]() mutable {
    // The count drops however the job ends; run_posted's jobs throw nothing.
    struct Release {
      ~Release() { held.fetch_sub(1); }
    } release;
    work();
  });
  return true;
}
}  // namespace detail

namespace asio = boost::asio;

namespace {

// One stoppable run. Whoever claims it first (the job's end, or a terminal
// cancellation) completes the awaiting handler; the other finds it claimed.
// The cancellation handler keeps the run alive, so a late cancellation finds
// the state still there and does nothing.
template <class Handler>
class StoppableRun : public std::enable_shared_from_this<StoppableRun<Handler>> {
 public:
  StoppableRun(Handler handler, std::function<void(const std::atomic<bool>&)> job)
      : handler_(std::move(handler)),
        work_(asio::make_work_guard(asio::get_associated_executor(*handler_))),
        job_(std::move(job)) {}

  void start() {
    auto slot = asio::get_associated_cancellation_slot(*handler_);
    if (slot.is_connected()) {
      slot.assign([self = this->shared_from_this()](asio::cancellation_type type) { self->cancelled(type); });
    }
    detail::post([self = this->shared_from_this()] { self->run(); });
  }

 private:
  void run() {
    std::exception_ptr error;
    try {
      job_(stop_);
    } catch (...) {
      error = std::current_exception();
    }
    complete(stop_ ? aborted() : error);
  }

  void cancelled(asio::cancellation_type type) {
    stop_ = true;
    if ((type & asio::cancellation_type::terminal) != asio::cancellation_type::none) complete(aborted());
  }

  static std::exception_ptr aborted() {
    return std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted));
  }

  // Posted, never run inline: from the cancellation handler the caller is
  // inside its own emit, and the pool thread is no place for the handler.
  void complete(std::exception_ptr outcome) {
    if (claimed_.exchange(true)) return;
    auto work = std::move(*work_);
    work_.reset();
    auto executor = work.get_executor();
    asio::post(executor, [handler = std::move(*handler_), outcome, work = std::move(work)]() mutable {
      std::move(handler)(outcome);
    });
    handler_.reset();
  }

  std::optional<Handler> handler_;
  std::optional<asio::executor_work_guard<asio::associated_executor_t<Handler>>> work_;
  std::function<void(const std::atomic<bool>&)> job_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> claimed_{false};
};

struct StartStoppable {
  template <class Handler>
  void operator()(Handler&& handler, std::function<void(const std::atomic<bool>&)> job) const {
    auto run = std::make_shared<StoppableRun<std::decay_t<Handler>>>(std::forward<Handler>(handler), std::move(job));
    run->start();
  }
};

}  // namespace

namespace detail {

asio::awaitable<void> run_stoppable(std::function<void(const std::atomic<bool>& stop)> job) {
  auto run = asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(
      StartStoppable{}, asio::use_awaitable, std::move(job));
  co_await std::move(run);
}

}  // namespace detail

}  // namespace common::blocking
