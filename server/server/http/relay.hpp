#pragma once

// What a relay to another server needs of the HTTP core beyond an ordinary
// socket route: an accepted WebSocket's connection itself, so that its frames
// can be passed on as they come. A relay's request body read as it arrives is
// a route option (RouteOptions::streams_body), its 101's headers are the
// Upgrade's.

#include "server/http/websocket.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace server::http::relay {

// An accepted WebSocket as a relay sees it, on the connection's strand.
class RelaySocket {
 public:
  // The same connection as `socket`, for the socket route's session.
  explicit RelaySocket(const WebSocket& socket) : impl_(socket.impl_) {}

  // The connection's TCP socket, with what the browser sends after the
  // handshake unread: the WebSocket is not used after this, and the close a
  // stop would start ("going away") comes to `on_stop` with its code instead,
  // on the connection's strand, for the relay to send between its frames.
  // Nothing when a close has begun already.
  std::optional<boost::asio::ip::tcp::socket> take_socket(std::function<void(std::uint16_t code)> on_stop);
  // No stop comes to on_stop from now on.
  void forget_stop();

 private:
  std::shared_ptr<WebSocket::Impl> impl_;
};

}  // namespace server::http::relay
