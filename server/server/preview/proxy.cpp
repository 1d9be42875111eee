// The development-server proxy's HTTP side: the routing decision, the
// owner's relay and the share holder's read-only one.

#include "common/ascii.hpp"
#include "common/whatwg_url.hpp"
#include "server/http/request.hpp"
#include "server/preview/access.hpp"
#include "server/preview/proxy_socket.hpp"
#include "server/preview/server_proxy.hpp"
#include "server/preview/upstream.hpp"
#include "server/web_server/app_state.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <exception>
#include <memory>
#include <string>

namespace server::preview::server_proxy {

namespace asio = boost::asio;
using http::Field;

namespace {

constexpr std::string_view kShareOnlyReads = "Hollowmere shared Server Preview only supports GET and HEAD requests.";

constexpr std::array<std::string_view, 8> kHopByHop = {"te",
                                                       "trailer",
                                                       "upgrade",
                                                       "connection",
                                                       "keep-alive",
                                                       "transfer-encoding",
                                                       "proxy-authenticate",
                                                       "proxy-authorization"};
constexpr std::array<std::string_view, 8> kShareRequestHeaders = {
    "accept",    "accept-language", "range", "if-match", "if-none-match", "if-modified-since", "if-unmodified-since",
    "user-agent"};
constexpr std::array<std::string_view, 8> kShareResponseHeaders = {
    "content-type",  "content-length", "content-encoding", "content-language", "content-range",
    "accept-ranges", "etag",           "last-modified"};

bool readable(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c <= 0x7e);
  });
}

bool has_control(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7f;
  });
}

