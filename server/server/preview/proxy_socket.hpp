#pragma once

// The development-server proxy's WebSocket side for owners: the hand-over of
// a browser's upgrade to the development server, and the bridge that then
// carries messages both ways until either side ends.

#include "server/http/relay.hpp"
#include "server/http/request.hpp"
#include "server/web_server/auth.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <cstddef>
#include <cstdint>

namespace server::preview::server_proxy {

// What one message from the development server may hold, as on the
// browser's side of the socket.
inline constexpr std::size_t kMaxSocketMessageBytes = 16 * 1024 * 1024;
// Control frames waiting to be passed on; more are dropped (a peer that
// floods pings gets no more of them through).
inline constexpr std::size_t kMaxWaitingControls = 16;

// On the bare socket: every operation on it is awaited by the bridge, and
// Beast's timed stream between them cost a layer of its own per read and
// write (the connect is timed apart, the handshake and close by the
// WebSocket's own limits).
using UpstreamSocket = boost::beast::websocket::stream<boost::asio::ip::tcp::socket>;

boost::asio::awaitable<http::Reply> proxy_owner_websocket(std::uint16_t port, http::Request& request,
                                                          const web_server::auth::AuthState& auth);

// Runs until either side ends; drops both connections then.
boost::asio::awaitable<void> bridge_websockets(http::relay::RelaySocket& browser, UpstreamSocket& upstream);

}  // namespace server::preview::server_proxy
