#include "server/preview/proxy_socket.hpp"

#include "common/ascii.hpp"
#include "server/http/server.hpp"
#include "server/preview/server_proxy.hpp"
#include "server/preview/upstream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/websocket/detail/hybi13.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <memory>

namespace server::preview::server_proxy {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
using http::Field;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::chrono::seconds kConnectTime{30};
// What one read of either side takes at most: a message larger than it
// passes in several reads, none of it held longer than its write.
constexpr std::size_t kPassBytes = 16 * 1024;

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

// The handshake as Beast's client wrote it, with the browser's own lines
// after its own: no extension is asked for, so that every frame of either
// side can pass to the other as it is.
std::string handshake_head(const UpstreamSocketRequest& built, std::uint16_t port, std::string_view key) {
  std::string head = fmt::format(
      "GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nUpgrade: websocket\r\nConnection: upgrade\r\n"
      "Sec-WebSocket-Key: {}\r\nSec-WebSocket-Version: 13\r\n",
      built.target, port, key);
  for (const auto& [name, value] : built.headers) head.append(name).append(": ").append(value).append("\r\n");
  head.append("\r\n");
  return head;
}

// Why the development server's answer is no WebSocket's, in Beast's own
// words, or nothing.
beast::error_code refused_answer(const bhttp::response_header<>& answer, std::string_view key) {
  if (answer.result() != bhttp::status::switching_protocols) return websocket::error::upgrade_declined;
  if (answer.version() != 11) return websocket::error::bad_http_version;
  const auto connection = answer.find(Field::connection);
  if (connection == answer.end()) return websocket::error::no_connection;
  if (!bhttp::token_list{connection->value()}.exists("upgrade")) return websocket::error::no_connection_upgrade;
  const auto upgrade = answer.find(Field::upgrade);
  if (upgrade == answer.end()) return websocket::error::no_upgrade;
  if (!bhttp::token_list{upgrade->value()}.exists("websocket")) return websocket::error::no_upgrade_websocket;
  const auto accept = answer.find(Field::sec_websocket_accept);
  if (accept == answer.end()) return websocket::error::no_sec_accept;
  websocket::detail::sec_ws_accept_type expected;
  websocket::detail::make_sec_ws_accept(expected, key);
  if (std::string_view(expected.data(), expected.size()) != view(accept->value()))
    return websocket::error::bad_sec_accept;
  return {};
}

// On the io context's own executor rather than the connection's strand:
// every operation on it is awaited from the strand, so its completions run
// there all the same, without each one counting its work on a type-erased
// copy of the strand.
tcp::socket unstranded(tcp::socket socket) {
  asio::any_io_executor ex = http::outside_strand(socket.get_executor());
  if (ex == socket.get_executor()) return socket;
  beast::error_code ec;
  const auto protocol = socket.local_endpoint(ec).protocol();
  return tcp::socket(ex, protocol, socket.release());
}

// Where one direction's bytes stand between frames. The frames pass as they
// came, masked as the browser masked them; their heads are read only to find
// where each ends and which one closes, the one frame the proxy changes (its
// code and reason stay behind), and to end a peer that sends what no peer of
// a WebSocket without extensions may send.
struct Frames {
  explicit Frames(bool from_browser) : masked(from_browser) {}
  bool masked;
  std::uint64_t payload_left = 0;
};

struct Scan {
  enum class End { more, close, stop, bad };
  End end = End::more;
  // From the start, what goes out as it came.
  std::size_t passed = 0;
  // A close's masking key.
  std::array<unsigned char, 4> key{};
};

// Over `size` bytes whose first is a frame's, or its payload's when the
// last frame is not through. Ends before a close, and before the next
// frame when `stop_at_frame`; `more` leaves a head cut short at `passed`.
Scan scan(Frames& frames, const unsigned char* bytes, std::size_t size, bool stop_at_frame) {
  Scan scan;
  std::size_t at = 0;
  for (;;) {
    if (frames.payload_left > 0) {
      const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(frames.payload_left, size - at));
      at += take;
      frames.payload_left -= take;
      if (frames.payload_left > 0) break;
    }
    if (stop_at_frame) {
      scan.end = Scan::End::stop;
      break;
    }
    if (size - at < 2) break;
    const unsigned first = bytes[at];
    const unsigned second = bytes[at + 1];
    const unsigned opcode = first & 0x0fu;
    const bool control = opcode >= 8;
    const bool known = opcode <= 2 || (opcode >= 8 && opcode <= 10);
    const bool masked = (second & 0x80u) != 0;
    if ((first & 0x70u) != 0 || !known || masked != frames.masked) {
      scan.end = Scan::End::bad;
      break;
    }
    const unsigned short_length = second & 0x7fu;
    const std::size_t extended = short_length == 126 ? 2 : short_length == 127 ? 8 : 0;
    const std::size_t head = 2 + extended + (masked ? 4 : 0);
    if (size - at < head) break;
    std::uint64_t length = short_length;
    if (extended > 0) {
      length = 0;
      for (std::size_t i = 0; i < extended; ++i) length = (length << 8) | bytes[at + 2 + i];
    }
    if ((length >> 63) != 0 || (control && ((first & 0x80u) == 0 || length > 125))) {
      scan.end = Scan::End::bad;
      break;
    }
    if (opcode == 8) {
      if (masked) std::memcpy(scan.key.data(), bytes + at + head - 4, 4);
      scan.end = Scan::End::close;
      break;
    }
    at += head;
    frames.payload_left = length;
  }
  scan.passed = at;
  return scan;
}

