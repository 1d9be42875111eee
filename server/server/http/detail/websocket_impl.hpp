#pragma once

// The server's side of WebSocket: the connection state behind a WebSocket
// handle, for the connection code only.

#include "server/http/request.hpp"
#include "server/http/websocket.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace server::http {

struct WebSocket::Impl {
  explicit Impl(boost::asio::ip::tcp::socket socket) : ws(std::move(socket)), executor(ws.get_executor()) {}

  // On the bare socket: the WebSocket keeps its own time limits, and a TCP
  // stream's timers and state would be held for the life of the socket for
  // nothing.
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws;
  boost::asio::any_io_executor executor;
  // Nothing has been read since the handshake: Beast holds no bytes of the
  // socket's yet, so the first read may wait on the socket itself.
  bool unread = true;
  bool close_started = false;
};

namespace detail {

// Answers the upgrade; false (and the socket closed) when the handshake failed.
boost::asio::awaitable<bool> accept_websocket(const std::shared_ptr<WebSocket::Impl>& impl, const Message& request);
// On the connection's strand: the close handshake, unless one has begun.
void start_close(const std::shared_ptr<WebSocket::Impl>& impl, std::uint16_t code);
// The next whole message, or nothing with the reason in `failure` (when given).
boost::asio::awaitable<std::optional<SocketMessage>> read_message(std::shared_ptr<WebSocket::Impl> impl,
                                                                  boost::beast::error_code* failure);
// False when the socket is closed or the write failed.
boost::asio::awaitable<bool> write_message(std::shared_ptr<WebSocket::Impl> impl, std::string_view data, bool text);
// Closes the socket itself, which ends every pending operation on it.
void close_socket(WebSocket::Impl& impl);

}  // namespace detail

}  // namespace server::http
