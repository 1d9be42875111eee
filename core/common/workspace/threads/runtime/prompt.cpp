/*
 * Runs an agent prompt as a background task and lets a caller cancel it with bounded waits.
 * start_prompt spawns the request and hands back a shared PendingPrompt, where the task stores its
 * result under a mutex and then raises `done`. cancel_prompt notifies the agent, waits a grace
 * period, and shuts the agent down if no result came, falling back to a synthetic cancelled
 * response.
 */
#include "common/workspace/threads/runtime/prompt.hpp"

#include "common/clock.hpp"
#include "common/logging.hpp"
#include "common/routing.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <string>
#include <utility>

namespace common::workspace::threads::runtime::prompting {

namespace asio = boost::asio;

namespace {

std::shared_ptr<spdlog::logger> thread_prompt_logger() { return logging::get("common::workspace::threads::runtime"); }

asio::awaitable<void> run_prompt_request(std::shared_ptr<Agent> agent, Json request,
                                         std::shared_ptr<PendingPrompt> pending) {
  // Lets total and partial cancellation reach the request too; a spawned coroutine reacts only to
  // terminal cancellation by default.
  co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
  std::optional<PromptResult> result;
  try {
    auto op = agent->prompt(std::move(request));
    Json response = co_await std::move(op);
    result.emplace(std::move(response));
  } catch (const Error& e) {
    result.emplace(rpc_failure(e));
  }
  {
    // The result must be stored before `done` is raised, because a waiter woken by `done`
    // dereferences take() without checking it.
    std::lock_guard lock(pending->mutex);
    pending->result = std::move(result);
  }
  pending->done.cancel();
}

// True when `done` was raised before `limit` passed: the raise cancels the
// timer's wait.
asio::awaitable<bool> wait_done(Cancellation done, Clock::duration limit) {
  co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
  if (done.requested()) co_return true;
  auto executor = co_await asio::this_coro::executor;
  Timer timer(executor);
  timer.expires_after(limit);
  boost::system::error_code ended;
  auto expiring = done.bind(timer.async_wait(asio::redirect_error(asio::use_awaitable, ended)));
  try {
    co_await std::move(expiring);
  } catch (const boost::system::system_error& e) {
    ended = e.code();
  }
  // Tested before the error code, since raising `done` also ends the timer wait with
  // operation_aborted and would otherwise look like the caller's cancellation.
  if (done.requested()) co_return true;
  // Our own caller's cancellation, not the limit.
  if (ended == asio::error::operation_aborted) throw boost::system::system_error(ended);
  co_return false;
}

asio::awaitable<bool> wait_prompt(const std::shared_ptr<PendingPrompt>& pending, Clock::duration limit) {
  auto op = wait_done(pending->done, limit);
  bool done = co_await std::move(op);
  co_return done;
}

}  // namespace

// Moves the result out and leaves the slot empty, so a second call yields nullopt and answered()
// turns false again.
std::optional<PromptResult> PendingPrompt::take() {
  std::lock_guard lock(mutex);
  return std::exchange(result, std::nullopt);
}

bool PendingPrompt::answered() {
  std::lock_guard lock(mutex);
  return result.has_value();
}

// The task and the caller share ownership of the PendingPrompt, so it stays alive if either lets
// go first.
std::shared_ptr<PendingPrompt> start_prompt(TaskGroup& tasks, asio::any_io_executor executor,
                                            std::shared_ptr<Agent> agent, Json request) {
  auto pending = std::make_shared<PendingPrompt>();
  tasks.spawn(std::move(executor), run_prompt_request(std::move(agent), std::move(request), pending));
  return pending;
}

asio::awaitable<PromptResult> await_cancelled_prompt(std::shared_ptr<Agent> agent,
                                                     std::shared_ptr<PendingPrompt> pending) {
  if (co_await wait_prompt(pending, kCancelGrace)) co_return *pending->take();
  thread_prompt_logger()->warn(
      logging::with_fields("ACP prompt did not finish after cancel; forcing agent shutdown",
                           {logging::display("grace_seconds", std::to_string(kCancelGrace.count()))}));
  co_await agent->shutdown();
  // Only the agent's own answer counts now: the failure of a request whose
  // connection our shutdown closed is none.
  const Clock::time_point until = Clock::now() + kShutdownGrace;
  const Clock::time_point now = Clock::now();
  if (co_await wait_prompt(pending, until - now)) {
    // A failed result is dropped here, and the rest of the grace period is still waited out before
    // the cancelled response is returned.
    if (auto got = pending->take(); got && got->ok()) co_return std::move(*got);
    auto executor = co_await asio::this_coro::executor;
    Timer rest(executor);
    rest.expires_at(until);
    co_await rest.async_wait(asio::use_awaitable);
  }
  thread_prompt_logger()->warn(
      logging::with_fields("ACP prompt remained pending after agent shutdown",
                           {logging::display("grace_seconds", std::to_string(kShutdownGrace.count()))}));
  co_return cancelled_response();
}

asio::awaitable<PromptResult> cancel_prompt(std::shared_ptr<Agent> agent, std::string session_id,
                                            std::shared_ptr<PendingPrompt> pending) {
  Json notification = Json::object();
  notification["sessionId"] = std::move(session_id);
  try {
    auto op = agent->cancel(std::move(notification));
    // An Error from the notification is swallowed, so the grace wait and forced shutdown still
    // follow.
    co_await std::move(op);
  } catch (const Error&) {
  }
  auto waiting = await_cancelled_prompt(std::move(agent), std::move(pending));
  PromptResult got = co_await std::move(waiting);
  co_return got;
}

// A response without stopReason counts as completed, because the lookup defaults to an empty
// string; an error or "cancelled" does not.
bool completed(const PromptResult& result) { return result.ok() && result->value("stopReason", "") != "cancelled"; }

Json cancelled_response() {
  Json response = Json::object();
  response["stopReason"] = "cancelled";
  return response;
}

// For session "s1" and text "hi" this builds
// {"sessionId":"s1","prompt":[{"type":"text","text":"hi"}]}.
Json text_prompt_request(const std::string& session_id, const std::string& text) {
  Json block = Json::object();
  block["type"] = "text";
  block["text"] = text;
  Json request = Json::object();
  request["sessionId"] = session_id;
  request["prompt"] = Json::array({std::move(block)});
  return request;
}

}  // namespace common::workspace::threads::runtime::prompting
