#include "server/preview/proxy_socket.hpp"

#include "common/ascii.hpp"
#include "server/http/server.hpp"
#include "server/preview/server_proxy.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <deque>
#include <memory>

namespace server::preview::server_proxy {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using http::Field;
using Control = http::relay::RelaySocket::Control;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::chrono::seconds kConnectTime{30};

constexpr std::array<std::string_view, 6> kHandshakeOwn = {
    "host", "upgrade", "connection", "sec-websocket-key", "sec-websocket-version", "sec-websocket-extensions"};

std::string_view view(beast::string_view text) { return {text.data(), text.size()}; }

bool readable(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c <= 0x7e);
  });
}

// The bytes RFC 3986 lets a request target hold (percent escapes included).
bool target_byte(char ch) {
  const auto c = static_cast<unsigned char>(ch);
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~:/?#[]@!$&'()*+,;=%").find(ch) != std::string_view::npos;
}

// A control frame passed on to one side.
struct PassedControl {
  Control kind = Control::ping;
  std::string payload;
};

// What goes to one side besides the messages, which the other side's reader
// writes itself, one at a time, each before it reads the next (so a slow
// receiver holds its sender back): the control frames passed on, written by
// a coroutine of their own so that one passes while the reader waits. A
// message goes out only after the controls seen before it, and the close
// after both, so that all keep their order.
struct Side {
  explicit Side(const asio::any_io_executor& ex)
      : wake(ex, asio::steady_timer::time_point::max()), drained(ex, asio::steady_timer::time_point::max()) {}
  std::deque<PassedControl> controls;
  bool writing = false;
  // Woken by a cancel: the control writer for a control, a message for the
  // controls' end. A timer rather than a channel: all of a bridge runs on
  // the connection's strand, and a wait costs nothing while no control comes.
  asio::steady_timer wake;
  asio::steady_timer drained;
  bool idle() const { return controls.empty() && !writing; }
};

// What both directions of one bridge share, on the connection's strand.
struct Bridge {
  Bridge(http::relay::RelaySocket& b, UpstreamSocket& u, const asio::any_io_executor& ex)
      : browser(b), upstream(u), to_browser(ex), to_upstream(ex) {}
  http::relay::RelaySocket& browser;
  UpstreamSocket& upstream;
  Side to_browser;
  Side to_upstream;
  // Set once a side has closed: the other side then gets that close and
  // nothing more, and passes none back.
  bool ending = false;
};

asio::awaitable<bool> cancelled() {
  const auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

// Until the controls seen so far have gone out to the side.
asio::awaitable<void> after_controls(Side& side) {
  while (!side.idle()) {
    auto [ec] = co_await side.drained.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)ec;
    if (co_await cancelled()) throw boost::system::system_error(asio::error::operation_aborted);
  }
}

