/*
 * Turns a route into a running thread: it returns the active runtime, starts a prepared thread, or
 * creates one in a suitable workspace. The public ways to create or switch differ in how they
 * choose workspace and host, then funnel into create_thread_for_route_with_host and from there
 * into persist_attach_and_start. Preview routes are serialized by route_lock_, and first messages
 * on other routes by a lock per manager and route. Closing a route ends the old runtime and
 * detaches it before a replacement is made.
 */
#include "common/workspace/manager/manager.hpp"

#include <memory>
#include <mutex>
#include <unordered_map>

namespace common::workspace::manager {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// The locks that let one resolution of a route at a time make its thread,
// by manager and route; an entry lives only while a caller holds its lock.
struct ResolutionLocks {
  // Guards only the map, and only for the short lookup; the sync::Mutex objects inside it are what
  // coroutines wait on.
  std::mutex mutex;
  std::unordered_map<const WorkspaceThreadManager*, std::unordered_map<RouteKey, std::weak_ptr<sync::Mutex>>> locks;
};

// Callers that overlap on one manager and route get the same mutex. The map holds weak pointers,
// so the returned shared pointer is what keeps the mutex alive, and a caller must hold it for as
// long as it holds the lock.
std::shared_ptr<sync::Mutex> resolution_lock(const WorkspaceThreadManager* manager, const RouteKey& route) {
  static ResolutionLocks all;
  std::lock_guard lock(all.mutex);
  // Sweeps out entries whose callers are gone, so the table does not grow with the number of
  // routes ever used. A manager left without routes loses its entry too.
  for (auto it = all.locks.begin(); it != all.locks.end();) {
    std::erase_if(it->second, [](const auto& held) { return held.second.expired(); });
    it = it->second.empty() ? all.locks.erase(it) : std::next(it);
  }
  // Indexing creates an empty slot for a new route; its lock() then gives null and a fresh mutex
  // is stored.
  std::weak_ptr<sync::Mutex>& slot = all.locks[manager][route];
  std::shared_ptr<sync::Mutex> held = slot.lock();
  if (!held) {
    held = std::make_shared<sync::Mutex>();
    slot = held;
  }
  return held;
}

}  // namespace

// The order matters: the thread is persisted before the route points at it, so a failure in the
// first step cannot leave a route attached to an unrecorded thread. A failure while starting comes
// after the attachment, which then stays. The record is moved only in the last step because
// attaching still reads its ids.
asio::awaitable<Result<std::shared_ptr<ThreadRuntime>>> WorkspaceThreadManager::persist_attach_and_start(
    const RouteKey& route, WorkspaceThread thread) {
  auto persisted = co_await ensure_thread_persisted(thread);
  if (!persisted) co_return Failure(persisted.error());
  auto attaching = attach_route(route, thread.workspace_id, thread.id);
  auto attached = co_await std::move(attaching);
  if (!attached) co_return Failure(attached.error());
  auto op = runtime_from_thread(std::move(thread));
  auto runtime = co_await std::move(op);
  co_return runtime;
}

asio::awaitable<Result<std::shared_ptr<ThreadRuntime>>> WorkspaceThreadManager::resolve_route_runtime(
    const RouteKey& route) {
  // Preview routes share route_lock_ with the other preview operations and never use pending
  // threads or the default workspace.
  if (auto slug = preview_slug_from_web_route(route)) {
    auto guard = co_await route_lock_.lock();
    auto active = co_await active_runtime_for_route(route);
    if (!active || *active) co_return active;
    auto op = resolve_preview_route_runtime_locked(route, std::string(*slug));
    auto resolved = co_await std::move(op);
    co_return resolved;
  }
  // A look without the lock, so a route that already has a runtime does not wait behind a
  // resolution.
  auto active = co_await active_runtime_for_route(route);
  if (!active || *active) co_return active;
  // Two first messages of one chat at once (two windows) must not both make
  // a thread: the second finds the first one's.
  const std::shared_ptr<sync::Mutex> lock = resolution_lock(this, route);
  // The guard is declared after the shared pointer to the mutex and so is released first, while
  // the mutex still exists.
  auto resolving = co_await lock->lock();
  // The wait may have been for another caller that has just started this route, so the earlier
  // answer is stale.
  active = co_await active_runtime_for_route(route);
  if (!active || *active) co_return active;
  {
    // Held through the start as well, so others that take pending_lock_ do not see the gap between
    // taking the entry out and putting it back after a failure.
    auto guard = co_await pending_lock_.lock();
    auto node = pending_.extract(route);
    if (!node.empty()) {
      // node.mapped() is passed as a copy, which leaves the node whole for the reinsertion below.
      auto op = persist_attach_and_start(route, node.mapped());
      auto started = co_await std::move(op);
      // What the launch API prepared stays for the next message; writing
      // its "created" line again is a no-op.
      if (!started) pending_.insert(std::move(node));
      co_return started;
    }
  }
  // Nothing was prepared, so the route's defaults give both the workspace and the host.
  const DefaultBinding defaults = default_route_binding_and_workspace(route);
  auto ensuring = ensure_default_workspace_for_route(route, defaults.workspace);
  auto workspace = co_await std::move(ensuring);
  if (!workspace) co_return Failure(workspace.error());
  auto op = persist_attach_and_start(route, new_thread_record_with_host(workspace->id, std::nullopt, defaults.host));
  auto started = co_await std::move(op);
  co_return started;
}

