/*
 * Runs the owner's chat socket for one preview, from the upgrade request to the clean-up. The
 * handler checks the request and makes sure the conversation exists while a plain HTTP refusal is
 * still possible, then hands the socket to a session. The session registers a connection on the
 * preview's route, relays outputs and refresh notices through one shared outbox, and reads frames
 * one at a time. When reading ends, the outbox is stopped before the connection is unregistered.
 */
#include "server/preview/chat.hpp"

#include "common/logging.hpp"
#include "common/previews.hpp"
#include "common/random.hpp"
#include "common/task_group.hpp"
#include "common/workspace/manager/bindings.hpp"
#include "common/workspace/manager/manager.hpp"
#include "server/chat/delivery.hpp"
#include "server/chat/event.hpp"
#include "server/chat/outbox.hpp"
#include "server/chat/selection.hpp"
#include "server/http/refusal.hpp"
#include "server/preview/access.hpp"
#include "server/web_server/auth.hpp"

#include <boost/beast/websocket/rfc6455.hpp>

#include <chrono>

namespace server::preview::chat {

namespace asio = boost::asio;
namespace tw = common::channels::transport_websocket;
namespace ws_chat = web_server::ws_chat;
using common::routing::RouteKey;

namespace {

constexpr std::string_view kOriginRefused = "Preview chat origin is not allowed.";
constexpr std::string_view kOwnerRequired = "Preview owner access is required.";
constexpr std::string_view kConversationUnavailable =
    "Preview conversation is unavailable. Recreate this Preview from the current task.";

auto preview_chat_logger() { return common::logging::get("server::preview::chat"); }

// Refresh notices of the agent's preview tool, for this slug only.
asio::awaitable<void> relay_refreshes(std::shared_ptr<ws_chat::outbox::Shared> shared,
                                      common::sync::BroadcastReceiver<std::string> refreshes, std::string slug) {
  // Only a closed channel ends the loop. Any other result that is not this slug's notice is passed
  // over, and the next one is awaited.
  for (;;) {
    auto next = co_await refreshes.recv();
    if (std::holds_alternative<common::sync::Closed>(next)) co_return;
    if (const auto* refreshed = std::get_if<std::string>(&next); refreshed && *refreshed == slug)
      ws_chat::outbox::push_event(*shared, api_types::ChatEvent(api_types::chat_event::PreviewRefresh{}));
  }
}

// Handles one text frame. Messages and cancels go into the channel's input queue, while permission
// answers are resolved directly and can report failure to this socket.
asio::awaitable<void> dispatch_frame(const web_server::AppState& state, ws_chat::outbox::Shared& shared,
                                     const RouteKey& route, std::string_view text) {
  namespace bound = ws_chat::bound;
  // Text that does not parse as bound chat input is dropped without an answer, and the socket
  // stays open.
  auto parsed = bound::parse_bound_chat_input(route, std::string(kSender), text);
  if (!parsed) co_return;
  if (auto* message = std::get_if<bound::bound_input::Message>(&*parsed)) {
    co_await ws_chat::remember_web_route_agent(state, route, std::nullopt);
    // Decided before the message is recorded, because the record carries the answer.
    const bool waits = co_await preview_user_message_waits_for_session(state, route);
    co_await ws_chat::remember_web_user_message(state, route, message->input, waits);
    // Must stay last: the input is moved from here, and the record above still needs it.
    ws_chat::enqueue_channel_input(state, std::move(message->input));
  } else if (auto* cancel = std::get_if<bound::bound_input::Cancel>(&*parsed)) {
    ws_chat::enqueue_channel_input(state, std::move(cancel->input));
  } else if (auto* answer = std::get_if<bound::bound_input::PermissionResponse>(&*parsed)) {
    auto answered = co_await bound::respond_to_web_permission(state, route, answer->request_id, answer->response);
    if (!answered) {
      const std::string reason = answered.error().what();
      preview_chat_logger()->warn(common::logging::with_fields(
          "Preview permission response ignored",
          {common::logging::display("request_id", answer->request_id), common::logging::display("error", reason)}));
      // The failure goes to this connection's outbox with the request id, so the page can tell
      // which question was not answered. The session goes on.
      ws_chat::outbox::push_event(shared, ws_chat::event::permission_response_error_event(answer->request_id, reason));
    }
  }
}

// The state is taken by value, so the coroutine frame keeps its own handle across the awaits; the
// request is a reference and must outlive them.
asio::awaitable<http::Reply> admit(web_server::SharedAppState state, http::Request& request) {
  // Not an upgrade: the server's own refusal, before any check here.
  if (!boost::beast::websocket::is_upgrade(request.message)) co_return http::Upgrade{};
  const std::string slug(request.param("slug"));
  std::vector<std::string> urls;
  if (state->tunnels) urls = state->tunnels->public_urls();
  auto resolved = resolve_owner_chat_route(request, slug, state->port, urls);
  if (!resolved) co_return http::response_of(resolved.error());
  // Done before the upgrade, because afterwards a missing conversation could no longer be answered
  // with a 409.
  auto ensured = co_await state->threads->ensure_preview_web_thread(slug, std::nullopt);
  if (!ensured) {
    preview_chat_logger()->debug("preview conversation unavailable: {}", ensured.error().what());
    co_return http::Refusal(http::Status::conflict, std::string(kConversationUnavailable)).response();
  }
  // Not a coroutine: the session's arguments are copied into its frame.
  http::Upgrade upgrade{[state, route = *resolved, slug](http::WebSocket& socket) {
    return handle_owner_chat_socket(socket, state, route, slug);
  }};
  co_return upgrade;
}

}  // namespace

// The checks go from 403 for the origin to 401 for the owner to 404 for the preview. A caller who
// is not the owner gets the same 401 for an existing and an unknown slug.
common::Result<RouteKey> resolve_owner_chat_route(const http::Request& request, std::string_view slug,
                                                  std::uint16_t port, const std::vector<std::string>& public_urls) {
  if (!web_server::auth::headers_have_allowed_dashboard_origin(request.headers(), port, public_urls))
    return http::refuse(http::Status::forbidden, std::string(kOriginRefused));
  if (!access::owner_access_allowed(request))
    return http::refuse(http::Status::unauthorized, std::string(kOwnerRequired));
  if (!common::previews::lookup_owner(slug))
    return http::refuse(http::Status::not_found, std::string(access::kNotFoundText));
  return common::workspace::manager::preview_web_route_for_slug(slug);
}

http::Handler owner_preview_chat_handler(web_server::SharedAppState state) {
  return [state = std::move(state)](http::Request& request) { return admit(state, request); };
}

// The route, slug and state are held by value for the whole session; the socket is a reference and
// must stay alive until this returns.
asio::awaitable<void> handle_owner_chat_socket(http::WebSocket& socket, web_server::SharedAppState state,
                                               RouteKey route, std::string slug) {
  // A new id for each socket lets two tabs on the same route be registered side by side, and each
  // removes just its own connection.
  const std::string connection_id = common::random::uuid_v4();
  auto [outputs_tx, outputs_rx] = common::sync::channel<tw::SharedOutput>();
  co_await state->web_channels->register_connection(route, connection_id, outputs_tx);
  auto shared = std::make_shared<ws_chat::outbox::Shared>(socket, "preview chat connection");
  shared->route = route;

  ws_chat::outbox::relay_outputs(shared, std::move(outputs_rx));
  // Without a source of preview events the chat works as usual but sends no refresh events. The
  // subscription is taken here, not when the relay first runs.
  if (state->preview_events)
    ws_chat::outbox::spawn(*shared, relay_refreshes(shared, state->preview_events->subscribe(), slug));
  for (;;) {
    // A failed read, such as after the browser closes, ends the session; frames that are not text
    // are ignored. The next frame is read only after the current one is handled, so messages keep
    // their order.
    auto frame = co_await socket.read();
    if (!frame) break;
    if (!frame->text) continue;
    try {
      co_await dispatch_frame(*state, *shared, route, frame->data);
    } catch (const common::Error& e) {
      // The browser-chat owner is gone: the service is stopping.
      preview_chat_logger()->debug("preview chat frame not handled: {}", e.what());
      // A catch block may not contain co_await, so this only leaves the loop and the awaited
      // clean-up follows it.
      break;
    }
  }
  co_await ws_chat::outbox::stop(*shared);
  // An error here is logged and goes no further, so the session still ends normally.
  try {
    co_await state->web_channels->unregister_connection(route, connection_id);
  } catch (const common::Error& e) {
    preview_chat_logger()->debug("preview chat clean-up cut short: {}", e.what());
  }
}

// False when the route has no recorded session, or when its active runtime already runs the
// recorded one. With "s1" recorded, the answer is true if there is no runtime, if the runtime has
// no session id yet, or if it runs "s2".
asio::awaitable<bool> preview_user_message_waits_for_session(const web_server::AppState& state, RouteKey route) {
  auto recorded = co_await state.web_channels->route_session_id(route);
  if (!recorded) co_return false;
  auto runtime = co_await state.threads->active_runtime_for_route(route);
  if (!runtime || !*runtime) co_return true;
  const auto current = (*runtime)->state().session_id;
  if (!current) co_return true;
  co_return *current != *recorded;
}

}  // namespace server::preview::chat
