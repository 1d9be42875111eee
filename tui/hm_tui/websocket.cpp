#include "hm_tui/websocket.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>
#include <string_view>

namespace hm_tui::websocket {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws_ns = beast::websocket;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

struct Target {
  std::string host;
  std::string port;
  std::string path;
};

// The socket URL's parts. Its text is never shown: it carries the token.
std::optional<Target> split_url(const std::string& url) {
  constexpr std::string_view kScheme = "ws://";
  if (!url.starts_with(kScheme)) return std::nullopt;
  const std::string_view rest = std::string_view(url).substr(kScheme.size());
  const auto slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  Target t;
  t.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  // An IPv6 host has colons of its own, so its port is sought after the bracket: "[::1]:81" gives
  // "::1" and "81".
  if (authority.starts_with("[")) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    t.host = std::string(authority.substr(1, close - 1));
    const std::string_view after = authority.substr(close + 1);
    t.port = after.starts_with(":") ? std::string(after.substr(1)) : "80";
  } else {
    const auto colon = authority.rfind(':');
    t.host = std::string(authority.substr(0, colon));
    t.port = colon == std::string_view::npos ? "80" : std::string(authority.substr(colon + 1));
  }
  if (t.host.empty() || t.port.empty()) return std::nullopt;
  return t;
}

}  // namespace

asio::awaitable<Opened> open_socket(const hm_client::endpoint::ServerEndpoint& endpoint,
                                    const hm_client::endpoint::SocketSpec& spec, std::chrono::milliseconds limit,
                                    std::size_t max_frame) {
  Opened out;
  const std::string url = endpoint.websocket_url(spec);
  auto target = split_url(url);
  if (!target) {
    out.error = url.starts_with("wss://") ? "TLS sockets are not supported" : "the service URL is no ws:// URL";
    co_return out;
  }
  auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  error_code ec;
  auto results =
      co_await resolver.async_resolve(target->host, target->port, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    out.error = ec.message();
    co_return out;
  }
  auto ws = std::make_shared<Ws>(executor);
  // One deadline spans both the connect and the handshake, since it is not set again in between.
  beast::get_lowest_layer(*ws).expires_after(limit);
  co_await beast::get_lowest_layer(*ws).async_connect(results, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    out.error = ec.message();
    co_return out;
  }
  std::optional<std::string> authorization;
  if (spec.auth && endpoint.token) {
    hm_client::RequestParts probe;
    authorization = endpoint.authorization_header(probe);
  }
  ws->set_option(ws_ns::stream_base::decorator([authorization](ws_ns::request_type& request) {
    request.set(beast::http::field::user_agent, "hm-tui");
    if (authorization) request.set(beast::http::field::authorization, *authorization);
  }));
  ws->read_message_max(max_frame);
  const std::string host = target->host + ":" + target->port;
  // Kept outside the handshake call so that a declined upgrade can report its HTTP status.
  ws_ns::response_type response;
  co_await ws->async_handshake(response, host, target->path, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    out.error = ec == ws_ns::error::upgrade_declined
                    ? "the service refused the upgrade with HTTP " + std::to_string(response.result_int())
                    : ec.message();
    co_return out;
  }
  // Without this the opening deadline would still be running and would cut the established
  // connection.
  beast::get_lowest_layer(*ws).expires_never();
  ws_ns::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = limit;
  timeouts.idle_timeout = ws_ns::stream_base::none();
  timeouts.keep_alive_pings = false;
  ws->set_option(timeouts);
  ws->text(true);
  out.ws = std::move(ws);
  co_return out;
}

asio::awaitable<void> pause_for(std::chrono::milliseconds time) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, time);
  // No error code is redirected here, so a cancelled wait leaves by exception.
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace hm_tui::websocket
