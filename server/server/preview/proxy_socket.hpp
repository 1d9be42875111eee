#pragma once

// The development-server proxy's WebSocket side for owners: the hand-over of
// a browser's upgrade to the development server, and the bridge that then
// passes the frames both ways until either side ends.

#include "server/http/relay.hpp"
#include "server/http/request.hpp"
#include "server/web_server/auth.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <string>

namespace server::preview::server_proxy {

// What the browser may leave unsent, as its WebSocket allowed before: past
// it the bridge ends.
inline constexpr std::chrono::seconds kSocketIdleTime{300};
// For the other side's answer once one side has closed, and for a stop's
// close: the WebSocket's own handshake time.
inline constexpr std::chrono::seconds kSocketCloseTime{30};

boost::asio::awaitable<http::Reply> proxy_owner_websocket(std::uint16_t port, http::Request& request,
                                                          const web_server::auth::AuthState& auth);

// The development server's side after its 101: the socket, and the bytes
// that came with the answer's head (its first frames, if it wrote any).
struct UpstreamSocket {
  boost::asio::ip::tcp::socket socket;
  std::string early;
};

// Passes frames both ways until both sides have closed or either ends;
// drops both connections then.
boost::asio::awaitable<void> bridge_websockets(http::relay::RelaySocket& browser, UpstreamSocket& upstream);

}  // namespace server::preview::server_proxy
