#pragma once

// What a relay to another server needs of the HTTP core beyond an ordinary
// socket route: a WebSocket whose control frames and close can be passed on.
// A relay's request body read as it arrives is a route option
// (RouteOptions::streams_body), its 101's headers are the Upgrade's.

#include "server/http/websocket.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace server::http::relay {

// An accepted WebSocket as a relay sees it: control frames and the peer's
// close are visible, and a close may carry no code. Reads and writes run on
// the connection's strand; one read and one write at a time.
class RelaySocket {
 public:
  // The same connection as `socket`, for the socket route's session.
  explicit RelaySocket(const WebSocket& socket) : impl_(socket.impl_) {}

  // The next whole message; nothing once the socket is closed or failed.
  boost::asio::awaitable<std::optional<SocketMessage>> read();
  // False when the socket is closed or the write failed.
  boost::asio::awaitable<bool> write(std::string_view data, bool text);
  // The callback runs for every ping and pong the peer sends while a read is
  // pending (pings are answered all the same); it must not write.
  enum class Control { ping, pong };
  void on_control(std::function<void(Control, std::string_view payload)> callback);
  boost::asio::awaitable<bool> control(Control kind, std::string_view payload);
  // After read() gave nothing: whether the peer ended with a close frame.
  bool closed_by_peer() const { return peer_closed_; }
  // The close handshake with a close frame that carries no code, awaited
  // within the socket's handshake time limit.
  boost::asio::awaitable<void> close_without_code();
  // Ends the connection at once.
  void drop();

 private:
  std::shared_ptr<WebSocket::Impl> impl_;
  bool peer_closed_ = false;
};

}  // namespace server::http::relay
