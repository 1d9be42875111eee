/*
 * Gives up an accepted WebSocket's TCP socket to a relay, while the shared Impl stays behind to
 * hold the stop callback.
 */
#include "server/http/relay.hpp"

#include "server/http/detail/websocket_impl.hpp"

#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/stream_base.hpp>

namespace server::http::relay {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;

std::optional<asio::ip::tcp::socket> RelaySocket::take_socket(std::function<void(std::uint16_t)> on_stop) {
  // Checked before anything changes, so a caller that gets nothing back has left no callback
  // behind and the idle timer as it was.
  if (impl_->close_started || !impl_->ws.is_open()) return std::nullopt;
  impl_->on_stop = std::move(on_stop);
  // Beast's idle timer, set at the accept, would close the socket it holds.
  impl_->ws.set_option(
      websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});
  return asio::ip::tcp::socket(std::move(boost::beast::get_lowest_layer(impl_->ws)));
}

void RelaySocket::forget_stop() { impl_->on_stop = nullptr; }

}  // namespace server::http::relay
