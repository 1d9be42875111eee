#pragma once

// The server's side of WebSocket: the connection state behind a WebSocket
// handle, for the connection code only.

#include "server/http/request.hpp"
#include "server/http/websocket.hpp"

#include <boost/asio/associated_allocator.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

namespace server::http {

namespace detail {

// The writes of one socket, each whole before the next starts, in the order
// they were given. Shared with the writes on their way, so that a write
// that ends after the WebSocket has gone still finds it.
struct WriteChain {
  explicit WriteChain(boost::asio::ip::tcp::socket s) : socket(std::move(s)) {}

  struct Waiting {
    virtual ~Waiting() = default;
    virtual void start(const std::shared_ptr<WriteChain>& chain) = 0;
    std::unique_ptr<Waiting> next;
  };

  // After the writes already waiting.
  void wait(std::unique_ptr<Waiting> write) {
    Waiting* added = write.get();
    if (last) last->next = std::move(write);
    else first = std::move(write);
    last = added;
  }

  // The one write on its way has ended: the next waiting one starts.
  void next(const std::shared_ptr<WriteChain>& self) {
    writing = false;
    if (!first) return;
    auto write = std::move(first);
    first = std::move(write->next);
    if (!first) last = nullptr;
    writing = true;
    write->start(self);
  }

  boost::asio::ip::tcp::socket socket;
  bool writing = false;
  // The writes waiting, oldest first: a list through the writes themselves,
  // as a queue's own room (ten pointers) was held by every socket, and
  // rarely more than one write waits.
  std::unique_ptr<Waiting> first;
  Waiting* last = nullptr;
};

// The handler of a whole write: the chain moves on before the writer hears
// of the end, so that what it writes next queues behind what waited.
template <class Handler>
struct WriteDone {
  std::shared_ptr<WriteChain> chain;
  Handler handler;

  using executor_type = boost::asio::associated_executor_t<Handler, boost::asio::ip::tcp::socket::executor_type>;
  executor_type get_executor() const noexcept {
    return boost::asio::get_associated_executor(handler, chain->socket.get_executor());
  }
  using allocator_type = boost::asio::associated_allocator_t<Handler>;
  allocator_type get_allocator() const noexcept { return boost::asio::get_associated_allocator(handler); }
  using cancellation_slot_type = boost::asio::associated_cancellation_slot_t<Handler>;
  cancellation_slot_type get_cancellation_slot() const noexcept {
    return boost::asio::get_associated_cancellation_slot(handler);
  }

  void operator()(const boost::system::error_code& ec, std::size_t n) {
    auto ended = std::move(chain);
    ended->next(ended);
    std::move(handler)(ec, n);
  }
};

template <class Handler, class Buffers>
void write_whole(const std::shared_ptr<WriteChain>& chain, Handler handler, const Buffers& buffers) {
  boost::asio::async_write(chain->socket, buffers, WriteDone<Handler>{chain, std::move(handler)});
}

template <class Handler, class Buffers>
struct ChainedWrite final : WriteChain::Waiting {
  ChainedWrite(Handler h, const Buffers& b) : handler(std::move(h)), buffers(b) {}
  void start(const std::shared_ptr<WriteChain>& chain) override { write_whole(chain, std::move(handler), buffers); }
  Handler handler;
  Buffers buffers;
};

struct StartWrite {
  template <class Handler, class Buffers>
  void operator()(Handler handler, const std::shared_ptr<WriteChain>& chain, const Buffers& buffers) const {
    if (!chain->writing) {
      chain->writing = true;
      write_whole(chain, std::move(handler), buffers);
      return;
    }
    // Not cancellable while it waits: the write before it is a control
    // frame of Beast's or a run of frames, and either ends with the socket.
    chain->wait(std::make_unique<ChainedWrite<Handler, Buffers>>(std::move(handler), buffers));
  }
};

// The socket under a server WebSocket. Beast writes its frames through it
// (its answers to pings and closes among them), and a run of whole messages
// goes beside them in one socket write (WebSocket::write of a batch): each
// write goes out whole before the next starts, so that neither cuts into a
// frame of the other.
class FrameSocket {
 public:
  using executor_type = boost::asio::ip::tcp::socket::executor_type;
  using next_layer_type = boost::asio::ip::tcp::socket;

  explicit FrameSocket(boost::asio::ip::tcp::socket socket) : chain_(std::make_shared<WriteChain>(std::move(socket))) {}

  executor_type get_executor() noexcept { return chain_->socket.get_executor(); }
  next_layer_type& next_layer() noexcept { return chain_->socket; }
  const next_layer_type& next_layer() const noexcept { return chain_->socket; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return chain_->socket.async_read_some(buffers, std::forward<Token>(token));
  }

  // All of `buffers`, after the writes given before.
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(StartWrite{}, token, chain_,
                                                                                            buffers);
  }

 private:
  std::shared_ptr<WriteChain> chain_;
};

// Beast's close of the socket under a WebSocket: the TCP socket's own.
inline void teardown(boost::beast::role_type role, FrameSocket& socket, boost::beast::error_code& ec) {
  boost::beast::websocket::teardown(role, socket.next_layer(), ec);
}

template <class Handler>
void async_teardown(boost::beast::role_type role, FrameSocket& socket, Handler&& handler) {
  boost::beast::websocket::async_teardown(role, socket.next_layer(), std::forward<Handler>(handler));
}

}  // namespace detail

struct WebSocket::Impl {
  explicit Impl(boost::asio::ip::tcp::socket socket) : ws(std::move(socket)) {}

  // On the bare socket: the WebSocket keeps its own time limits, and a TCP
  // stream's timers and state would be held for the life of the socket for
  // nothing. Without compression, which the server never offers: its
  // settings were held by every socket all the same.
  boost::beast::websocket::stream<detail::FrameSocket, false> ws;
  // Nothing has been read since the handshake: Beast holds no bytes of the
  // socket's yet, so the first read may wait on the socket itself.
  bool unread = true;
  bool close_started = false;
  // Set while a relay has taken the socket itself (relay::RelaySocket): a
  // stop's close is its to send.
  std::function<void(std::uint16_t code)> on_stop;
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
// Frames already made (a MessageBatch's), as one write; false as above.
boost::asio::awaitable<bool> write_batch(std::shared_ptr<WebSocket::Impl> impl, std::string_view wire);
// Closes the socket itself, which ends every pending operation on it.
void close_socket(WebSocket::Impl& impl);

}  // namespace detail

}  // namespace server::http
