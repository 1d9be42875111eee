#include "common/logging.hpp"
#include "common/workspace/manager/manager.hpp"

namespace common::workspace::manager {

namespace asio = boost::asio;

namespace {

std::shared_ptr<spdlog::logger> manager_active_logger() { return logging::get("common::workspace::manager"); }

}  // namespace

asio::awaitable<Result<std::shared_ptr<ThreadRuntime>>> WorkspaceThreadManager::active_runtime_for_route(
    const RouteKey& route) {
  auto attachment = co_await current_attachment(route);
  if (!attachment) co_return Failure(attachment.error());
  if (!*attachment) co_return std::shared_ptr<ThreadRuntime>();
  const WorkspaceThreadId id = (*attachment)->thread_id;
  if (auto registered = co_await registry_.get(id)) co_return registered;
  auto found = co_await thread(id);
  if (!found) co_return Failure(found.error());
  if (!*found || (*found)->closed) {
    if (*found) registry_.remove(id);
    auto detached = co_await detach_route(route);
    if (!detached) co_return Failure(detached.error());
    co_return std::shared_ptr<ThreadRuntime>();
  }
  if (!route_can_rehydrate_runtime(route)) co_return std::shared_ptr<ThreadRuntime>();
  auto op = runtime_from_thread(std::move(**found));
  auto runtime = co_await std::move(op);
  co_return runtime;
}

asio::awaitable<Result<bool>> WorkspaceThreadManager::cancel_route(const RouteKey& route) {
  auto runtime = co_await active_runtime_for_route(route);
  if (!runtime) co_return Failure(runtime.error());
  if (!*runtime) co_return false;
  (*runtime)->mark_activity();
  auto cancelled = co_await (*runtime)->cancel();
  if (cancelled) co_return true;
  manager_active_logger()->debug(logging::with_fields(
      "ignored route cancel", {logging::display("route", route.to_string()),
                               logging::display("error", detail::plain_error(cancelled.failure()).error().what())}));
  co_return false;
}

asio::awaitable<Result<void>> WorkspaceThreadManager::close_route(const RouteKey& route,
                                                                  std::optional<std::string> reason) {
  sync::Mutex::Guard guard;
  if (preview_slug_from_web_route(route)) guard = co_await route_lock_.lock();
  auto op = close_route_locked(route, std::move(reason));
  auto closed = co_await std::move(op);
  co_return closed;
}

asio::awaitable<Result<void>> WorkspaceThreadManager::close_route_locked(const RouteKey& route,
                                                                         std::optional<std::string> reason) {
  auto runtime = co_await active_runtime_for_route(route);
  if (!runtime) co_return Failure(runtime.error());
  if (!*runtime) co_return Result<void>::success();
  const WorkspaceThreadId id = (*runtime)->state().thread_id;
  auto op = (*runtime)->close(std::move(reason));
  auto closed = co_await std::move(op);
  if (!closed) co_return detail::plain_error(closed.failure());
  registry_.remove(id);
  auto detached = co_await detach_route(route);
  co_return detached;
}

std::optional<EvictionCandidate> oldest_evictable(std::vector<EvictionCandidate> candidates,
                                                  const WorkspaceThreadId& keep, Clock::time_point now) {
  std::optional<EvictionCandidate> oldest;
  for (auto& c : candidates) {
    const auto& s = c.snapshot;
    if (c.thread_id == keep || !s.live || s.running || s.has_subagents) continue;
    if (now < s.last_activity + kWarmIdleThreshold) continue;
    if (!oldest || s.last_activity < oldest->snapshot.last_activity) oldest = std::move(c);
  }
  return oldest;
}

std::optional<EvictionCandidate> oldest_evictable_warm_thread(
    std::vector<std::pair<WorkspaceThreadId, std::shared_ptr<ThreadRuntime>>> runtimes, const WorkspaceThreadId& keep,
    Clock::time_point now) {
  std::vector<EvictionCandidate> candidates;
  candidates.reserve(runtimes.size());
  for (auto& [id, runtime] : runtimes) {
    auto snapshot = runtime->thread_activity();
    candidates.push_back(EvictionCandidate{std::move(id), std::move(runtime), snapshot});
  }
  return oldest_evictable(std::move(candidates), keep, now);
}

asio::awaitable<void> WorkspaceThreadManager::reconcile_warm_thread_pool(const WorkspaceThreadId& keep) {
  const Clock::time_point now = Clock::now();
  auto entries = co_await registry_.entries();
  std::size_t resident = 0;
  for (const auto& [id, runtime] : entries)
    if (runtime->thread_activity().live) ++resident;
  if (resident <= kMaxWarmThreads) co_return;
  auto candidate = oldest_evictable_warm_thread(std::move(entries), keep, now);
  if (!candidate) {
    manager_active_logger()->debug(
        logging::with_fields("warm thread pool temporarily exceeds its soft limit",
                             {logging::display("resident_count", std::to_string(resident)),
                              logging::display("max_warm_threads", std::to_string(kMaxWarmThreads))}));
    co_return;
  }
  const bool evicted = co_await candidate->runtime->evict_if_idle(candidate->snapshot.activity_count);
  if (!evicted) co_return;
  manager_active_logger()->info(
      logging::with_fields("evicted least-recently-used warm thread",
                           {logging::display("thread_id", candidate->thread_id.text()),
                            logging::display("resident_count", std::to_string(resident)),
                            logging::display("max_warm_threads", std::to_string(kMaxWarmThreads))}));
}

}  // namespace common::workspace::manager