std::string_view trim(std::string_view text) {
  const auto space = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

std::string_view view(boost::beast::string_view text) { return {text.data(), text.size()}; }

http::Response redirect_to_app() {
  http::Response response = http::empty(http::Status::temporary_redirect);
  response.set(Field::location, "/hm/");
  return response;
}

// The path and query exactly as the browser sent them.
std::string target_of(const http::Request& request) {
  const std::string_view raw = view(request.message.target());
  if (!raw.empty() && raw.front() == '/') return std::string(raw);
  std::string target = request.path.empty() ? "/" : request.path;
  if (request.query) target += "?" + *request.query;
  return target;
}

// A Set-Cookie naming one of the system's own cookies ("hm_..."): only the
// service sets those.
bool sets_system_cookie(std::string_view value) { return trim(value).starts_with("hm_"); }

// Each branch of the overlap below takes a stop's total cancellation, as the
// producer of a streamed answer does.
asio::awaitable<void> write_piece(http::BodyWriter& writer, std::string_view piece) {
  co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
  co_await writer.write(piece);
}

struct NextPiece {
  std::string_view piece;
  std::exception_ptr failed;
};

// A failed read is held back rather than thrown, so that it does not cancel
// the write beside it: the browser still gets every byte that came before.
asio::awaitable<NextPiece> read_piece(upstream::Exchange& exchange) {
  co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
  NextPiece next;
  try {
    next.piece = co_await exchange.read();
  } catch (...) {
    next.failed = std::current_exception();
  }
  co_return next;
}

// The next piece is read from the server while the last one is written to
// the browser, as the two ends of a direct connection run side by side; never
// more than that one piece ahead, so a browser that reads slowly still holds
// the server back. Both branches run on the connection's strand (the server
// gives each connection one), as a race must. The overlap costs two
// coroutines and a parallel group a piece, more than it saves on the last
// piece of a small answer (the most common kind).
asio::awaitable<void> relay_body(std::shared_ptr<upstream::Exchange> exchange, http::BodyWriter& writer) {
  using namespace asio::experimental::awaitable_operators;
  std::string_view piece = co_await exchange->read();
  while (!piece.empty()) {
    if (const auto left = exchange->left(); left && *left <= upstream::kPieceBytes) {
      co_await writer.write(piece);
      piece = co_await exchange->read();
      continue;
    }
    // The rest of a large body of known length moves inside the kernel,
    // when both connections allow it.
    if (auto* pass = http::socket_pass(writer); pass && exchange->straight()) {
      co_await writer.write(piece);
      if (co_await exchange->pass_rest(*pass)) co_return;
      piece = co_await exchange->read();
      continue;
    }
    NextPiece next = co_await (write_piece(writer, piece) && read_piece(*exchange));
    if (next.failed) std::rethrow_exception(next.failed);
    piece = next.piece;
  }
}

http::Streamed streamed_answer(const upstream::AnswerHead& head, std::shared_ptr<upstream::Exchange> exchange) {
  http::Streamed streamed;
  streamed.head.result(head.status);
  streamed.head.reason(head.reason);
  streamed.body = [exchange](http::BodyWriter& writer) { return relay_body(exchange, writer); };
  return streamed;
}

bool upstream_failure(const boost::system::system_error& e) { return e.code() != asio::error::operation_aborted; }

// After what a small answer's body came to, which goes with the head: how
// its read failed.
asio::awaitable<void> end_whole(std::exception_ptr failed) {
  std::rethrow_exception(failed);
  co_return;
}

// The bytes of small answers, kept for the next ones on the io thread that
// dropped them, a few per thread (at most kKeptBodies x 64 KiB): a fresh
// 64 KiB block for every answer went through the allocator's trimming of
// the heap, so each request faulted its pages in and had them zeroed again.
// A kept block of the same size is reused as it is, with no zeroing.
constexpr std::size_t kKeptBodies = 16;
struct KeptBodies {
  std::array<std::string*, kKeptBodies> blocks{};
  std::size_t count = 0;
  ~KeptBodies();
};
// Set once the thread's store is gone: a block dropped after that (while
// the thread ends) is freed instead.
thread_local bool kept_bodies_gone = false;
thread_local KeptBodies kept_bodies;
KeptBodies::~KeptBodies() {
  while (count > 0) delete blocks[--count];
  kept_bodies_gone = true;
}

struct KeepBody {
  void operator()(std::string* block) const noexcept {
    if (kept_bodies_gone || kept_bodies.count == kKeptBodies) {
      delete block;
      return;
    }
    kept_bodies.blocks[kept_bodies.count++] = block;
  }
};
using BodyBlock = std::unique_ptr<std::string, KeepBody>;

BodyBlock body_block(std::size_t size) {
  BodyBlock block;
  if (!kept_bodies_gone && kept_bodies.count > 0) block.reset(kept_bodies.blocks[--kept_bodies.count]);
  else block.reset(new std::string());
  block->resize(size);
  return block;
}

// A small answer of known length is read whole before it is answered, so
// that its body goes to the browser in one write rather than piece by piece
// as it comes, and together with the head: each write is a wake-up of the
// browser, and most answers are small. It is read straight into the bytes
// that go out. One cut short goes out as far as it came, then ends the
// connection, as it would streamed.
asio::awaitable<http::Streamed> small_read_whole(http::Streamed streamed, std::shared_ptr<upstream::Exchange> exchange,
                                                 const http::Request& request) {
  const auto left = exchange->left();
  const unsigned status = streamed.head.result_int();
  const bool small = request.method() != http::Verb::head && status / 100 != 1 && status != 204 && status != 304 &&
                     left && *left > 0 && *left <= upstream::kPieceBytes;
  if (!small) co_return streamed;
  BodyBlock block = body_block(static_cast<std::size_t>(*left));
  std::string& body = *block;
  std::size_t came = 0;
  std::exception_ptr failed;
  try {
    for (;;) {
      const std::size_t got = co_await exchange->read_into(body.data() + came, body.size() - came);
      if (got == 0) break;
      came += got;
    }
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
    failed = std::current_exception();
  } catch (const std::exception&) {
    failed = std::current_exception();
  }
  body.resize(came);
  streamed.ready = std::move(block);
  if (failed) streamed.body = [failed](http::BodyWriter&) { return end_whole(failed); };
  else streamed.body = nullptr;
  co_return streamed;
}

asio::awaitable<http::Reply> proxy_owner_http(std::shared_ptr<const upstream::Pool> pool, std::uint16_t port,
                                              http::Request& request, const web_server::auth::AuthState& auth) {
  upstream::Outgoing outgoing;
  outgoing.method = std::string(view(request.message.method_string()));
  outgoing.target = target_of(request);
  const std::string token = auth.token ? std::string(auth.token->value()) : std::string();
  for (const auto& field : request.headers()) {
    const std::string name = common::ascii::lower(view(field.name_string()));
    if (is_hop_by_hop_header(name) || name == "host" || name == "cookie") continue;
    if (name == "authorization" && auth.token && is_daemon_authorization(view(field.value()), token)) continue;
    outgoing.headers.emplace_back(std::string(view(field.name_string())), std::string(view(field.value())));
  }
  if (auto cookie = application_cookie_header(request.headers())) outgoing.headers.emplace_back("cookie", *cookie);
  http::BodyReader* body = request.body_reader;
  if (body && body->has_body())
    outgoing.framing = body->length() ? upstream::Outgoing::Framing::sized : upstream::Outgoing::Framing::chunked;

  std::shared_ptr<upstream::Exchange> exchange;
  upstream::AnswerHead head;
  try {
    auto started = co_await upstream::Exchange::start(pool, port, std::move(outgoing));
    exchange = std::move(started);
    if (body && body->has_body()) head = co_await upstream::send_body_reading_head(*body, *exchange);
    else head = co_await exchange->read_head();
  } catch (const boost::system::system_error& e) {
    if (!upstream_failure(e)) throw;
    co_return upstream_error(port, e.code().message());
  }
  http::Streamed streamed = streamed_answer(head, exchange);
  for (const auto& [name, value] : head.headers) {
    const std::string lower = common::ascii::lower(name);
    if (is_hop_by_hop_header(lower)) continue;
    if (lower == "set-cookie" && sets_system_cookie(value)) continue;
    streamed.head.insert(name, value);
  }
  auto answer = co_await small_read_whole(std::move(streamed), std::move(exchange), request);
  co_return answer;
}

asio::awaitable<http::Reply> proxy_share_request(std::shared_ptr<const upstream::Pool> pool, std::uint16_t port,
                                                 http::Request& request) {
  if (request.method() != http::Verb::get && request.method() != http::Verb::head) {
    http::Response refused = http::text(http::Status::method_not_allowed, std::string(kShareOnlyReads));
    refused.set(Field::allow, "GET, HEAD");
    co_return refused;
  }
  if (request.header(Field::upgrade)) co_return http::empty(http::Status::not_implemented);
  upstream::Outgoing outgoing;
  outgoing.method = std::string(view(request.message.method_string()));
  outgoing.target = target_of(request);
  for (auto name : kShareRequestHeaders)
    if (auto value = request.header(name)) outgoing.headers.emplace_back(std::string(name), std::string(*value));

  std::shared_ptr<upstream::Exchange> exchange;
  upstream::AnswerHead head;
  try {
    auto started = co_await upstream::Exchange::start(pool, port, std::move(outgoing));
    exchange = std::move(started);
    head = co_await exchange->read_head();
  } catch (const boost::system::system_error& e) {
    if (!upstream_failure(e)) throw;
    co_return upstream_error(port, e.code().message());
  }
  const auto first = [&](std::string_view name) -> std::optional<std::string> {
    for (const auto& [n, value] : head.headers)
      if (common::ascii::iequals(n, name)) return value;
    return std::nullopt;
  };
  http::Streamed streamed = streamed_answer(head, exchange);
  for (auto name : kShareResponseHeaders)
    if (auto value = first(name)) streamed.head.set(name, *value);
  if (auto location = first("location"))
    if (auto rewritten = rewrite_loopback_location(*location, port)) streamed.head.set(Field::location, *rewritten);
  auto answer = co_await small_read_whole(std::move(streamed), std::move(exchange), request);
  co_return answer;
}

asio::awaitable<http::Reply> proxy_request_inner(std::shared_ptr<const upstream::Pool> pool, http::Request& request) {
  if (request.path == "/hm" || request.path.starts_with("/hm/")) co_return redirect_to_app();
  if (auto dest = request.header("sec-fetch-dest"); dest && readable(*dest) && *dest == "serviceworker")
    co_return http::empty(http::Status::forbidden);
  const auto* auth = request.extension<web_server::auth::AuthState>();
  if (!auth) co_return redirect_to_app();
  auto cookie = access::extract_cookie(request, kServerCookie);
  if (!cookie) co_return redirect_to_app();
  auto verified = verified_server_entry(*cookie, *auth);
  if (!verified) co_return invalid_cookie_response();
  const auto* server = std::get_if<common::previews::types::ServerPreview>(&verified->entry.kind);
  if (!server) co_return invalid_cookie_response();
  const std::uint16_t port = server->port;
  if (verified->shared) {
    auto shared = co_await proxy_share_request(pool, port, request);
    co_return shared;
  }
  if (request.header(Field::upgrade)) {
    auto socket = co_await proxy_owner_websocket(port, request, *auth);
    co_return socket;
  }
  auto owner = co_await proxy_owner_http(pool, port, request, *auth);
  co_return owner;
}

}  // namespace

