#include "server/chat/socket.hpp"

#include "common/channels/manager.hpp"
#include "common/channels/overload.hpp"
#include "common/channels/transport_websocket.hpp"
#include "common/logging.hpp"
#include "common/random.hpp"
#include "common/task_group.hpp"
#include "common/unicode.hpp"
#include "common/workspace/manager/manager.hpp"
#include "server/api_types.hpp"
#include "server/chat/connection.hpp"
#include "server/chat/delivery.hpp"
#include "server/chat/event.hpp"
#include "server/chat/intake.hpp"
#include "server/chat/outbox.hpp"
#include "server/chat/selection.hpp"
#include "server/streams/state_socket.hpp"
#include "server/web_server/auth.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <variant>

namespace server::web_server::ws_chat {

namespace asio = boost::asio;
namespace tw = common::channels::transport_websocket;
using api_types::ChatEvent;
using common::channels::Overload;
using outbox::push_event;
using outbox::Shared;

namespace {

auto chat_socket_logger() { return common::logging::get("server::web_server::ws_chat"); }

bool chat_id_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

asio::awaitable<std::optional<std::string>> route_host_agent(const AppState& state, const RouteKey& route) {
  std::optional<std::string> host;
  if (!state.threads) co_return host;
  auto runtime = co_await state.threads->active_runtime_for_route(route);
  if (!runtime) {
    chat_socket_logger()->warn(common::logging::with_fields("failed to resolve bound chat agent",
                                                            {common::logging::display("error", runtime.error().what()),
                                                             common::logging::display("route", route.display_key())}));
  } else if (*runtime) {
    host = (*runtime)->state().host_binding.agent_id;
  }
  co_return host;
}

asio::awaitable<void> dispatch_frame(ChatConnection& connection, Shared& shared, const ChatSocketClient& client,
                                     std::string_view text) {
  auto parsed = input::parse_web_chat_input(connection.route, client.user_name, text);
  if (!parsed) co_return;
  const AppState& state = *connection.state;
  if (auto* message = std::get_if<input::frame::Message>(&*parsed)) {
    co_await handle_message(connection, std::move(*message));
  } else if (auto* cancel = std::get_if<input::frame::Cancel>(&*parsed)) {
    co_await abort_direct_resume_task(state, connection.route, connection.resume);
    enqueue_channel_input(state, std::move(cancel->input));
  } else if (auto* mode = std::get_if<input::frame::SetMode>(&*parsed)) {
    apply_web_session_mode(SystemTexts(state, connection.route), mode->mode_id);
  } else if (auto* option = std::get_if<input::frame::SetConfigOption>(&*parsed)) {
    send_web_system_text(
        state, connection.route,
        fmt::format("Session config `{}` is no longer a route-level setting; requested value `{}` was ignored.",
                    option->config_id, option->value));
  } else if (auto* answer = std::get_if<input::frame::PermissionResponse>(&*parsed)) {
    auto answered =
        co_await bound::respond_to_web_permission(state, connection.route, answer->request_id, answer->response);
    if (!answered) {
      const std::string reason = answered.error().what();
      chat_socket_logger()->warn(common::logging::with_fields(
          "web permission response ignored",
          {common::logging::display("request_id", answer->request_id), common::logging::display("error", reason)}));
      push_event(shared, event::permission_response_error_event(answer->request_id, reason));
    }
  } else if (auto* resume = std::get_if<input::frame::ResumeSession>(&*parsed)) {
    co_await handle_resume_session(connection, std::move(*resume));
  }
}

// Closing, in order: the connection's tasks, its registration, then the
// route forgotten or its host stopped when nobody listens any more.
asio::awaitable<void> close_connection(ChatConnection& connection, Shared& shared) {
  connection.resume.reset();
  co_await outbox::stop(shared);
  const AppState& state = *connection.state;
  const RouteKey route = connection.route;
  co_await state.web_channels->unregister_connection(route, connection.id);
  bool kept = co_await state.web_channels->route_has_session(route);
  if (!kept) kept = co_await state.web_channels->route_is_active(route);
  if (!kept) {
    auto detached = co_await state.threads->detach_route(route);
    (void)detached;
    co_await state.web_channels->forget_route(route);
    co_return;
  }
  co_await shutdown_host_for_departed_client(state, route);
  co_await watch_departed_route(connection.state, route);
}

}  // namespace

std::optional<ReplaySink> web_replay_request(bool replay, ReplaySink sink) {
  if (!replay) return std::nullopt;
  return sink;
}

common::Result<WsChatQuery> read_ws_chat_query(const std::optional<std::string>& query) {
  WsChatQuery out;
  if (!query) return out;
  std::string_view rest(*query);
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string_view part = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    const auto eq = part.find('=');
    const std::string key = auth::form_decode(part.substr(0, eq));
    std::optional<std::string>* slot = key == "channel" ? &out.channel : key == "chat_id" ? &out.chat_id : nullptr;
    if (!slot) continue;
    if (*slot)
      return common::failure(common::Error("Failed to deserialize query string: duplicate field `" + key + "`"));
    *slot = eq == std::string_view::npos ? std::string() : auth::form_decode(part.substr(eq + 1));
  }
  return out;
}

