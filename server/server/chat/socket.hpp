#pragma once

// The chat socket "/hm/ws/chat": a browser or terminal client bound to one
// conversation route of the "web" or "tui" channel. It registers with the
// browser-chat channel, sends one "config" frame, then reads frames one at
// a time while a writer sends the route's outputs as chat events. A client
// that stops reading is dropped once kMaxWaitingOutputs wait for it, so the
// channel never waits on a socket. A replay of an agent's session goes at
// the client's pace instead, kReplayWindow of it waiting at a time; a
// client that takes none of it for kReplayStallLimit is dropped.

#include "common/result.hpp"
#include "common/routing.hpp"
#include "server/chat/outbox.hpp"
#include "server/http/request.hpp"
#include "server/http/websocket.hpp"
#include "server/web_server/app_state.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace server::web_server::ws_chat {

struct WsChatQuery {
  std::optional<std::string> channel;
  std::optional<std::string> chat_id;
};
// Other keys are ignored; a key read here given twice makes it unreadable.
common::Result<WsChatQuery> read_ws_chat_query(const std::optional<std::string>& query);

struct ChatSocketClient {
  std::string channel_name;
  std::string user_name;

  // One of the two clients kept for all sockets; none for another channel.
  static const ChatSocketClient* from_query(const std::optional<std::string>& channel);
  bool operator==(const ChatSocketClient&) const = default;
};

// Trimmed, 1 to 128 bytes of ASCII letters, digits, "-" and "_"; else none.
std::optional<std::string> sanitize_chat_id(const std::optional<std::string>& chat_id);
// A fresh UUID is the chat id when none is given.
common::routing::RouteKey initial_route(const std::string& channel_name, const std::optional<std::string>& chat_id);

http::Handler ws_chat_handler(SharedAppState state);

// `client` must outlive the socket: one of the two kept for all sockets.
boost::asio::awaitable<void> handle_chat_socket(http::WebSocket& socket, SharedAppState state,
                                                const ChatSocketClient& client, std::optional<std::string> chat_id);

// Stops the thread's host agent once nobody listens to any of its routes.
boost::asio::awaitable<void> shutdown_host_for_departed_client(const AppState& state, common::routing::RouteKey route);
// After the last client of `route` left: each later turn of its thread that
// ends while nobody listens makes the check above again, so that a message
// still queued when the client went cannot leave the agent running. The
// watch ends once a client listens again or the runtime is gone.
boost::asio::awaitable<void> watch_departed_route(SharedAppState state, common::routing::RouteKey route);

}  // namespace server::web_server::ws_chat