asio::awaitable<http::Reply> server_proxy_fallback(http::Request& request) {
  const auto* state = request.extension<web_server::ServerProxyState>();
  const auto* client = request.extension<upstream::ProxyClient>();
  if (!state || !client || !client->pool) co_return redirect_to_app();
  http::Reply reply = co_await proxy_request_inner(client->pool, request);
  if (auto* response = std::get_if<http::Response>(&reply)) {
    response->set(Field::cache_control, "no-store");
  } else if (auto* streamed = std::get_if<http::Streamed>(&reply)) {
    streamed->head.set(Field::cache_control, "no-store");
  } else if (auto* upgrade = std::get_if<http::Upgrade>(&reply)) {
    upgrade->headers.set(Field::cache_control, "no-store");
  }
  co_return reply;
}

http::Response upstream_error(std::uint16_t port, std::string_view error) {
  return http::text(http::Status::bad_gateway,
                    fmt::format("Server Preview upstream 127.0.0.1:{} error: {}", port, error));
}

bool is_hop_by_hop_header(std::string_view name) {
  return std::any_of(kHopByHop.begin(), kHopByHop.end(),
                     [&](std::string_view hop) { return common::ascii::iequals(hop, name); });
}

bool is_daemon_authorization(std::string_view value, std::string_view service_token) {
  if (!readable(value) || value.size() < 7) return false;
  if (!value.starts_with("Bearer ") && !value.starts_with("bearer ")) return false;
  const std::string_view presented = trim(value.substr(7));
  if (presented.size() != service_token.size() || service_token.empty()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < presented.size(); ++i)
    difference |= static_cast<unsigned char>(presented[i] ^ service_token[i]);
  return difference == 0;
}

