#include "server/http/websocket.hpp"

#include "server/http/detail/websocket_impl.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

namespace server::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;

asio::awaitable<std::optional<SocketMessage>> WebSocket::read() {
  beast::error_code failure;
  auto message = co_await detail::read_message(impl_, failure);
  co_return message;
}

asio::awaitable<bool> WebSocket::write(std::string_view data, bool text) {
  const bool sent = co_await detail::write_message(impl_, data, text);
  co_return sent;
}

void WebSocket::close(std::uint16_t code) { detail::start_close(impl_, code); }

void WebSocket::drop() { detail::close_socket(*impl_); }

const asio::any_io_executor& WebSocket::executor() const { return impl_->executor; }

namespace detail {

asio::awaitable<std::optional<SocketMessage>> read_message(std::shared_ptr<WebSocket::Impl> impl,
                                                           beast::error_code& failure) {
  auto [ec, n] = co_await impl->ws.async_read(impl->buffer, asio::as_tuple(asio::use_awaitable));
  (void)n;
  if (ec) {
    failure = ec;
    co_return std::nullopt;
  }
  SocketMessage message{beast::buffers_to_string(impl->buffer.data()), impl->ws.got_text()};
  impl->buffer.consume(impl->buffer.size());
  co_return message;
}

asio::awaitable<bool> write_message(std::shared_ptr<WebSocket::Impl> impl, std::string_view data, bool text) {
  if (impl->close_started || !impl->ws.is_open()) co_return false;
  impl->ws.text(text);
  auto [ec, n] =
      co_await impl->ws.async_write(asio::buffer(data.data(), data.size()), asio::as_tuple(asio::use_awaitable));
  (void)n;
  co_return !ec;
}

asio::awaitable<bool> accept_websocket(const std::shared_ptr<WebSocket::Impl>& impl, const Message& request) {
  beast::get_lowest_layer(impl->ws).expires_never();
  impl->ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  auto [ec] = co_await impl->ws.async_accept(request, asio::as_tuple(asio::use_awaitable));
  if (ec) close_socket(*impl);
  co_return !ec;
}

void start_close(const std::shared_ptr<WebSocket::Impl>& impl, std::uint16_t code) {
  if (impl->close_started || !impl->ws.is_open()) return;
  impl->close_started = true;
  // A pending read sees the peer's answer as the end of the socket; the
  // completion keeps the state alive until the handshake is over.
  impl->ws.async_close(websocket::close_reason(code), [impl](beast::error_code) {});
}

void close_socket(WebSocket::Impl& impl) {
  beast::error_code ec;
  beast::get_lowest_layer(impl.ws).socket().close(ec);
}

}  // namespace detail

}  // namespace server::http
