#pragma once

// The chat beside an owner's preview: "/hm/preview/u/{slug}/chat", a chat
// socket bound to the preview's own conversation route. It takes messages,
// cancels and permission answers (nothing else), sends the route's outputs
// as chat events under the chat socket's bound on what may wait, and a
// "preview_refresh" event whenever the agent refreshes this preview.

#include "common/result.hpp"
#include "common/routing.hpp"
#include "server/http/request.hpp"
#include "server/http/websocket.hpp"
#include "server/web_server/app_state.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace server::preview::chat {

inline constexpr std::string_view kSender = "preview-owner";

// The preview's route, or the http::Refusal that turns the socket down
// (origin, owner, preview).
common::Result<common::routing::RouteKey> resolve_owner_chat_route(const http::Request& request, std::string_view slug,
                                                                   std::uint16_t port,
                                                                   const std::vector<std::string>& public_urls);

http::Handler owner_preview_chat_handler(web_server::SharedAppState state);

boost::asio::awaitable<void> handle_owner_chat_socket(http::WebSocket& socket, web_server::SharedAppState state,
                                                      common::routing::RouteKey route, std::string slug);

// Whether a user message must wait for the route's agent session before its
// viewers see it.
boost::asio::awaitable<bool> preview_user_message_waits_for_session(const web_server::AppState& state,
                                                                    common::routing::RouteKey route);

}  // namespace server::preview::chat
