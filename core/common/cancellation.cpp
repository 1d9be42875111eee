#include "common/cancellation.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <list>
#include <mutex>
#include <vector>

namespace common {

namespace asio = boost::asio;

namespace detail {

asio::any_io_executor serial(const asio::any_io_executor& executor) {
  if (executor.target<asio::strand<asio::any_io_executor>>() ||
      executor.target<asio::strand<asio::io_context::executor_type>>())
    return executor;
  return asio::make_strand(executor);
}

struct CancellationEntry {
  asio::any_io_executor executor;
  asio::cancellation_signal signal;
  // Set once the operation has completed: a raise still on its way to the
  // executor then emits nothing.
  std::atomic<bool> ended{false};
};

struct CancellationState {
  std::mutex mutex;
  bool raised = false;
  std::list<std::shared_ptr<CancellationEntry>> bound;
};

namespace {

// Posted, never run inline: the raise may come from another thread.
void emit_on_executor(const std::shared_ptr<CancellationEntry>& entry) {
  asio::post(entry->executor, [entry] {
    if (!entry->ended.load()) entry->signal.emit(asio::cancellation_type::terminal);
  });
}

}  // namespace

CancellationLink::CancellationLink(std::shared_ptr<CancellationState> state, asio::any_io_executor executor,
                                   asio::cancellation_type accepted)
    : state_(std::move(state)), accepted_(accepted), entry_(std::make_shared<CancellationEntry>()) {
  entry_->executor = std::move(executor);
}

void CancellationLink::attach() {
  bool raised = false;
  {
    std::lock_guard lock(state_->mutex);
    raised = state_->raised;
    if (!raised) state_->bound.push_back(entry_);
  }
  // Posted behind the operation's first steps, so that it meets the raise in
  // its own first wait.
  if (raised) emit_on_executor(entry_);
}

CancellationLink::~CancellationLink() {
  entry_->ended.store(true);
  {
    std::lock_guard lock(state_->mutex);
    state_->bound.remove(entry_);
  }
  // A cancellation the operation's coroutine was handed may still be queued
  // on its executor, pointing into the signal: the signal goes after it.
  auto executor = entry_->executor;
  asio::post(executor, [entry = std::move(entry_)] {});
}

asio::cancellation_slot CancellationLink::slot() { return entry_->signal.slot(); }

void CancellationLink::forward(asio::cancellation_type type) {
  if ((type & accepted_) == asio::cancellation_type::none || entry_->ended.load()) return;
  entry_->signal.emit(asio::cancellation_type::terminal);
}

}  // namespace detail

Cancellation::Cancellation() : state_(std::make_shared<detail::CancellationState>()) {}

void Cancellation::cancel() const {
  std::list<std::shared_ptr<detail::CancellationEntry>> bound;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->raised) return;
    state_->raised = true;
    bound.swap(state_->bound);
  }
  for (const auto& entry : bound) detail::emit_on_executor(entry);
}

bool Cancellation::requested() const {
  std::lock_guard lock(state_->mutex);
  return state_->raised;
}

namespace {

// A wait that only a cancellation ends.
asio::awaitable<void> until_cancelled() {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer never(executor, asio::steady_timer::time_point::max());
  auto waiting = never.async_wait(asio::use_awaitable);
  co_await std::move(waiting);
}

bool is_raised(detail::CancellationState& state) {
  std::lock_guard lock(state.mutex);
  return state.raised;
}

asio::awaitable<void> wait_raised(std::shared_ptr<detail::CancellationState> state) {
  if (is_raised(*state)) co_return;
  auto waiting = detail::run_bound_to<void>(state, until_cancelled(), asio::cancellation_type::all);
  try {
    co_await std::move(waiting);
  } catch (const boost::system::system_error&) {
    // Ended by the raise, or by the caller's own cancellation.
  }
  if (!is_raised(*state)) throw boost::system::system_error(asio::error::operation_aborted, "cancellation wait");
}

}  // namespace

asio::awaitable<void> Cancellation::raised() const { return wait_raised(state_); }

}  // namespace common