std::optional<std::string> application_cookie_header(const http::Fields& headers) {
  std::string joined;
  bool any = false;
  for (const auto& field : headers) {
    if (field.name() != Field::cookie) continue;
    const std::string_view value = view(field.value());
    if (!readable(value)) continue;
    std::size_t start = 0;
    for (;;) {
      const auto end = value.find(';', start);
      const std::string_view piece = trim(value.substr(start, end == std::string_view::npos ? end : end - start));
      const std::string_view name = trim(piece.substr(0, piece.find('=')));
      if (piece.find('=') == std::string_view::npos || (name != "hm_owner" && name != kServerCookie)) {
        if (any) joined += "; ";
        joined += piece;
        any = true;
      }
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
  }
  if (!any || has_control(joined)) return std::nullopt;
  return joined;
}

std::optional<std::string> rewrite_loopback_location(std::string_view value, std::uint16_t port) {
  if (!readable(value)) return std::nullopt;
  auto url = common::whatwg_url::parse(value);
  if (!url) return std::string(value);
  const auto effective = url->port ? url->port : common::whatwg_url::default_port(url->scheme);
  if (!effective || *effective != port) return std::string(value);
  const std::string host = common::ascii::lower(url->host.value_or(""));
  if (host != "localhost" && host != "127.0.0.1" && host != "[::1]") return std::string(value);
  std::string relative;
  if (url->opaque_path) {
    relative = url->path.empty() ? std::string() : url->path.front();
  } else {
    for (const auto& segment : url->path) relative += "/" + segment;
    if (relative.empty()) relative = "/";
  }
  if (url->query) relative += "?" + *url->query;
  if (url->fragment) relative += "#" + *url->fragment;
  if (has_control(relative)) return std::nullopt;
  return relative;
}

}  // namespace server::preview::server_proxy