struct Direction {
  Direction(tcp::socket& f, tcp::socket& t, bool from_browser) : from(f), to(t), frames(from_browser) {}
  tcp::socket& from;
  tcp::socket& to;
  Frames frames;
  std::unique_ptr<unsigned char[]> bytes{new unsigned char[kPassBytes]};
  // At the front of `bytes`: a frame's head cut short by the last read.
  std::size_t filled = 0;
  bool reading = false;
  bool writing = false;
  // Once a close has gone to the receiver, nothing more does.
  bool receiver_closed = false;
  bool done = false;
  Clock::time_point read_at = Clock::now();
  Clock::time_point wrote_at = Clock::now();
};

// Both directions and their watch, on the connection's strand.
struct Bridge {
  Bridge(const asio::any_io_executor& ex, tcp::socket& server)
      : browser(http::outside_strand(ex)), upstream(server), watch(ex) {}
  tcp::socket browser;
  tcp::socket& upstream;
  Direction up{browser, upstream, true};
  Direction down{upstream, browser, false};
  asio::steady_timer watch;
  // A stop's close for the browser, not sent yet.
  std::optional<std::uint16_t> stop;
  // Set once a side has closed (or the service stops): by then the other
  // side is to have answered.
  Clock::time_point close_by = Clock::time_point::max();

  void closing() {
    if (close_by != Clock::time_point::max()) return;
    close_by = Clock::now() + kSocketCloseTime;
    watch.cancel();
  }
  void drop() {
    beast::error_code ignored;
    browser.close(ignored);
    upstream.close(ignored);
  }
};

