/*
 * Builds the list of live threads by joining the thread log, the route attachments and the runtime
 * registry. The three are awaited one after another, so they are not a single snapshot, and the
 * loop has to cope with a runtime whose record is absent or closed.
 */
#include "common/logging.hpp"
#include "common/workspace/manager/manager.hpp"

#include <algorithm>
#include <map>

namespace common::workspace::manager {

namespace asio = boost::asio;
using threads::attachment::RouteAttachmentVisibility;

asio::awaitable<Result<std::vector<WorkspaceThreadRuntimeEntry>>> WorkspaceThreadManager::runtime_entries() const {
  auto threads = co_await shared_threads();
  if (!threads) co_return Failure(threads.error());
  auto attachments = co_await attachment_projection();
  if (!attachments) co_return Failure(attachments.error());
  std::map<WorkspaceThreadId, std::vector<RouteAttachment>> by_thread;
  for (auto& attachment : attachments->all()) by_thread[attachment.thread_id].push_back(std::move(attachment));

  auto live = co_await registry_.entries();
  std::vector<WorkspaceThreadRuntimeEntry> entries;
  for (const auto& [id, runtime] : live) {
    // Points into the projection that `threads` keeps alive, so it must not outlive that pointer.
    const WorkspaceThread* thread = (*threads)->get(id);
    if (!thread || thread->closed) continue;
    auto state = runtime->state();
    // A runtime with no error, no initialize response and nothing running has nothing to show.
    if (!state.last_error && !state.initialize_response && !state.running) continue;
    std::vector<RouteAttachment> routes = by_thread[id];
    // Sorted before the filter, so both the visible list and the fallback follow display order.
    // With A hidden and B visible, attached_routes is {B} and route is B; with both hidden the
    // list is empty and route is A.
    std::ranges::stable_sort(routes, routing::display_order_less, &RouteAttachment::route);
    WorkspaceThreadRuntimeEntry entry{{},           std::move(state),         thread->created_at, thread->updated_at,
                                      std::nullopt, thread->first_user_prompt};
    for (const auto& a : routes)
      if (a.visibility == RouteAttachmentVisibility::Visible) entry.attached_routes.push_back(a.route);
    if (!entry.attached_routes.empty()) entry.route = entry.attached_routes.front();
    else if (!routes.empty()) entry.route = routes.front().route;
    entries.push_back(std::move(entry));
  }
  // updated_at is a string, so newest first holds only while timestamps sort as text in time
  // order. Ties keep the registry's order.
  std::ranges::stable_sort(entries, std::greater<>(), &WorkspaceThreadRuntimeEntry::updated_at);
  co_return entries;
}

asio::awaitable<WorkspaceThreadListing> WorkspaceThreadManager::list() const {
  auto entries = co_await runtime_entries();
  if (entries) co_return WorkspaceThreadListing{std::move(*entries), std::nullopt};
  const std::string error = entries.error().what();
  logging::get("common::workspace::manager")
      ->warn(logging::with_fields("failed to list workspace thread runtimes", {logging::display("error", error)}));
  co_return WorkspaceThreadListing{{}, error};
}

}  // namespace common::workspace::manager
