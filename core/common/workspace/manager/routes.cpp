/*
 * Reads and writes the log that says which thread a route is attached to. Exceptions from the
 * attachment store are turned into Result failures here, so the manager's other methods test
 * results instead of catching. Successful writes call notify_change, and failed ones return before
 * it. Attaching a route to its thread goes through append_attachment, while detaching uses a store
 * call of its own.
 */
#include "common/workspace/manager/manager.hpp"

namespace common::workspace::manager {

namespace asio = boost::asio;
using threads::attachment::RouteAttachmentEvent;
using threads::attachment::RouteAttachmentVisibility;

// An optional holds the projection because it can only be filled inside the try block, and the
// return follows after it. Exceptions of types other than Error pass through.
asio::awaitable<Result<RouteAttachmentProjection>> WorkspaceThreadManager::attachment_projection() const {
  std::optional<Failure> failed;
  std::optional<RouteAttachmentProjection> projection;
  try {
    auto op = attachments_.load_projection();
    projection.emplace(co_await std::move(op));
  } catch (const Error&) {
    failed.emplace(Failure::current());
  }
  if (failed) co_return std::move(*failed);
  co_return std::move(*projection);
}

// An empty optional in a successful result means that the route has no attachment; callers must
// test both layers.
asio::awaitable<Result<std::optional<RouteAttachment>>> WorkspaceThreadManager::current_attachment(
    const RouteKey& route) const {
  std::optional<Failure> failed;
  std::optional<RouteAttachment> found;
  try {
    auto op = attachments_.get(route);
    found = co_await std::move(op);
  } catch (const Error&) {
    failed.emplace(Failure::current());
  }
  if (failed) co_return std::move(*failed);
  co_return found;
}

// Hidden attachments are left out: if routes A and B point at the thread and B is hidden, only A
// is returned. The projection is this call's own, so its routes can be moved out.
asio::awaitable<Result<std::vector<RouteKey>>> WorkspaceThreadManager::attached_routes_for_thread(
    const WorkspaceThreadId& id) const {
  auto projection = co_await attachment_projection();
  if (!projection) co_return Failure(projection.error());
  std::vector<RouteKey> routes;
  for (auto& attachment : projection->all())
    if (attachment.thread_id == id && attachment.visibility == RouteAttachmentVisibility::Visible)
      routes.push_back(std::move(attachment.route));
  co_return routes;
}

asio::awaitable<Result<void>> WorkspaceThreadManager::append_attachment(RouteAttachmentEvent event,
                                                                        std::string_view context) {
  std::optional<Failure> failed;
  try {
    auto op = attachments_.append(std::move(event));
    co_await std::move(op);
  } catch (const Error&) {
    // The cause must be taken inside the handler, as std::current_exception() is null once it has
    // ended. The context becomes the message and the original error stays attached.
    failed.emplace(Error(std::string(context), std::current_exception()));
  }
  if (failed) co_return std::move(*failed);
  // Comes after the append, so a listener that reads the log in response finds the new event.
  notify_change();
  co_return Result<void>::success();
}

asio::awaitable<Result<void>> WorkspaceThreadManager::attach_route(RouteKey route, WorkspaceId workspace_id,
                                                                   WorkspaceThreadId thread_id) {
  auto op =
      append_attachment(RouteAttachmentEvent::attached(std::move(route), std::move(workspace_id), std::move(thread_id)),
                        "append route attachment");
  auto appended = co_await std::move(op);
  co_return appended;
}

// A route that was never attached (a chat socket that saw no turn) writes
// nothing; listeners hear of every detach as before.
asio::awaitable<Result<void>> WorkspaceThreadManager::detach_route(const RouteKey& route) {
  // A failure returns before notify_change, so listeners hear only of detaches that the store
  // accepted.
  std::optional<Failure> failed;
  try {
    auto op = attachments_.detach_attached(route);
    co_await std::move(op);
  } catch (const Error&) {
    failed.emplace(Error("append route detach", std::current_exception()));
  }
  if (failed) co_return std::move(*failed);
  notify_change();
  co_return Result<void>::success();
}

// Makes sure that a starting host finds its route attached to the given thread.
asio::awaitable<Result<void>> WorkspaceThreadManager::reset_thread_attachments_for_host_start(
    const RouteKey& route, const WorkspaceThreadId& id) {
  auto current = co_await current_attachment(route);
  if (!current) co_return Failure(current.error());
  // Nothing is written if the route already points at this thread, or if it is hidden, whichever
  // thread it names; a new attach event would otherwise replace the hidden entry. A route with no
  // attachment, or a visible one to another thread, goes on to be attached.
  if (*current && ((*current)->visibility == RouteAttachmentVisibility::Hidden || (*current)->thread_id == id))
    co_return Result<void>::success();
  auto found = co_await thread(id);
  if (!found) co_return Failure(found.error());
  if (!*found) co_return failure(Error("thread " + id.text() + " not found"));
  auto op = append_attachment(RouteAttachmentEvent::attached(route, (*found)->workspace_id, (*found)->id),
                              "append route attach for host start");
  auto appended = co_await std::move(op);
  co_return appended;
}

// The route is derived from the thread's id, so the same thread gets the same web route on every
// call. The thread must be recorded already, and the attachment is written before the runtime is
// requested.
asio::awaitable<Result<std::shared_ptr<ThreadRuntime>>> WorkspaceThreadManager::attach_web_route_to_thread(
    const WorkspaceThreadId& id) {
  auto found = co_await thread(id);
  if (!found) co_return Failure(found.error());
  if (!*found) co_return failure(Error("thread " + id.text() + " not found"));
  WorkspaceThread record = std::move(**found);
  auto attaching = attach_route(web_route_for_thread(record.id), record.workspace_id, record.id);
  auto attached = co_await std::move(attaching);
  if (!attached) co_return Failure(attached.error());
  auto op = runtime_from_thread(std::move(record));
  auto runtime = co_await std::move(op);
  co_return runtime;
}

}  // namespace common::workspace::manager