asio::awaitable<bool> cancelled() {
  const auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

// A write in as many calls as the receiver takes, each noted, so that the
// watch sees a receiver that takes nothing for long.
asio::awaitable<bool> send(Bridge& bridge, Direction& d, const unsigned char* data, std::size_t size) {
  d.writing = true;
  d.wrote_at = Clock::now();
  while (size > 0) {
    auto [ec, n] = co_await d.to.async_write_some(asio::buffer(data, size), asio::as_tuple(asio::use_awaitable));
    if (ec) {
      d.writing = false;
      bridge.drop();
      co_return false;
    }
    data += n;
    size -= n;
    d.wrote_at = Clock::now();
  }
  d.writing = false;
  co_return true;
}

// A close with no code for the receiver: masked (with the browser's own
// key) for the development server.
asio::awaitable<bool> send_close(Bridge& bridge, Direction& d, const std::array<unsigned char, 4>& key) {
  d.receiver_closed = true;
  bridge.closing();
  if (&d == &bridge.up) {
    const std::array<unsigned char, 6> frame{0x88, 0x80, key[0], key[1], key[2], key[3]};
    const bool sent = co_await send(bridge, d, frame.data(), frame.size());
    co_return sent;
  }
  const std::array<unsigned char, 2> frame{0x88, 0x00};
  const bool sent = co_await send(bridge, d, frame.data(), frame.size());
  co_return sent;
}

// The stop's close to the browser, with its code, between two frames.
asio::awaitable<bool> send_stop(Bridge& bridge) {
  const std::uint16_t code = *bridge.stop;
  bridge.stop.reset();
  bridge.down.receiver_closed = true;
  const std::array<unsigned char, 4> frame{0x88, 0x02, static_cast<unsigned char>(code >> 8),
                                           static_cast<unsigned char>(code & 0xff)};
  const bool sent = co_await send(bridge, bridge.down, frame.data(), frame.size());
  co_return sent;
}

// What the direction holds goes on; false once it is over (its sender has
// closed, or the bridge has failed).
asio::awaitable<bool> pass_on(Bridge& bridge, Direction& d) {
  const unsigned char* at = d.bytes.get();
  std::size_t left = d.filled;
  for (;;) {
    const bool stop_here = &d == &bridge.down && bridge.stop && !d.receiver_closed;
    const Scan s = scan(d.frames, at, left, stop_here);
    if (s.end == Scan::End::bad) {
      bridge.drop();
      co_return false;
    }
    if (s.passed > 0 && !d.receiver_closed && !co_await send(bridge, d, at, s.passed)) co_return false;
    at += s.passed;
    left -= s.passed;
    if (s.end == Scan::End::stop) {
      if (!co_await send_stop(bridge)) co_return false;
      continue;
    }
    if (s.end == Scan::End::close) {
      if (!d.receiver_closed) {
        const bool sent = co_await send_close(bridge, d, s.key);
        (void)sent;
      }
      bridge.closing();
      co_return false;
    }
    std::memmove(d.bytes.get(), at, left);
    d.filled = left;
    co_return true;
  }
}

// One direction, until its sender's close or either side's end; the
// development server's first frames may have come with its answer's head.
asio::awaitable<void> pump(Bridge& bridge, Direction& d, std::string_view early) {
  co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
  bool going = true;
  while (going && !early.empty()) {
    const std::size_t n = std::min(early.size(), kPassBytes - d.filled);
    std::memcpy(d.bytes.get() + d.filled, early.data(), n);
    d.filled += n;
    early.remove_prefix(n);
    going = co_await pass_on(bridge, d);
  }
  while (going) {
    // A stop that came while this wrote: its close goes now, at a frame's end.
    if (&d == &bridge.down && bridge.stop && !d.receiver_closed && d.frames.payload_left == 0) {
      d.filled = 0;
      if (!co_await send_stop(bridge)) break;
    }
    d.reading = true;
    auto [ec, n] = co_await d.from.async_read_some(asio::buffer(d.bytes.get() + d.filled, kPassBytes - d.filled),
                                                   asio::as_tuple(asio::use_awaitable));
    d.reading = false;
    if (ec) {
      bridge.drop();
      break;
    }
    d.read_at = Clock::now();
    d.filled += n;
    going = co_await pass_on(bridge, d);
  }
  d.done = true;
  bridge.watch.cancel();
}

// The bridge's time limits, and a stop's close while the development
// server's side waits between frames. Ends the bridge when a limit is past.
asio::awaitable<void> watch(Bridge& bridge) {
  co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
  for (;;) {
    if (bridge.up.done && bridge.down.done) co_return;
    Direction& down = bridge.down;
    if (bridge.stop && !down.receiver_closed && down.reading && down.filled == 0 && down.frames.payload_left == 0) {
      if (!co_await send_stop(bridge)) break;
      continue;
    }
    Clock::time_point end = std::min(bridge.close_by, bridge.up.read_at + kSocketIdleTime);
    for (const Direction* d : {&bridge.up, &bridge.down})
      if (d->writing) end = std::min(end, d->wrote_at + kSocketIdleTime);
    if (Clock::now() >= end) break;
    bridge.watch.expires_at(end);
    auto [ec] = co_await bridge.watch.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)ec;
    if (co_await cancelled()) break;
  }
  bridge.drop();
}

