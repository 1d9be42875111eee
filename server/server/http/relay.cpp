#include "server/http/relay.hpp"

#include "server/http/detail/websocket_impl.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <algorithm>

namespace server::http::relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;

asio::awaitable<std::optional<SocketMessage>> RelaySocket::read() {
  beast::error_code failure;
  auto message = co_await detail::read_message(impl_, &failure);
  if (!message && failure == websocket::error::closed) peer_closed_ = true;
  co_return message;
}

asio::awaitable<bool> RelaySocket::write(std::string_view data, bool text) {
  return detail::write_message(impl_, data, text);
}

void RelaySocket::on_control(std::function<void(Control, std::string_view)> callback) {
  impl_->ws.control_callback([callback = std::move(callback)](websocket::frame_type kind, beast::string_view payload) {
    if (kind == websocket::frame_type::close) return;
    callback(kind == websocket::frame_type::ping ? Control::ping : Control::pong,
             std::string_view(payload.data(), payload.size()));
  });
}

asio::awaitable<bool> RelaySocket::control(Control kind, std::string_view payload) {
  auto impl = impl_;
  if (impl->close_started || !impl->ws.is_open()) co_return false;
  websocket::ping_data data;
  data.assign(payload.data(), std::min(payload.size(), data.max_size()));
  if (kind == Control::ping) {
    auto [ec] = co_await impl->ws.async_ping(data, asio::as_tuple(asio::use_awaitable));
    co_return !ec;
  }
  auto [ec] = co_await impl->ws.async_pong(data, asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

asio::awaitable<void> RelaySocket::close_without_code() {
  auto impl = impl_;
  if (impl->close_started || !impl->ws.is_open()) co_return;
  impl->close_started = true;
  auto [ec] = co_await impl->ws.async_close(websocket::close_reason(), asio::as_tuple(asio::use_awaitable));
  (void)ec;
}

void RelaySocket::drop() {
  impl_->ws.control_callback();
  detail::close_socket(*impl_);
}

}  // namespace server::http::relay
