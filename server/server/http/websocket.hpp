#pragma once

// A WebSocket connection as a socket route's session sees it. Reads and
// writes run on the connection's strand; one read and one write may be
// outstanding at a time. When the server stops, it starts the close handshake
// itself ("going away"): a pending or later read then ends with nothing, so a
// session that keeps reading ends by itself.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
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

// Whole messages framed one after another, so that a run of them goes to
// the client in one socket write rather than one a message.
class MessageBatch {
 public:
  void add(std::string_view data, bool text = true);
  std::size_t messages() const noexcept { return messages_; }
  std::size_t bytes() const noexcept { return wire_.size(); }
  // Empty again; its room stays for the next run.
  void clear() noexcept {
    wire_.clear();
    messages_ = 0;
  }

 private:
  friend class WebSocket;
  std::string wire_;
  std::size_t messages_ = 0;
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
  // The batch's messages in their order, as one write; false as above.
  boost::asio::awaitable<bool> write(const MessageBatch& batch);
  // Starts the close handshake with `code` (RFC 6455) unless one has begun.
  void close(std::uint16_t code = 1000);
  // Ends the connection at once, without a close frame: a pending read and
  // write fail.
  void drop();

  // The connection's strand, the socket's own.
  boost::asio::any_io_executor executor() const;

 private:
  friend class relay::RelaySocket;
  std::shared_ptr<Impl> impl_;
};

}  // namespace server::http