// The workspace must already be recorded; an unknown id is an error and does not register one. The
// new thread has no parent.
asio::awaitable<Result<std::shared_ptr<ThreadRuntime>>> WorkspaceThreadManager::create_thread_for_route_with_host(
    const RouteKey& route, const WorkspaceId& workspace_id, HostBinding host) {
  auto found = co_await workspace(workspace_id);
  if (!found) co_return Failure(found.error());
  if (!*found) co_return failure(Error("workspace " + workspace_id.text() + " not found"));
  auto op = persist_attach_and_start(route, new_thread_record_with_host((*found)->id, std::nullopt, std::move(host)));
  auto started = co_await std::move(op);
  co_return started;
}

asio::awaitable<Result<std::shared_ptr<ThreadRuntime>>> WorkspaceThreadManager::create_thread_for_route(
    const RouteKey& route, const WorkspaceId& workspace_id) {
  auto active = co_await active_runtime_for_route(route);
  if (!active) co_return Failure(active.error());
  // The host carries over from the conversation now on the route, so changing the workspace keeps
  // the agent. Only a route without a runtime falls back to its default.
  HostBinding host = *active ? (*active)->state().host_binding : default_route_binding_and_workspace(route).host;
  auto op = create_thread_for_route_with_host(route, workspace_id, std::move(host));
  auto started = co_await std::move(op);
  co_return started;
}

// The counterpart of create_thread_for_route: the host is given and the workspace is what carries
// over. Without an active runtime the route's default workspace is ensured first, so workspace_id
// is set on both branches before it is dereferenced.
asio::awaitable<Result<std::shared_ptr<ThreadRuntime>>>
WorkspaceThreadManager::create_thread_in_current_workspace_with_host(const RouteKey& route, HostBinding host) {
  auto active = co_await active_runtime_for_route(route);
  if (!active) co_return Failure(active.error());
  std::optional<WorkspaceId> workspace_id;
  if (*active) {
    workspace_id = (*active)->state().workspace_id;
  } else {
    auto ensuring = ensure_default_workspace_for_route(route, default_route_binding_and_workspace(route).workspace);
    auto ensured = co_await std::move(ensuring);
    if (!ensured) co_return Failure(ensured.error());
    workspace_id = ensured->id;
  }
  auto op = create_thread_for_route_with_host(route, *workspace_id, std::move(host));
  auto started = co_await std::move(op);
  co_return started;
}

// Ensures the workspace for the directory first, so unlike switching by id this does not need one
// that is already known.
asio::awaitable<Result<std::shared_ptr<ThreadRuntime>>> WorkspaceThreadManager::create_thread_for_cwd(
    const RouteKey& route, fs::path cwd) {
  auto ensuring = ensure_workspace_for_cwd(std::move(cwd));
  auto ensured = co_await std::move(ensuring);
  if (!ensured) co_return Failure(ensured.error());
  auto op = create_thread_for_route(route, ensured->id);
  auto started = co_await std::move(op);
  co_return started;
}

