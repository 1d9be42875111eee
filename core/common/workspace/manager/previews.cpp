/*
 * Finds, continues or creates the conversation thread that belongs to a preview slug. The lookup
 * picks one recorded thread; an open one is started again as it is, while a closed one gets a
 * successor that inherits its workspace, host and parent. Only ensure_preview_web_thread makes the
 * first thread of a preview, while the resolving path fails if none is recorded. Both run under
 * route_lock_, so that two requests cannot each find nothing and create a thread. Every start ends
 * in persist_attach_and_start.
 */
#include "common/previews.hpp"
#include "common/workspace/manager/manager.hpp"

namespace common::workspace::manager {

namespace asio = boost::asio;
using threads::store::ThreadEvent;

namespace {

Error preview_gone(std::string_view slug) { return Error("Preview " + std::string(slug) + " no longer exists"); }

}  // namespace

// An open thread beats a closed one even if the closed one is newer: with a closed thread updated
// at 9 and open ones at 5 and 7, the one at 7 is chosen. Without an open thread the newest closed
// one is returned, and the caller decides what closed means. On equal times the first one met
// stays. No match gives an empty optional, not a failure.
asio::awaitable<Result<std::optional<WorkspaceThread>>> WorkspaceThreadManager::preferred_preview_thread(
    std::string_view slug) const {
  auto loaded = co_await shared_threads();
  if (!loaded) co_return Failure(loaded.error());
  const WorkspaceThread* latest = nullptr;
  const WorkspaceThread* open = nullptr;
  for (const auto& [id, thread] : (*loaded)->threads()) {
    if (thread.preview_slug != slug) continue;
    if (!latest || thread.updated_at > latest->updated_at) latest = &thread;
    if (!thread.closed && (!open || thread.updated_at > open->updated_at)) open = &thread;
  }
  const WorkspaceThread* chosen = open ? open : latest;
  co_return chosen ? std::optional<WorkspaceThread>(*chosen) : std::nullopt;
}

asio::awaitable<Result<std::shared_ptr<ThreadRuntime>>> WorkspaceThreadManager::create_preview_thread_for_route(
    const RouteKey& route, WorkspaceId workspace_id, HostBinding host, std::optional<WorkspaceThreadId> parent,
    std::string slug) {
  const auto id = WorkspaceThreadId::random();
  // A throwaway projection turns the creation event into a full record, so the record has the
  // fields that replaying this event gives.
  ThreadProjection alone;
  alone.apply(ThreadEvent::created_with_preview(id, std::move(workspace_id), std::move(parent), std::move(slug),
                                                std::move(host)));
  auto op = persist_attach_and_start(route, *alone.get(id));
  auto started = co_await std::move(op);
  co_return started;
}

asio::awaitable<Result<std::shared_ptr<ThreadRuntime>>> WorkspaceThreadManager::reuse_or_advance_preview_thread(
    WorkspaceThread thread, const RouteKey& route, std::string slug) {
  // A closed thread is not reopened. Its successor keeps the slug, so the next lookup finds the
  // successor as the open one.
  if (thread.closed) {
    auto op = create_preview_thread_for_route(route, thread.workspace_id, thread.host_binding, thread.parent_thread_id,
                                              std::move(slug));
    auto created = co_await std::move(op);
    co_return created;
  }
  auto op = persist_attach_and_start(route, std::move(thread));
  auto started = co_await std::move(op);
  co_return started;
}

// The caller must already hold route_lock_; taking it here would make the callers wait on
// themselves.
asio::awaitable<Result<std::shared_ptr<ThreadRuntime>>> WorkspaceThreadManager::resolve_preview_route_runtime_locked(
    const RouteKey& route, std::string slug) {
  if (!previews::lookup_owner(slug)) co_return failure(preview_gone(slug));
  auto preferred = co_await preferred_preview_thread(slug);
  if (!preferred) co_return Failure(preferred.error());
  if (!*preferred) co_return failure(Error("Preview " + slug + " conversation is not initialized"));
  auto op = reuse_or_advance_preview_thread(std::move(**preferred), route, std::move(slug));
  auto served = co_await std::move(op);
  co_return served;
}

asio::awaitable<Result<std::shared_ptr<ThreadRuntime>>> WorkspaceThreadManager::ensure_preview_web_thread(
    std::string slug, std::optional<WorkspaceThreadId> source) {
  // Held until the coroutine ends, so the check for an active runtime and the creation below count
  // as one step.
  auto guard = co_await route_lock_.lock();
  const auto preview = previews::lookup_owner(slug);
  if (!preview) co_return failure(preview_gone(slug));
  const RouteKey route = preview_web_route_for_slug(slug);
  auto active = co_await active_runtime_for_route(route);
  // Returns both a failed lookup and a runtime that already serves the route.
  if (!active || *active) co_return active;
  auto preferred = co_await preferred_preview_thread(slug);
  if (!preferred) co_return Failure(preferred.error());
  if (*preferred) {
    auto op = reuse_or_advance_preview_thread(std::move(**preferred), route, std::move(slug));
    auto served = co_await std::move(op);
    co_return served;
  }
  // First thread of this preview: a source thread lends its workspace and host and becomes the
  // parent. Without a source the preview's own directory decides the workspace, and there is no
  // parent.
  WorkspaceId workspace_id;
  HostBinding host;
  std::optional<WorkspaceThreadId> parent;
  if (source) {
    auto found = co_await thread(*source);
    if (!found) co_return Failure(found.error());
    if (!*found) co_return failure(Error("thread " + source->text() + " not found"));
    workspace_id = (*found)->workspace_id;
    host = (*found)->host_binding;
    parent = (*found)->id;
  } else {
    auto ensuring = ensure_workspace_for_cwd(preview->workspace);
    auto ensured = co_await std::move(ensuring);
    if (!ensured) co_return Failure(ensured.error());
    workspace_id = ensured->id;
    host = default_route_binding_and_workspace(route).host;
  }
  auto op = create_preview_thread_for_route(route, std::move(workspace_id), std::move(host), std::move(parent),
                                            std::move(slug));
  auto created = co_await std::move(op);
  co_return created;
}

}  // namespace common::workspace::manager
