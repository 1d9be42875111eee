#include "server/preview/proxy_socket.hpp"

#include "common/ascii.hpp"
#include "common/sync.hpp"
#include "server/preview/server_proxy.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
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

// What one side's writer sends: a message, a control frame passed on, or
// the close that ends the bridge.
struct Outgoing {
  enum class Kind { message, ping, pong, close } kind = Kind::message;
  std::string payload;
  bool text = true;
};

// One side's writer is the only coroutine that writes to that side's
// socket: messages, passed-on control frames and the close keep their order
// and never overlap. A reader hands it one message at a time and waits
// until it is written, so a slow receiver holds its sender back.
struct Outbox {
  Outbox() {
    auto [tx, rx] = common::sync::channel<Outgoing>();
    sender.emplace(std::move(tx));
    receiver.emplace(std::move(rx));
  }
  std::optional<common::sync::Sender<Outgoing>> sender;
  std::optional<common::sync::Receiver<Outgoing>> receiver;
  common::sync::Watch<std::uint64_t> written{0};
  std::uint64_t queued = 0;
  std::size_t waiting_controls = 0;
};

// What both directions of one bridge share, on the connection's strand.
struct Bridge {
  http::relay::RelaySocket& browser;
  UpstreamSocket& upstream;
  Outbox to_browser;
  Outbox to_upstream;
  // Set once a side has closed: the other side then gets that close and
  // nothing more, and passes none back.
  bool ending = false;
};

// Control frames are passed on as they come; a peer that floods them gets
// no more than kMaxWaitingControls through at a time.
void pass_control(Bridge& bridge, Outbox& to, Outgoing::Kind kind, std::string_view payload) {
  if (bridge.ending || to.waiting_controls >= kMaxWaitingControls) return;
  ++to.waiting_controls;
  to.sender->send(Outgoing{kind, std::string(payload)});
}

// Queues an item and waits until the side's writer has sent it (or ended).
// The item is named by the caller: g++ 12 copies a class temporary handed
// to a coroutine by value bit for bit, which breaks a short string.
asio::awaitable<void> hand_over(Outbox& to, Outgoing& item) {
  auto progress = to.written.subscribe();
  const std::uint64_t mine = ++to.queued;
  to.sender->send(std::move(item));
  for (std::uint64_t done = progress.get(); done < mine;) {
    auto next = co_await progress.changed();
    if (!next) co_return;
    done = *next;
  }
}

