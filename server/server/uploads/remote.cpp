/*
 * Fetches a file from a public web host and passes it on as a streamed reply.
 * validate_remote_file_url parses the URI, looks the host up on a small pool of its own and
 * refuses the target if one address is local or private. proxy_remote_file then connects to those
 * same addresses, with TLS when asked, sends one GET and accepts only a 2xx head. The connection
 * and its parser live in a shared Exchange, which the reply's body function keeps alive while pump
 * copies pieces. Failures up to the head are thrown as Refusal; later ones end the body with a
 * system_error.
 */
#include "server/uploads/remote.hpp"

#include "common/sync.hpp"
#include "common/sync_reply.hpp"
#include "server/uploads/answers.hpp"
#include "server/uploads/names.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/url/parse.hpp>

#include <netdb.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <system_error>

namespace server::uploads {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view kPrivateAddress = "remote file host resolves to a local or private address";

// Tests the leading bytes against whole ranges. With a first byte of 172, a second of 20 is
// refused and one of 32 passes, as the range covers 16 to 31.
bool v4_disallowed(const asio::ip::address_v4& address) {
  const auto bytes = address.to_bytes();
  const unsigned a = bytes[0], b = bytes[1];
  const auto whole = address.to_uint();
  return whole == 0 || a == 10 || (a == 100 && b >= 64 && b <= 127) || a == 127 || (a == 169 && b == 254) ||
         (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 0) || (a == 192 && b == 168) ||
         (a == 198 && (b == 18 || b == 19)) || (a >= 224 && a <= 239) || whole == 0xFFFFFFFFu;
}

// Takes the four bytes from `at` on, so `at` may be 12 at most.
asio::ip::address_v4 v4_from(const asio::ip::address_v6::bytes_type& bytes, std::size_t at) {
  return asio::ip::address_v4({bytes[at], bytes[at + 1], bytes[at + 2], bytes[at + 3]});
}

// The IPv4 address an IPv6 form carries: mapped (::ffff:0:0/96), compatible
// (::/96), NAT64 (64:ff9b::/96) and 6to4 (2002::/16).
std::optional<asio::ip::address_v4> embedded_v4(const asio::ip::address_v6& address) {
  const auto bytes = address.to_bytes();
  // The end is exclusive: zero(0, 10) looks at bytes 0 to 9.
  const auto zero = [&](std::size_t from, std::size_t to) {
    return std::all_of(bytes.begin() + static_cast<long>(from), bytes.begin() + static_cast<long>(to),
                       [](unsigned char c) { return c == 0; });
  };
  if (zero(0, 10) && bytes[10] == 0xFF && bytes[11] == 0xFF) return v4_from(bytes, 12);
  // The unspecified and loopback addresses have this shape too, but v6_disallowed has already
  // refused them before it asks here.
  if (zero(0, 12)) return v4_from(bytes, 12);
  if (bytes[0] == 0x00 && bytes[1] == 0x64 && bytes[2] == 0xFF && bytes[3] == 0x9B && zero(4, 12))
    return v4_from(bytes, 12);
  // 6to4 holds the IPv4 address right after the prefix, in bytes 2 to 5: 20 02 0A 00 00 01 carries
  // one that begins with 10, which is refused.
  if (bytes[0] == 0x20 && bytes[1] == 0x02) return v4_from(bytes, 2);
  return std::nullopt;
}

bool v6_disallowed(const asio::ip::address_v6& address) {
  if (address.is_unspecified() || address.is_loopback()) return true;
  const auto bytes = address.to_bytes();
  const unsigned first = (static_cast<unsigned>(bytes[0]) << 8) | bytes[1];
  // On the first 16 bits: FF00 and up is multicast, the FE00 mask matches FC00 to FDFF (unique
  // local), and the FFC0 mask matches FE80 to FEBF (link local). FD12 & FE00 gives FC00, for
  // example.
  if (first >= 0xFF00 || (first & 0xFE00) == 0xFC00 || (first & 0xFFC0) == 0xFE80) return true;
  // An IPv6 form can lead to an IPv4 host, so the address inside must meet the IPv4 rules as well.
  if (auto v4 = embedded_v4(address)) return v4_disallowed(*v4);
  return false;
}

std::string lower_ascii(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// The reason phrase after the code, when the code has a standard one.
std::string status_line(unsigned code) {
  const auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(code));
  std::string out = std::to_string(code);
  // Beast gives this text for codes it does not know; 404 becomes "404 Not Found", while 777 stays
  // "777".
  if (reason != "<unknown-status>") out += " " + std::string(reason.data(), reason.size());
  return out;
}

[[noreturn]] void upstream_failed(const std::string& cause) {
  throw Refusal(http::Status::bad_gateway, "upstream request failed: " + cause);
}

// One upstream exchange: the connection, and the parser that reads the head
// first and then the body into a fixed piece buffer.
template <class Stream>
struct Exchange {
  Stream stream;
  // May hold body bytes that came in with the head, so the header read and the body reads must
  // share it.
  beast::flat_buffer buffer;
  // buffer_body stores nothing itself: the parser writes to wherever pump points it.
  bhttp::response_parser<bhttp::buffer_body> parser;
  std::array<char, 16 * 1024> piece{};
  RemoteLimits limits;

