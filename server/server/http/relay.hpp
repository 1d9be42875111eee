#pragma once

// What a relay to another server needs of the HTTP core beyond an ordinary
// route: a request body read as it arrives rather than whole, more headers
// on a WebSocket's 101 answer, and a WebSocket whose control frames and
// close can be passed on. Each is a request extension, so that routes that
// use none of it are served as before.

#include "server/http/request.hpp"
#include "server/http/websocket.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace server::http::relay {

// Attached by a layer of the router to a request whose body its handler
// reads itself: the server then reads none of it beforehand and applies no
// body limit of the router's. The connection closes after such a request
// unless the handler read the body to its end.
struct StreamBody {};

// The unread body of such a request, pieces as they arrive, each read only
// when asked for, so that the sender waits while the handler does.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Whether the request has a body at all (a length or chunked framing).
  virtual bool has_body() const = 0;
  // The body's declared length, when it has one.
  virtual std::optional<std::uint64_t> length() const = 0;
  // The next piece; empty once the body has ended. Throws when the client
  // goes away or the framing is broken.
  virtual boost::asio::awaitable<std::string> read() = 0;
};
// Attached by the server for the handler's call.
struct Body {
  BodyReader* reader = nullptr;
};

// An accepted WebSocket as a relay sees it: control frames and the peer's
// close are visible, and a close may carry no code. Reads and writes run on
// the connection's strand; one read and one write at a time.
class RelaySocket {
 public:
  explicit RelaySocket(std::shared_ptr<WebSocket::Impl> impl) : impl_(std::move(impl)) {}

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

// Attached by a handler that answers with an Upgrade: headers for the 101
// answer and, when set, the session that gets the socket as a relay (in
// place of the Upgrade's own).
struct UpgradeAnswer {
  Fields headers;
  std::function<boost::asio::awaitable<void>(RelaySocket&)> relay;
};

}  // namespace server::http::relay