const ChatSocketClient* ChatSocketClient::from_query(const std::optional<std::string>& channel) {
  static const ChatSocketClient kWeb{"web", "web-user"}, kTui{"tui", "tui-user"};
  const std::string_view name = channel ? common::unicode::trim(*channel) : std::string_view();
  if (name.empty() || name == "web") return &kWeb;
  if (name == "tui") return &kTui;
  return nullptr;
}

std::optional<std::string> sanitize_chat_id(const std::optional<std::string>& chat_id) {
  if (!chat_id) return std::nullopt;
  const std::string_view trimmed = common::unicode::trim(*chat_id);
  if (trimmed.empty() || trimmed.size() > 128) return std::nullopt;
  for (char c : trimmed)
    if (!chat_id_byte(c)) return std::nullopt;
  return std::string(trimmed);
}

RouteKey initial_route(const std::string& channel_name, const std::optional<std::string>& chat_id) {
  return RouteKey::make(channel_name, chat_id ? *chat_id : common::random::uuid_v4());
}

namespace {

// The host's turn or one of its subagents is still working: their processes
// must not be stopped under them.
bool at_work(const common::workspace::threads::runtime::TurnState& state) {
  if (state.running) return true;
  return std::any_of(state.thread.agents.begin(), state.thread.agents.end(), [](const auto& entry) {
    return entry.second.status == common::workspace::threads::store::model::ThreadAgentStatus::Running;
  });
}

}  // namespace

asio::awaitable<void> shutdown_host_for_departed_client(const AppState& state, RouteKey route) {
  if (!state.threads) co_return;
  // A turn still running may end after the last client has gone: the
  // checks are made again once it has.
  for (bool waited = false;; waited = true) {
    const bool listening = co_await state.web_channels->route_has_connections(route);
    if (listening) co_return;
    auto runtime = co_await state.threads->active_runtime_for_route(route);
    if (!runtime || !*runtime) co_return;
    auto turns = (*runtime)->subscribe();
    if (at_work(turns.get())) {
      if (waited) co_return;
      for (;;) {
        auto next = co_await turns.changed();
        if (!next || !at_work(*next)) break;
      }
      continue;
    }
    const auto thread_id = (*runtime)->state().thread_id;
    auto attached = co_await state.threads->attached_routes_for_thread(thread_id);
    if (!attached) co_return;
    for (const auto& other : *attached) {
      if (other == route) continue;
      const bool connected = co_await state.web_channels->route_has_connections(other);
      if (route_still_listening(other, connected)) co_return;
    }
    auto live = co_await state.threads->runtimes().get(thread_id);
    if (live) co_await live->shutdown_host();
    co_return;
  }
}

namespace {

asio::awaitable<void> recheck_after_turns(
    WeakAppState weak, RouteKey route,
    common::sync::WatchReceiver<common::workspace::threads::runtime::TurnState> turns) {
  co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
  auto now = turns.get();
  // A turn that ran between the check and this watch counts too.
  bool ended = !now.running && now.agent;
  bool ran = now.running;
  std::uint64_t activity = now.activity_count;
  for (;;) {
    if (ended) {
      ended = false;
      auto state = weak.lock();
      if (!state) co_return;
      try {
        if (co_await state->web_channels->route_has_connections(route)) co_return;
        co_await shutdown_host_for_departed_client(*state, route);
      } catch (const common::Error& e) {
        chat_socket_logger()->debug("ws_chat departed route watch ended: {}", e.what());
        co_return;
      }
    }
    auto next = co_await turns.changed();
    if (!next) co_return;
    // A host that came back for a turn is left alone until the turn has
    // ended; a turn may also have begun and ended between two looks.
    const bool moved = next->activity_count != activity;
    activity = next->activity_count;
    if (next->running) {
      ran = true;
      continue;
    }
    ended = next->agent && (ran || moved);
    if (ended) ran = false;
  }
}

}  // namespace

