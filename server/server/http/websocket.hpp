#pragma once

// A WebSocket connection as a socket route's session sees it. Reads and
// writes run on the connection's strand; one read and one write may be
// outstanding at a time. When the server stops, it starts the close handshake
// itself ("going away"): a pending or later read then ends with nothing, so a
// session that keeps reading ends by itself.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace server::http {

namespace relay {
class RelaySocket;  // server/http/relay.hpp
}

struct SocketMessage {
  std::string data;
  bool text = true;
};

class WebSocket {
 public:
  struct Impl;
  explicit WebSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

  // The next whole message; nothing once the socket is closed (by either
  // side) or failed.
  boost::asio::awaitable<std::optional<SocketMessage>> read();
  // False when the socket is closed or the write failed.
  boost::asio::awaitable<bool> write(std::string_view data, bool text = true);
  // Starts the close handshake with `code` (RFC 6455) unless one has begun.
  void close(std::uint16_t code = 1000);
  // Ends the connection at once, without a close frame: a pending read and
  // write fail.
  void drop();

  const boost::asio::any_io_executor& executor() const;

 private:
  friend class relay::RelaySocket;
  std::shared_ptr<Impl> impl_;
};

}  // namespace server::http