asio::awaitable<Result<std::shared_ptr<ThreadRuntime>>> WorkspaceThreadManager::switch_workspace(const RouteKey& route,
                                                                                                 std::string selector) {
  auto resolving = resolve_workspace(selector);
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return Failure(resolved.error());
  // A lookup that works but finds nothing is an empty optional, separate from the failure above,
  // and becomes an error only here.
  if (!*resolved) co_return failure(Error("workspace '" + selector + "' not found"));
  auto op = create_thread_for_route(route, (*resolved)->id);
  auto started = co_await std::move(op);
  co_return started;
}

asio::awaitable<Result<std::shared_ptr<ThreadRuntime>>> WorkspaceThreadManager::switch_workspace_id(
    const RouteKey& route, const WorkspaceId& workspace_id) {
  auto found = co_await workspace(workspace_id);
  if (!found) co_return Failure(found.error());
  // An archived workspace is reported just like a missing one.
  if (!*found || (*found)->archived) co_return failure(Error("workspace '" + workspace_id.text() + "' not found"));
  auto op = create_thread_for_route(route, workspace_id);
  auto started = co_await std::move(op);
  co_return started;
}

// The guard is declared outside the condition so that, once taken, it lasts through the whole
// close and create. Other routes leave it empty and run without route_lock_.
asio::awaitable<Result<std::shared_ptr<ThreadRuntime>>> WorkspaceThreadManager::close_route_and_create_thread(
    const RouteKey& route, std::optional<std::string> reason) {
  sync::Mutex::Guard guard;
  const auto slug = preview_slug_from_web_route(route);
  if (slug) guard = co_await route_lock_.lock();
  auto op = close_and_create_locked(route, std::move(reason), slug);
  auto created = co_await std::move(op);
  co_return created;
}

// For a preview route the caller holds route_lock_ and passes the slug; for other routes slug is
// empty. With no active runtime there is nothing to close, and reason goes unused.
asio::awaitable<Result<std::shared_ptr<ThreadRuntime>>> WorkspaceThreadManager::close_and_create_locked(
    const RouteKey& route, std::optional<std::string> reason, std::optional<std::string_view> slug) {
  auto active = co_await active_runtime_for_route(route);
  if (!active) co_return Failure(active.error());
  if (!*active) {
    if (slug) {
      auto op = resolve_preview_route_runtime_locked(route, std::string(*slug));
      auto resolved = co_await std::move(op);
      co_return resolved;
    }
    // Route lookups suspend, and on this path no lock is held, so a runtime may have appeared in
    // the meantime; its host is then used for the new thread.
    auto again = co_await active_runtime_for_route(route);
    if (!again) co_return Failure(again.error());
    HostBinding host = *again ? (*again)->state().host_binding : default_route_binding_and_workspace(route).host;
    auto op = create_thread_in_current_workspace_with_host(route, std::move(host));
    auto created = co_await std::move(op);
    co_return created;
  }
  // A copy taken before closing, since the ids and the host are still needed afterwards.
  const auto state = (*active)->state();
  // The recorded thread supplies the workspace, preview slug and parent for the replacement. It is
  // read before closing, so a missing record stops the work while the old runtime still runs.
  auto found = co_await thread(state.thread_id);
  if (!found) co_return Failure(found.error());
  if (!*found) co_return failure(Error("thread " + state.thread_id.text() + " not found"));
  const WorkspaceThread old = std::move(**found);
  HostBinding host = host_binding_for_explicit_new(route, state.host_binding);
  // Close, drop from the registry, detach, then create. A failed close returns with registry and
  // attachment untouched; a failure further on leaves the old thread closed with no replacement
  // started.
  auto closing = (*active)->close(std::move(reason));
  auto closed = co_await std::move(closing);
  if (!closed) co_return detail::plain_error(closed.failure());
  registry_.remove(old.id);
  auto detached = co_await detach_route(route);
  if (!detached) co_return Failure(detached.error());
  // A preview's replacement keeps slug and parent, so later lookups by slug find it. An ordinary
  // thread's replacement keeps only the workspace and starts without a parent.
  if (old.preview_slug) {
    auto op = create_preview_thread_for_route(route, old.workspace_id, std::move(host), old.parent_thread_id,
                                              *old.preview_slug);
    auto created = co_await std::move(op);
    co_return created;
  }
  auto op = create_thread_for_route_with_host(route, old.workspace_id, std::move(host));
  auto created = co_await std::move(op);
  co_return created;
}

}  // namespace common::workspace::manager