asio::awaitable<bool> write_control(Bridge& bridge, bool to_upstream, const PassedControl& item) {
  if (!to_upstream) {
    const bool sent = co_await bridge.browser.control(item.kind, item.payload);
    co_return sent;
  }
  websocket::ping_data data;
  data.assign(item.payload.data(), std::min(item.payload.size(), data.max_size()));
  if (item.kind == Control::ping) {
    auto [ec] = co_await bridge.upstream.async_ping(data, asio::as_tuple(asio::use_awaitable));
    co_return !ec;
  }
  auto [ec] = co_await bridge.upstream.async_pong(data, asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

// One side's control writer: the only coroutine that writes control frames
// to that side; ends the bridge when one cannot be written.
asio::awaitable<void> write_controls(Bridge& bridge, bool to_upstream) {
  co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
  Side& side = to_upstream ? bridge.to_upstream : bridge.to_browser;
  for (;;) {
    if (side.controls.empty()) {
      side.drained.cancel();
      auto [ec] = co_await side.wake.async_wait(asio::as_tuple(asio::use_awaitable));
      (void)ec;
      if (co_await cancelled()) co_return;
      continue;
    }
    PassedControl item = std::move(side.controls.front());
    side.controls.pop_front();
    if (bridge.ending) continue;
    side.writing = true;
    const bool sent = co_await write_control(bridge, to_upstream, item);
    side.writing = false;
    if (!sent) co_return;
  }
}

// Control frames are passed on as they come; a peer that floods them gets
// no more than kMaxWaitingControls through at a time.
void pass_control(Bridge& bridge, Side& to, Control kind, std::string_view payload) {
  if (bridge.ending || to.controls.size() >= kMaxWaitingControls) return;
  to.controls.push_back(PassedControl{kind, std::string(payload)});
  to.wake.cancel();
}

// Once a side has closed: what the other side was still to get of control
// frames is dropped, one being written finishes first.
asio::awaitable<void> begin_ending(Bridge& bridge, Side& to) {
  bridge.ending = true;
  bridge.to_browser.controls.clear();
  bridge.to_upstream.controls.clear();
  if (!to.idle()) co_await after_controls(to);
}

asio::awaitable<void> read_browser(Bridge& bridge) {
  co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
  Side& to = bridge.to_upstream;
  for (;;) {
    auto message = co_await bridge.browser.read();
    if (!message) {
      if (!bridge.browser.closed_by_peer() || bridge.ending) co_return;
      co_await begin_ending(bridge, to);
      auto [ec] = co_await bridge.upstream.async_close(websocket::close_reason(), asio::as_tuple(asio::use_awaitable));
      (void)ec;
      co_return;
    }
    if (!to.idle()) co_await after_controls(to);
    bridge.upstream.text(message->text);
    auto [ec, n] =
        co_await bridge.upstream.async_write(asio::buffer(message->data), asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) co_return;
  }
}

asio::awaitable<void> read_upstream(Bridge& bridge) {
  co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
  Side& to = bridge.to_browser;
  beast::flat_buffer buffer;
  for (;;) {
    auto [ec, n] = co_await bridge.upstream.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) {
      if (ec != websocket::error::closed || bridge.ending) co_return;
      co_await begin_ending(bridge, to);
      co_await bridge.browser.close_without_code();
      co_return;
    }
    if (!to.idle()) co_await after_controls(to);
    // Written from the read's own buffer, which the next read reuses.
    const auto bytes = buffer.cdata();
    const bool sent = co_await bridge.browser.write(
        std::string_view(static_cast<const char*>(bytes.data()), bytes.size()), bridge.upstream.got_text());
    buffer.consume(buffer.size());
    if (!sent) co_return;
  }
}

asio::awaitable<void> run_bridge(std::shared_ptr<UpstreamSocket> upstream, http::WebSocket& socket) {
  http::relay::RelaySocket browser(socket);
  co_await bridge_websockets(browser, *upstream);
}

// The socket on the io context's own executor rather than the connection's
// strand: every operation on it is awaited from the strand, and Beast runs
// its steps and its timer on the awaiting side's executor, so all of it still
// runs there; each layer of Beast's operations on a strand's socket counted
// its work on a type-erased copy of the strand, made on the heap, per message.
asio::ip::tcp::socket unstranded(asio::ip::tcp::socket socket) {
  asio::any_io_executor ex = http::outside_strand(socket.get_executor());
  if (ex == socket.get_executor()) return socket;
  // Connected to the IPv4 loopback.
  return asio::ip::tcp::socket(ex, asio::ip::tcp::v4(), socket.release());
}

}  // namespace

common::Result<UpstreamSocketRequest> upstream_websocket_request(std::string_view path_and_query,
                                                                 const http::Fields& headers, std::uint16_t port,
                                                                 const web_server::auth::AuthState& auth) {
  (void)port;  // the connection, not the target, names it
  UpstreamSocketRequest built;
  built.target = path_and_query.empty() ? std::string("/") : std::string(path_and_query);
  if (built.target.front() != '/' || !std::all_of(built.target.begin(), built.target.end(), target_byte))
    return common::failure(common::Error("Invalid Server Preview WebSocket request: the target " + built.target +
                                         " is no valid request target"));
  const std::string token = auth.token ? std::string(auth.token->value()) : std::string();
  for (const auto& field : headers) {
    const std::string name = common::ascii::lower(view(field.name_string()));
    if (std::find(kHandshakeOwn.begin(), kHandshakeOwn.end(), name) != kHandshakeOwn.end()) continue;
    if (name == "cookie") continue;
    if (name == "authorization" && auth.token && is_daemon_authorization(view(field.value()), token)) continue;
    built.headers.emplace_back(std::string(view(field.name_string())), std::string(view(field.value())));
  }
  if (auto cookie = application_cookie_header(headers)) built.headers.emplace_back("cookie", *cookie);
  return built;
}