// No stop reaches the bridge once it has gone, however it ends.
struct StopHook {
  http::relay::RelaySocket& socket;
  ~StopHook() { socket.forget_stop(); }
};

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

  const asio::any_io_executor strand = co_await asio::this_coro::executor;
  // Timed on the connection's strand, where the timer's end and the
  // operation's cannot run at once.
  beast::tcp_stream tcp(strand);
  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::empty_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(upstream::kMaxHeadBytes));
  websocket::detail::sec_ws_key_type own_key;
  websocket::detail::make_sec_ws_key(own_key);
  const std::string_view sent_key(own_key.data(), own_key.size());
  try {
    tcp.expires_after(kConnectTime);
    co_await tcp.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), asio::use_awaitable);
    tcp.socket().set_option(tcp::no_delay(true));
    const std::string head = handshake_head(*built, port, sent_key);
    tcp.expires_after(kConnectTime);
    co_await asio::async_write(tcp, asio::buffer(head), asio::use_awaitable);
    co_await bhttp::async_read_header(tcp, buffer, parser, asio::use_awaitable);
    tcp.expires_never();
    if (const auto refused = refused_answer(parser.get(), sent_key)) throw boost::system::system_error(refused);
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
    co_return http::text(
        http::Status::bad_gateway,
        fmt::format("Server Preview upstream 127.0.0.1:{} WebSocket error: {}", port, e.code().message()));
  }
  const auto early = buffer.cdata();
  auto upstream = std::make_shared<UpstreamSocket>(UpstreamSocket{
      unstranded(tcp.release_socket()), std::string(static_cast<const char*>(early.data()), early.size())});
  // Dropped with the answer when the browser's upgrade never completes,
  // which closes the development server's socket.
  // Both sockets stay on the thread that took the upgrade: the bridge talks
  // to none of the service's owners, and the development server's socket
  // was opened there.
  http::Upgrade handed{[upstream](http::WebSocket& browser) { return run_bridge(upstream, browser); }, {}, true};
  const auto& answer = parser.get();
  if (auto chosen = answer.find(Field::sec_websocket_protocol);
      chosen != answer.end() && readable(view(chosen->value())))
    handed.headers.set(Field::sec_websocket_protocol, view(chosen->value()));
  co_return handed;
}

asio::awaitable<void> bridge_websockets(http::relay::RelaySocket& browser, UpstreamSocket& upstream) {
  const auto ex = co_await asio::this_coro::executor;
  Bridge bridge(ex, upstream.socket);
  auto taken = browser.take_socket([&bridge](std::uint16_t code) {
    bridge.stop = code;
    bridge.closing();
    bridge.watch.cancel();
  });
  StopHook hook{browser};
  if (!taken) {
    bridge.drop();
    co_return;
  }
  bridge.browser = unstranded(std::move(*taken));
  using namespace asio::experimental::awaitable_operators;
  co_await (pump(bridge, bridge.up, {}) && pump(bridge, bridge.down, upstream.early) && watch(bridge));
  bridge.drop();
}

}  // namespace server::preview::server_proxy