asio::awaitable<void> watch_departed_route(SharedAppState state, RouteKey route) {
  if (!state->threads) co_return;
  if (co_await state->web_channels->route_has_connections(route)) co_return;
  auto runtime = co_await state->threads->active_runtime_for_route(route);
  if (!runtime || !*runtime) co_return;
  // The threads' own group: the watch must not hold up the server's stop,
  // and ends with the runtimes.
  state->threads->tasks().spawn(recheck_after_turns(state, std::move(route), (*runtime)->subscribe()));
}

namespace {

// The socket's first frame, its "config"; false when the settings could not
// be read or the client has gone. A coroutine of its own, so that the
// settings it reads are not held for the socket's whole life.
asio::awaitable<bool> send_config(http::WebSocket& socket, const AppState& state, const ChatSocketClient& client,
                                  const RouteKey& route) {
  auto settings = co_await read_config_and_prefs_snapshot();
  if (!settings) co_return false;
  auto host = co_await route_host_agent(state, route);
  api_types::chat_event::Config config;
  config.channel_id = client.channel_name + ":" + route.chat_id;
  config.agents = api_types::agent_infos_for_ids(agent_ids_with_bound_host(settings->first.enabled_agents, host));
  config.default_agent = common::agent_state::resolve_default_agent(settings->second, settings->first);
  const bool sent = co_await send_event(socket, ChatEvent(std::move(config)));
  co_return sent;
}

}  // namespace

namespace {

// Registers the connection and greets the client; false, registered no
// more, when the greeting did not go. A coroutine of its own, so that the
// socket's own frame, held for its whole life, holds none of this.
asio::awaitable<bool> open_connection(http::WebSocket& socket, const ChatConnection& connection,
                                      const ChatSocketClient& client) {
  const AppState& state = *connection.state;
  co_await state.web_channels->register_connection(connection.route, connection.id, connection.outputs);
  const bool greeted = co_await send_config(socket, state, client, connection.route);
  if (!greeted) co_await state.web_channels->unregister_connection(connection.route, connection.id);
  co_return greeted;
}

}  // namespace

asio::awaitable<void> handle_chat_socket(http::WebSocket& socket, SharedAppState state, const ChatSocketClient& client,
                                         std::optional<std::string> chat_id) {
  auto channel = common::sync::channel<tw::SharedOutput>();
  auto shared = std::make_shared<Shared>(socket, "ws_chat connection");
  shared->route = initial_route(client.channel_name, chat_id);
  ChatConnection connection{std::move(state), socket.executor(),        common::random::uuid_v4(),
                            shared->route,    std::move(channel.first), shared,
                            std::nullopt};
  chat_id.reset();
  const bool opened = co_await open_connection(socket, connection, client);
  if (!opened) co_return;

  // While nothing flows, the read below is the socket's one coroutine: the
  // outputs are taken when they come, and the writer runs only while
  // frames wait.
  outbox::relay_outputs(shared, std::move(channel.second));
  for (;;) {
    auto frame = co_await socket.read();
    if (!frame) break;
    if (!frame->text) continue;
    try {
      co_await dispatch_frame(connection, *shared, client, frame->data);
    } catch (const common::Error& e) {
      // The browser-chat owner is gone: the service is stopping.
      chat_socket_logger()->debug("ws_chat frame not handled: {}", e.what());
      break;
    }
  }
  try {
    co_await close_connection(connection, *shared);
  } catch (const common::Error& e) {
    chat_socket_logger()->debug("ws_chat clean-up cut short: {}", e.what());
  }
}

namespace {

http::Reply chat_upgrade(const SharedAppState& state, const http::Request& request) {
  auto query = read_ws_chat_query(request.query);
  if (!query) return http::text(http::Status::bad_request, query.error().what());
  // Not an upgrade: the server's own refusal comes first.
  const bool upgrade = boost::beast::websocket::is_upgrade(request.message);
  if (upgrade && !streams::allowed_ws_origin(*state, request.headers())) return http::empty(http::Status::forbidden);
  const ChatSocketClient* client = ChatSocketClient::from_query(query->channel);
  if (upgrade && !client) return http::empty(http::Status::bad_request);
  if (!client) client = ChatSocketClient::from_query(std::nullopt);
  // Not a coroutine: the session's arguments are copied into its frame. The
  // session is held for the socket's whole life, and so is its frame: the
  // client is one of the two kept for all sockets, not a copy in each.
  return http::Upgrade{[state, client, chat_id = sanitize_chat_id(query->chat_id)](http::WebSocket& socket) {
    return handle_chat_socket(socket, state, *client, chat_id);
  }};
}

}  // namespace

http::Handler ws_chat_handler(SharedAppState state) {
  return [state = std::move(state)](http::Request& request) { return http::ready(chat_upgrade(state, request)); };
}

}  // namespace server::web_server::ws_chat