asio::awaitable<http::Reply> proxy_owner_websocket(std::uint16_t port, http::Request& request,
                                                   const web_server::auth::AuthState& auth) {
  if (!websocket::is_upgrade(request.message))
    co_return http::text(http::Status::bad_request, "expected a WebSocket upgrade");
  const auto key = request.header(Field::sec_websocket_key);
  if (!key || key->empty()) co_return http::text(http::Status::bad_request, "missing Sec-WebSocket-Key");
  if (request.header(Field::sec_websocket_version) != std::optional<std::string_view>("13")) {
    http::Response refused = http::text(http::Status::upgrade_required, "unsupported WebSocket version");
    refused.set(Field::sec_websocket_version, "13");
    co_return refused;
  }
  const std::string_view raw(request.message.target().data(), request.message.target().size());
  auto built = upstream_websocket_request(raw, request.headers(), port, auth);
  if (!built) co_return http::text(http::Status::bad_request, built.error().what());

  const asio::any_io_executor strand = co_await asio::this_coro::executor;
  std::shared_ptr<UpstreamSocket> upstream;
  websocket::response_type answer;
  try {
    // Timed on the connection's strand, where the timer's end and the
    // connect's cannot run at once.
    beast::tcp_stream tcp(strand);
    tcp.expires_after(kConnectTime);
    co_await tcp.async_connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port), asio::use_awaitable);
    tcp.socket().set_option(asio::ip::tcp::no_delay(true));
    tcp.expires_never();
    upstream = std::make_shared<UpstreamSocket>(unstranded(tcp.release_socket()));
    upstream->set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
    upstream->read_message_max(kMaxSocketMessageBytes);
    upstream->set_option(websocket::stream_base::decorator([lines = built->headers](websocket::request_type& head) {
      for (const auto& [name, value] : lines) head.erase(name);
      for (const auto& [name, value] : lines) head.insert(name, value);
    }));
    co_await upstream->async_handshake(answer, "127.0.0.1:" + std::to_string(port), built->target, asio::use_awaitable);
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
    co_return http::text(
        http::Status::bad_gateway,
        fmt::format("Server Preview upstream 127.0.0.1:{} WebSocket error: {}", port, e.code().message()));
  }
  // Dropped with the answer when the browser's upgrade never completes,
  // which closes the development server's socket.
  http::Upgrade handed{[upstream](http::WebSocket& browser) { return run_bridge(upstream, browser); }, {}};
  if (auto chosen = answer.find(Field::sec_websocket_protocol);
      chosen != answer.end() && readable(view(chosen->value())))
    handed.headers.set(Field::sec_websocket_protocol, view(chosen->value()));
  co_return handed;
}

asio::awaitable<void> bridge_websockets(http::relay::RelaySocket& browser, UpstreamSocket& upstream) {
  const auto ex = co_await asio::this_coro::executor;
  Bridge bridge{browser, upstream, ex};
  // Both callbacks run on the connection's strand, during a read of their side.
  browser.on_control(
      [&bridge](Control kind, std::string_view payload) { pass_control(bridge, bridge.to_upstream, kind, payload); });
  upstream.control_callback([&bridge](websocket::frame_type kind, beast::string_view payload) {
    if (kind == websocket::frame_type::close) return;
    pass_control(bridge, bridge.to_browser, kind == websocket::frame_type::ping ? Control::ping : Control::pong,
                 view(payload));
  });
  co_await (read_browser(bridge) || read_upstream(bridge) || write_controls(bridge, true) ||
            write_controls(bridge, false));
  upstream.control_callback();
  beast::error_code ignored;
  beast::get_lowest_layer(upstream).close(ignored);
  browser.drop();
}

}  // namespace server::preview::server_proxy
