#include "server/http/websocket.hpp"

#include "server/http/detail/websocket_impl.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

namespace server::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;

// Not coroutines of their own: a socket waits in read() most of its life,
// and a frame for the call alone would be held all that time.
asio::awaitable<std::optional<SocketMessage>> WebSocket::read() { return detail::read_message(impl_, nullptr); }

asio::awaitable<bool> WebSocket::write(std::string_view data, bool text) {
  return detail::write_message(impl_, data, text);
}

asio::awaitable<bool> WebSocket::write(const MessageBatch& batch) { return detail::write_batch(impl_, batch.wire_); }

void WebSocket::close(std::uint16_t code) { detail::start_close(impl_, code); }

void WebSocket::drop() { detail::close_socket(*impl_); }

asio::any_io_executor WebSocket::executor() const { return impl_->ws.get_executor(); }

// A server's frame is never masked (RFC 6455, 5.1): the final bit and the
// opcode, the length in the shortest of its three forms, then the data.
void MessageBatch::add(std::string_view data, bool text) {
  constexpr unsigned char kFinal = 0x80, kText = 0x1, kBinary = 0x2;
  wire_.push_back(static_cast<char>(kFinal | (text ? kText : kBinary)));
  const std::uint64_t size = data.size();
  if (size < 126) {
    wire_.push_back(static_cast<char>(size));
  } else if (size <= 0xffff) {
    wire_.push_back(static_cast<char>(126));
    for (int shift = 8; shift >= 0; shift -= 8) wire_.push_back(static_cast<char>((size >> shift) & 0xff));
  } else {
    wire_.push_back(static_cast<char>(127));
    for (int shift = 56; shift >= 0; shift -= 8) wire_.push_back(static_cast<char>((size >> shift) & 0xff));
  }
  wire_ += data;
  ++messages_;
}

namespace detail {

namespace {

// The next whole message once the socket has bytes to read.
asio::awaitable<std::optional<SocketMessage>> next_message(std::shared_ptr<WebSocket::Impl> impl,
                                                           beast::error_code* failure) {
  // Read straight into the message's own text. Its first piece is at most
  // what the text holds without the heap, so that a socket waiting for its
  // next message (most of them, most of the time) holds no buffer of its
  // own: Beast would otherwise reserve a whole frame's size before a byte
  // came. The rest of the message follows as Beast reads it whole.
  std::string data;
  auto buffer = asio::dynamic_buffer(data);
  auto [first_ec, first_n] =
      co_await impl->ws.async_read_some(buffer, data.capacity(), asio::as_tuple(asio::use_awaitable));
  (void)first_n;
  if (first_ec) {
    if (failure) *failure = first_ec;
    co_return std::nullopt;
  }
  if (!impl->ws.is_message_done()) {
    auto [ec, n] = co_await impl->ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) {
      if (failure) *failure = ec;
      co_return std::nullopt;
    }
  }
  co_return SocketMessage{std::move(data), impl->ws.got_text()};
}

// A socket that has sent nothing since its handshake (a client that only
// listens) waits with a peek at one byte of the socket's, a small operation
// of Asio's, where Beast's read holds its whole state and layers for as long
// as it waits; in a frame of its own, smaller than the read's, and awaited
// without a coroutine for the operation. The peek looks before it waits, so
// bytes already there are not missed; whatever comes is then read by Beast
// as before, from its start. Only the first read can wait so: after it,
// Beast may hold the next frame's bytes already.
asio::awaitable<std::optional<SocketMessage>> first_message(std::shared_ptr<WebSocket::Impl> impl,
                                                            beast::error_code* failure) {
  impl->unread = false;
  char byte = 0;
  auto [peek_ec, peeked] = co_await beast::get_lowest_layer(impl->ws).async_receive(
      asio::buffer(&byte, 1), asio::ip::tcp::socket::message_peek, asio::as_tuple(asio::deferred));
  (void)peeked;
  if (peek_ec && peek_ec != asio::error::eof) {
    if (failure) *failure = peek_ec;
    co_return std::nullopt;
  }
  auto message = co_await next_message(std::move(impl), failure);
  co_return message;
}

}  // namespace

asio::awaitable<std::optional<SocketMessage>> read_message(std::shared_ptr<WebSocket::Impl> impl,
                                                           beast::error_code* failure) {
  if (impl->unread) return first_message(std::move(impl), failure);
  return next_message(std::move(impl), failure);
}

asio::awaitable<bool> write_message(std::shared_ptr<WebSocket::Impl> impl, std::string_view data, bool text) {
  if (impl->close_started || !impl->ws.is_open()) co_return false;
  impl->ws.text(text);
  auto [ec, n] =
      co_await impl->ws.async_write(asio::buffer(data.data(), data.size()), asio::as_tuple(asio::use_awaitable));
  (void)n;
  co_return !ec;
}

asio::awaitable<bool> write_batch(std::shared_ptr<WebSocket::Impl> impl, std::string_view wire) {
  if (impl->close_started || !impl->ws.is_open()) co_return false;
  if (wire.empty()) co_return true;
  // Beside Beast, through the socket under it, which lets no frame of
  // Beast's into the middle of the batch.
  auto [ec, n] = co_await impl->ws.next_layer().async_write_some(asio::buffer(wire.data(), wire.size()),
                                                                 asio::as_tuple(asio::use_awaitable));
  (void)n;
  co_return !ec;
}

asio::awaitable<bool> accept_websocket(const std::shared_ptr<WebSocket::Impl>& impl, const Message& request) {
  impl->ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  auto [ec] = co_await impl->ws.async_accept(request, asio::as_tuple(asio::use_awaitable));
  if (ec) close_socket(*impl);
  co_return !ec;
}

void start_close(const std::shared_ptr<WebSocket::Impl>& impl, std::uint16_t code) {
  if (impl->close_started || !impl->ws.is_open()) return;
  impl->close_started = true;
  if (impl->on_stop) {
    impl->on_stop(code);
    return;
  }
  // A pending read sees the peer's answer as the end of the socket; the
  // completion keeps the state alive until the handshake is over.
  impl->ws.async_close(websocket::close_reason(code), [impl](beast::error_code) {});
}

void close_socket(WebSocket::Impl& impl) {
  beast::error_code ec;
  beast::get_lowest_layer(impl.ws).close(ec);
}

}  // namespace detail

}  // namespace server::http
