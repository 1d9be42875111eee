#pragma once

// The chat channel plug-ins: their supervision status, the sync with the
// settings, and stop, start and restart of one instance.

#include "server/http/request.hpp"
#include "server/web_server/app_state.hpp"
#include "server/web_server/routes.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>

namespace server::resources::channels {

boost::asio::awaitable<http::Reply> list_channels_handler(const web_server::AppState& state);
boost::asio::awaitable<http::Reply> sync_channels_handler(const web_server::AppState& state);
boost::asio::awaitable<http::Reply> stop_channel_handler(const web_server::AppState& state, http::Request& request);
boost::asio::awaitable<http::Reply> start_channel_handler(const web_server::AppState& state, http::Request& request);
boost::asio::awaitable<http::Reply> restart_channel_handler(const web_server::AppState& state, http::Request& request);

// The handler of a channel route, nothing for any other route.
std::optional<http::Handler> handler_for(const web_server::MountedRoute& route,
                                         const web_server::SharedAppState& state);

}  // namespace server::resources::channels
