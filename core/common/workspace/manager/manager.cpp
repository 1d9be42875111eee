/*
 * Sets up the manager and holds its shared state: change broadcast, pending threads and cached log
 * projections. Queries go through shared_threads or shared_workspaces, which reuse a cached
 * projection while the log file is unchanged; the public methods then copy out what the caller
 * needs. A failed load is passed on as a Failure, apart from a record that is simply not there.
 */
#include "common/workspace/manager/manager.hpp"

#include "common/config.hpp"
#include "common/workspace/threads/runtime/starter.hpp"

namespace common::workspace::manager {

namespace asio = boost::asio;

std::shared_ptr<WorkspaceThreadManager> WorkspaceThreadManager::new_default(TaskGroup& tasks, Options options) {
  if (options.state_dir.empty()) options.state_dir = config::state_file("workspaces.jsonl").parent_path();
  if (!options.starter) options.starter = threads::runtime::supervised_agent_starter();
  return std::make_shared<WorkspaceThreadManager>(
      Parts{tasks, std::move(options.starter), std::move(options.state_dir)});
}

// The three logs share one state directory. Members are initialised in the order the class
// declares them, whatever the order here.
WorkspaceThreadManager::WorkspaceThreadManager(Parts parts)
    : tasks_(parts.tasks),
      starter_(std::move(parts.starter)),
      workspaces_(parts.state_dir / "workspaces.jsonl"),
      threads_(parts.state_dir / "workspace-threads.jsonl"),
      attachments_(parts.tasks, parts.state_dir / "route-attachments.jsonl"),
      registry_(parts.tasks),
      changes_(std::make_shared<ChangeBroadcast>(kChangeCapacity)) {}

void WorkspaceThreadManager::set_mcp_over_acp(std::shared_ptr<agent::runtime::AcpMcpServer> server) {
  std::lock_guard lock(mutex_);
  if (!mcp_over_acp_) mcp_over_acp_ = std::move(server);
}

// Returns a shared pointer copied under the lock, so the server stays alive for the caller after
// the lock is released.
std::shared_ptr<agent::runtime::AcpMcpServer> WorkspaceThreadManager::mcp_over_acp() const {
  std::lock_guard lock(mutex_);
  return mcp_over_acp_;
}

// The message carries no data: a receiver learns that something changed and has to query for what.
void WorkspaceThreadManager::notify_change() const { changes_->send(std::monostate{}); }

sync::BroadcastReceiver<std::monostate> WorkspaceThreadManager::subscribe_changes() const {
  return changes_->subscribe();
}

asio::awaitable<void> WorkspaceThreadManager::put_pending_thread(RouteKey route, WorkspaceThread thread) {
  auto guard = co_await pending_lock_.lock();
  pending_.insert_or_assign(std::move(route), std::move(thread));
}

asio::awaitable<std::optional<WorkspaceThread>> WorkspaceThreadManager::take_pending_thread(const RouteKey& route) {
  auto guard = co_await pending_lock_.lock();
  // Finding and removing are one step under the lock, so of two callers for the same route only
  // one gets the thread and the other gets none.
  auto node = pending_.extract(route);
  if (node.empty()) co_return std::nullopt;
  co_return std::optional<WorkspaceThread>(std::move(node.mapped()));
}

// ---- projections ----

asio::awaitable<Result<std::shared_ptr<const ThreadProjection>>> WorkspaceThreadManager::shared_threads() const {
  // The cache locks only for its get and its put, not during the read, so two callers that miss
  // together may both read the log.
  auto op = log_cache::load<ThreadProjection>(threads_, thread_cache_);
  auto loaded = co_await std::move(op);
  co_return loaded;
}

asio::awaitable<Result<std::shared_ptr<const WorkspaceProjection>>> WorkspaceThreadManager::shared_workspaces() const {
  auto op = log_cache::load<WorkspaceProjection>(workspaces_, workspace_cache_);
  auto loaded = co_await std::move(op);
  co_return loaded;
}

asio::awaitable<Result<ThreadProjection>> WorkspaceThreadManager::thread_projection() const {
  auto loaded = co_await shared_threads();
  if (!loaded) co_return Failure(loaded.error());
  // Copies the whole projection, so the caller can change its own without touching the cached one
  // that others share. For a single record, thread() copies far less.
  co_return ThreadProjection(**loaded);
}

asio::awaitable<Result<WorkspaceProjection>> WorkspaceThreadManager::workspace_projection() const {
  auto loaded = co_await shared_workspaces();
  if (!loaded) co_return Failure(loaded.error());
  co_return WorkspaceProjection(**loaded);
}

asio::awaitable<Result<std::optional<WorkspaceThread>>> WorkspaceThreadManager::thread(
    const WorkspaceThreadId& id) const {
  auto loaded = co_await shared_threads();
  if (!loaded) co_return Failure(loaded.error());
  const WorkspaceThread* found = (*loaded)->get(id);
  // `found` points into the shared projection, so the record is copied before `loaded` goes away.
  // An unknown id is a success holding none, not a Failure.
  co_return found ? std::optional<WorkspaceThread>(*found) : std::nullopt;
}

asio::awaitable<Result<std::optional<WorkspaceRecord>>> WorkspaceThreadManager::workspace(const WorkspaceId& id) const {
  auto loaded = co_await shared_workspaces();
  if (!loaded) co_return Failure(loaded.error());
  const WorkspaceRecord* found = (*loaded)->get(id);
  // Copied for the same reason as in thread(), with an unknown id again a success holding none.
  co_return found ? std::optional<WorkspaceRecord>(*found) : std::nullopt;
}

}  // namespace common::workspace::manager