asio::awaitable<beast::error_code> write_upstream(UpstreamSocket& upstream, const Outgoing& item) {
  websocket::ping_data data;
  if (item.kind != Outgoing::Kind::message)
    data.assign(item.payload.data(), std::min(item.payload.size(), data.max_size()));
  switch (item.kind) {
    case Outgoing::Kind::message: {
      upstream.text(item.text);
      auto [ec, n] = co_await upstream.async_write(asio::buffer(item.payload), asio::as_tuple(asio::use_awaitable));
      (void)n;
      co_return ec;
    }
    case Outgoing::Kind::ping: {
      auto [ec] = co_await upstream.async_ping(data, asio::as_tuple(asio::use_awaitable));
      co_return ec;
    }
    case Outgoing::Kind::pong: {
      auto [ec] = co_await upstream.async_pong(data, asio::as_tuple(asio::use_awaitable));
      co_return ec;
    }
    case Outgoing::Kind::close:
      break;
  }
  auto [ec] = co_await upstream.async_close(websocket::close_reason(), asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

asio::awaitable<bool> write_browser(http::relay::RelaySocket& browser, const Outgoing& item) {
  using Control = http::relay::RelaySocket::Control;
  switch (item.kind) {
    case Outgoing::Kind::message: {
      const bool sent = co_await browser.write(item.payload, item.text);
      co_return sent;
    }
    case Outgoing::Kind::ping: {
      const bool sent = co_await browser.control(Control::ping, item.payload);
      co_return sent;
    }
    case Outgoing::Kind::pong: {
      const bool sent = co_await browser.control(Control::pong, item.payload);
      co_return sent;
    }
    case Outgoing::Kind::close:
      break;
  }
  co_await browser.close_without_code();
  co_return true;
}

// One side's writer: the only coroutine that writes to that side.
asio::awaitable<void> write_side(Bridge& bridge, bool to_upstream) {
  co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
  auto& box = to_upstream ? bridge.to_upstream : bridge.to_browser;
  for (std::uint64_t written = 0;;) {
    auto item = co_await box.receiver->recv();
    if (!item) co_return;
    const bool control = item->kind == Outgoing::Kind::ping || item->kind == Outgoing::Kind::pong;
    if (control) --box.waiting_controls;
    if (control && bridge.ending) continue;
    bool sent = false;
    if (to_upstream) {
      const auto ec = co_await write_upstream(bridge.upstream, *item);
      sent = !ec;
    } else {
      sent = co_await write_browser(bridge.browser, *item);
    }
    if (!control) box.written.set(++written);
    if (!sent || item->kind == Outgoing::Kind::close) co_return;
  }
}

asio::awaitable<void> read_browser(Bridge& bridge) {
  co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
  for (;;) {
    auto message = co_await bridge.browser.read();
    if (!message) {
      if (!bridge.browser.closed_by_peer() || bridge.ending) co_return;
      bridge.ending = true;
      Outgoing close{Outgoing::Kind::close};
      co_await hand_over(bridge.to_upstream, close);
      co_return;
    }
    Outgoing item{Outgoing::Kind::message, std::move(message->data), message->text};
    co_await hand_over(bridge.to_upstream, item);
  }
}

asio::awaitable<void> read_upstream(Bridge& bridge) {
  co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
  beast::flat_buffer buffer;
  for (;;) {
    auto [ec, n] = co_await bridge.upstream.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) {
      if (ec != websocket::error::closed || bridge.ending) co_return;
      bridge.ending = true;
      Outgoing close{Outgoing::Kind::close};
      co_await hand_over(bridge.to_browser, close);
      co_return;
    }
    Outgoing item{Outgoing::Kind::message, beast::buffers_to_string(buffer.data()), bridge.upstream.got_text()};
    buffer.consume(buffer.size());
    co_await hand_over(bridge.to_browser, item);
  }
}

asio::awaitable<void> run_bridge(std::shared_ptr<UpstreamSocket> upstream, http::WebSocket& socket) {
  http::relay::RelaySocket browser(socket);
  co_await bridge_websockets(browser, *upstream);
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

  auto ex = co_await asio::this_coro::executor;
  auto upstream = std::make_shared<UpstreamSocket>(ex);
  websocket::response_type answer;
  try {
    auto& tcp = beast::get_lowest_layer(*upstream);
    tcp.expires_after(kConnectTime);
    co_await tcp.async_connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port), asio::use_awaitable);
    tcp.socket().set_option(asio::ip::tcp::no_delay(true));
    tcp.expires_never();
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
  Bridge bridge{browser, upstream};
  // Both callbacks run on the connection's strand, during a read of their side.
  browser.on_control([&bridge](Control kind, std::string_view payload) {
    pass_control(bridge, bridge.to_upstream, kind == Control::ping ? Outgoing::Kind::ping : Outgoing::Kind::pong,
                 payload);
  });
  upstream.control_callback([&bridge](websocket::frame_type kind, beast::string_view payload) {
    if (kind == websocket::frame_type::close) return;
    pass_control(bridge, bridge.to_browser,
                 kind == websocket::frame_type::ping ? Outgoing::Kind::ping : Outgoing::Kind::pong, view(payload));
  });
  co_await (read_browser(bridge) || read_upstream(bridge) || write_side(bridge, true) || write_side(bridge, false));
  upstream.control_callback();
  beast::error_code ignored;
  beast::get_lowest_layer(upstream).socket().close(ignored);
  browser.drop();
}

}  // namespace server::preview::server_proxy