  template <class... Args>
  explicit Exchange(RemoteLimits l, Args&&... args) : stream(std::forward<Args>(args)...), limits(l) {
    // Beast limits a response body to 8 MB by default, and a larger file would fail with an error
    // partway through.
    parser.body_limit(boost::none);
  }

  // Deadlines belong to the TCP stream, which under TLS is the lowest layer.
  beast::tcp_stream& tcp() {
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) return stream;
    else return beast::get_lowest_layer(stream);
  }

  asio::awaitable<void> request(const RemoteFileTarget& target) {
    bhttp::request<bhttp::empty_body> get(bhttp::verb::get, target.target, 11);
    get.set(bhttp::field::host, target.host_header);
    get.set(bhttp::field::user_agent, "Hollowmere");
    get.set(bhttp::field::accept, "*/*");
    // A deadline covers the operations that follow until it is set again, so the write and the
    // header read each get the full limit.
    tcp().expires_after(limits.read);
    // as_tuple returns the error as a value, so it can become a 502 Refusal instead of a thrown
    // system_error.
    auto [write_ec, n] = co_await bhttp::async_write(stream, get, asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (write_ec) upstream_failed(write_ec.message());
    tcp().expires_after(limits.read);
    auto [read_ec, m] = co_await bhttp::async_read_header(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    (void)m;
    if (read_ec) upstream_failed(read_ec.message());
  }

  // Each piece as it arrives; a piece later than the read limit ends the body.
  asio::awaitable<void> pump(http::BodyWriter& writer) {
    // A response without a body is already done after its head, and nothing is written.
    while (!parser.is_done()) {
      // Set again on each round, because the parser moves the pointer and lowers the size as it
      // fills the piece.
      parser.get().body().data = piece.data();
      parser.get().body().size = piece.size();
      tcp().expires_after(limits.read);
      auto [ec, n] = co_await bhttp::async_read_some(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
      (void)n;
      // This says that the piece is full, not that the transfer failed; the next round offers the
      // space again.
      if (ec == bhttp::error::need_buffer) ec = {};
      // finish has already returned the reply with its 200 head, so a Refusal could no longer
      // choose the status.
      if (ec) throw boost::system::system_error(ec, "upstream body");
      // The size now tells how much room was left: 16384 - 4384 = 12000 bytes arrived. It can be
      // zero when a read brought only chunk framing.
      const std::size_t got = piece.size() - parser.get().body().size;
      // The write is awaited before the piece is reused, so upstream is read no faster than the
      // writer takes the data.
      if (got > 0) co_await writer.write(std::string_view(piece.data(), got));
    }
  }
};

// Connects to the checked addresses in order; the peer must be one of them.
asio::awaitable<void> connect(beast::tcp_stream& stream, const RemoteFileTarget& target, const RemoteLimits& limits) {
  // One deadline for the whole list of addresses, not one for each attempt.
  stream.expires_after(limits.connect);
  auto [ec, endpoint] = co_await stream.async_connect(target.addresses, asio::as_tuple(asio::use_awaitable));
  if (ec) upstream_failed(ec.message());
  beast::error_code peer_ec;
  const auto peer = stream.socket().remote_endpoint(peer_ec);
  if (peer_ec) upstream_failed(peer_ec.message());
  // Endpoints compare by address and port, so the peer must match a checked entry in both.
  const bool checked = std::find(target.addresses.begin(), target.addresses.end(), peer) != target.addresses.end();
  if (!checked || remote_ip_is_disallowed(peer.address()))
    throw Refusal(http::Status::forbidden, std::string(kPrivateAddress));
}

template <class Stream>
asio::awaitable<http::Reply> finish(const std::shared_ptr<Exchange<Stream>>& exchange, const RemoteFileTarget& target,
                                    const std::string& name, const std::optional<std::string>& type,
                                    bool inline_asked) {
  co_await exchange->request(target);
  const auto& head = exchange->parser.get();
  const unsigned code = head.result_int();
  // A redirect is refused here like an error and is not followed; its new location would not have
  // passed validation.
  if (code < 200 || code > 299) throw Refusal(http::Status::bad_gateway, "upstream returned " + status_line(code));
  // The caller's type wins, then the upstream header if it is header safe, then the name's
  // extension. The chosen type is copied.
  std::string chosen;
  if (type) {
    chosen = *type;
  } else if (auto upstream = head.find(bhttp::field::content_type);
             upstream != head.end() &&
             header_safe(std::string_view(upstream->value().data(), upstream->value().size()))) {
    chosen = std::string(upstream->value());
  } else {
    chosen = std::string(mime_for_file_name(name).value_or("application/octet-stream"));
  }
  // The head is built anew, so of the upstream's headers only the content type can reach the
  // client.
  http::Streamed streamed;
  streamed.head = file_response_head(name, chosen, inline_asked);
  // Holding the shared pointer keeps the stream, the buffer and the parser alive after this
  // coroutine has ended.
  streamed.body = [exchange](http::BodyWriter& writer) { return exchange->pump(writer); };
  co_return http::Reply(std::move(streamed));
}

// An error text means that the lookup failed. Both members can be empty, which
// validate_remote_file_url reports as a host that did not resolve.
struct Resolved {
  std::vector<tcp::endpoint> addresses;
  std::string error;
};

// The system resolver's stream addresses for the host, in its order.
Resolved resolve(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type the resolver may list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  // The port is passed as digits, so no service name needs to be looked up.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  Resolved out;
  const int code = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list);
  if (code != 0) {
    // For EAI_SYSTEM the cause is in errno, which must be read before another call changes it.
    out.error = code == EAI_SYSTEM ? std::generic_category().message(errno) : ::gai_strerror(code);
    return out;
  }
  for (addrinfo* at = list; at; at = at->ai_next) {
    tcp::endpoint endpoint;
    // Checked before the copy, since a longer address would run past the endpoint's storage.
    if (at->ai_addrlen > endpoint.capacity()) continue;
    std::memcpy(endpoint.data(), at->ai_addr, at->ai_addrlen);
    // The raw copy does not tell the endpoint its length; this sets it.
    endpoint.resize(at->ai_addrlen);
    out.addresses.push_back(endpoint);
  }
  ::freeaddrinfo(list);
  return out;
}

// A lookup waits on the system resolver for as long as that takes, and
// cannot be stopped: lookups get threads of their own, so that slow names
// hold none of the shared pool's, and an answer that has not come within
// kLookupLimit is given up (its thread ends with the lookup).
constexpr std::chrono::seconds kLookupLimit{10};
// A fifth lookup waits in the queue, and that wait counts against its kLookupLimit, because the
// timer does not wait for the job to start.
constexpr int kLookupThreads = 4;

asio::thread_pool& lookup_threads() {
  // Created at the first lookup and shared by all later ones.
  static asio::thread_pool pool(kLookupThreads);
  return pool;
}

// Boxed: || flattens a variant result.
struct LookupEnd {
  std::optional<Resolved> resolved;
};

// Takes the reply by value, so that it lives in the coroutine's frame while the lookup is running.
asio::awaitable<LookupEnd> lookup_answer(common::sync::Reply<Resolved> reply) {
  std::optional<Resolved> resolved = co_await common::sync::reply_if_sent(reply);
  co_return LookupEnd{std::move(resolved)};
}

// Returns normally at the limit, which lets it win the race. If the answer comes first, the wait
// is cancelled.
asio::awaitable<void> lookup_expiry() {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, kLookupLimit);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<Resolved> resolve_in_time(std::string host, std::uint16_t port) {
  using namespace asio::experimental::awaitable_operators;
  auto [sender, reply] = common::sync::reply<Resolved>();
  // The job owns its host name and sender, so it can finish after this coroutine has given up on
  // it.
  asio::post(lookup_threads(), [sender = std::move(sender), host = std::move(host), port]() mutable {
    sender.send(resolve(host, port));
  });
  auto race = lookup_answer(std::move(reply)) || lookup_expiry();
  auto first = co_await std::move(race);
  Resolved out;
  // The index follows the operands of ||: 0 is the answer, 1 the expiry.
  if (first.index() == 1) out.error = "timed out";
  else if (auto& got = std::get<0>(first).resolved) out = std::move(*got);
  else out.error = "the lookup ended without an answer";
  co_return out;
}

}  // namespace

// Asked twice for each transfer: about each address before connecting, and about the actual peer
// afterwards.
bool remote_ip_is_disallowed(const asio::ip::address& address) {
  if (address.is_v4()) return v4_disallowed(address.to_v4());
  return v6_disallowed(address.to_v6());
}

// The text behind `uri` must stay alive until the coroutine ends, because the parsed URL is a view
// into it.
asio::awaitable<RemoteFileTarget> validate_remote_file_url(std::string_view uri) {
  auto parsed = boost::urls::parse_uri(uri);
  if (!parsed) throw Refusal(http::Status::bad_request, "invalid remote file uri: " + parsed.error().message());
  const boost::urls::url_view url = *parsed;
  RemoteFileTarget target;
  const std::string scheme = lower_ascii(std::string(url.scheme()));
  if (scheme != "http" && scheme != "https")
    throw Refusal(http::Status::bad_request, "unsupported remote file uri scheme");
  target.tls = scheme == "https";
  if (!url.has_authority() || url.encoded_host().empty())
    throw Refusal(http::Status::bad_request, "remote uri is missing a host");

  // Set when the host is written as an address; the lookup is then skipped, but the address check
  // at the end still applies.
  std::optional<asio::ip::address> literal;
  switch (url.host_type()) {
    case boost::urls::host_type::ipv4:
      literal = asio::ip::address_v4(url.host_ipv4_address().to_uint());
      target.host = url.host_ipv4_address().to_string();
      break;
    case boost::urls::host_type::ipv6:
      literal = asio::ip::address_v6(url.host_ipv6_address().to_bytes());
      // Written without brackets and in Asio's own form, which proxy_remote_file relies on to
      // recognise a literal.
      target.host = literal->to_string();
      break;
    case boost::urls::host_type::name:
      target.host = lower_ascii(url.host_name());
      break;
    default:
      throw Refusal(http::Status::bad_request, "invalid remote file uri: unsupported host form");
  }
  // Refuses this name without a lookup. Other names that lead to local addresses are caught by the
  // address check.
  if (target.host == "localhost")
    throw Refusal(http::Status::forbidden, "remote file host resolves to a local address");

  std::uint16_t port = target.tls ? 443 : 80;
  if (url.has_port() && !url.port().empty()) {
    // port_number gives 0 for a number that does not fit 16 bits, so "70000" is told apart from a
    // real "0" by its text.
    if (url.port_number() == 0 && url.port() != "0")
      throw Refusal(http::Status::bad_request, "invalid remote file uri: invalid port number");
    port = url.port_number();
  }
  // Keeps the brackets of an IPv6 host and an explicit port, as the Host header needs them.
  target.host_header = std::string(url.encoded_host_and_port());
  // An empty path becomes "/", so a URI with just the query a=1 is requested as "/?a=1". The
  // fragment is not sent.
  target.target = url.encoded_path().empty() ? "/" : std::string(url.encoded_path());
  if (url.has_query()) target.target += "?" + std::string(url.encoded_query());

  if (literal) {
    target.addresses.emplace_back(*literal, port);
  } else {
    // Not Asio's own resolver: it runs every lookup of the service on one
    // thread, so one slow name would hold up the others.
    auto lookup = resolve_in_time(target.host, port);
    Resolved resolved = co_await std::move(lookup);
    if (!resolved.error.empty())
      throw Refusal(http::Status::bad_gateway, "failed to resolve remote file host: " + resolved.error);
    target.addresses = std::move(resolved.addresses);
    if (target.addresses.empty()) throw Refusal(http::Status::bad_gateway, "remote file host did not resolve");
  }
  // One disallowed address refuses the whole target instead of being dropped from the list.
  for (const auto& endpoint : target.addresses)
    if (remote_ip_is_disallowed(endpoint.address()))
      throw Refusal(http::Status::forbidden, std::string(kPrivateAddress));
  co_return target;
}

// The referenced arguments must live until the reply is returned; the body function does not use
// them, and the exchange has its own copy of the limits.
asio::awaitable<http::Reply> proxy_remote_file(const RemoteFileTarget& target, const std::string& name,
                                               const std::optional<std::string>& type, bool inline_asked,
                                               RemoteLimits limits) {
  auto ex = co_await asio::this_coro::executor;
  if (!target.tls) {
    auto exchange = std::make_shared<Exchange<beast::tcp_stream>>(limits, ex);
    co_await connect(exchange->stream, target, limits);
    auto reply = co_await finish(exchange, target, name, type, inline_asked);
    co_return reply;
  }
  // The stream's session holds its own reference to the context's settings.
  ssl::context context(ssl::context::tls_client);
  beast::error_code ec;
  // Loads the system's trusted certificates, without which peer verification would have nothing to
  // check against.
  context.set_default_verify_paths(ec);
  if (ec) throw Refusal(http::Status::internal_server_error, "failed to build remote file client: " + ec.message());
  // Must come before the stream is made, because a session takes its verify mode from the context
  // at creation.
  context.set_verify_mode(ssl::verify_peer);
  using TlsStream = beast::ssl_stream<beast::tcp_stream>;
  auto exchange = std::make_shared<Exchange<TlsStream>>(limits, beast::tcp_stream(ex), context);
  co_await connect(beast::get_lowest_layer(exchange->stream), target, limits);
  // verify_peer alone would accept a valid certificate issued for another host; this ties it to
  // the requested one.
  exchange->stream.set_verify_callback(ssl::host_name_verification(target.host));
  // A server name in the handshake must be a DNS name, so it is left out when the host is itself
  // an address.
  const bool literal = target.addresses.size() == 1 && target.addresses.front().address().to_string() == target.host;
  if (!literal && !SSL_set_tlsext_host_name(exchange->stream.native_handle(), target.host.c_str()))
    throw Refusal(http::Status::internal_server_error, "failed to build remote file client: server name refused");
  // Replaces the connect deadline, so the handshake gets a full read limit of its own.
  beast::get_lowest_layer(exchange->stream).expires_after(limits.read);
  auto [handshake_ec] =
      co_await exchange->stream.async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
  // A certificate that fails verification ends up here too and is answered as a 502.
  if (handshake_ec) upstream_failed(handshake_ec.message());
  auto reply = co_await finish(exchange, target, name, type, inline_asked);
  co_return reply;
}

}  // namespace server::uploads
