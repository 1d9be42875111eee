#include "server/http/server.hpp"

#include "common/error.hpp"
#include "common/logging.hpp"
#include "common/logging_hot.hpp"
#include "common/task_group.hpp"
#include "server/http/detail/websocket_impl.hpp"
#include "server/http/target.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <functional>
#include <list>
#include <mutex>
#include <vector>

namespace server::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr std::size_t kBodyReadSize = 64 * 1024;
// After a refusal sent before the body was read, what the client still sends
// is read and dropped for this long before the close: closing with unread
// bytes resets the connection, and a client still sending would see the
// reset instead of the answer.
constexpr std::chrono::seconds kLingerTime{2};
// A connection on the reserve descriptor gets this long for its head.
constexpr std::chrono::seconds kFullTableHeaderTime{2};

constexpr std::string_view kBodyTooLarge = "Failed to buffer the request body: length limit exceeded";
constexpr std::string_view kBodiesBusy = "Too many request bodies are being received at once; try again shortly";
constexpr std::string_view kTableFull = "Too many open connections; try again shortly";

auto logger() { return common::logging::get("server::http"); }

constexpr std::uint16_t kGoingAway = 1001;

bool refusable_parse_error(const beast::error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
         ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

}  // namespace

struct Server::State {
  // An open connection; a stop reaches it through its task's cancellation.
  struct Connection {
    // Its place in `connections`, so that leaving costs the same with ten thousand open.
    std::list<std::shared_ptr<Connection>>::iterator place;
  };

  asio::any_io_executor executor;
  std::shared_ptr<const Router> router;
  Limits limits;
  std::shared_ptr<common::TaskGroup> tasks;
  std::shared_ptr<tcp::acceptor> acceptor;
  std::atomic<bool> stopping{false};
  // Bytes the request bodies of all connections hold.
  std::atomic<std::size_t> buffered{0};
  // A descriptor kept for the connection that comes when none is left.
  std::atomic<int> reserve{-1};
  mutable std::mutex mutex;
  std::list<std::shared_ptr<Connection>> connections;

  ~State() {
    if (const int fd = reserve.exchange(-1); fd >= 0) ::close(fd);
  }
  void refill_reserve() {
    if (const int old = reserve.exchange(::open("/dev/null", O_RDONLY | O_CLOEXEC)); old >= 0) ::close(old);
  }

  std::shared_ptr<Connection> enlist() {
    auto c = std::make_shared<Connection>();
    std::lock_guard lock(mutex);
    c->place = connections.insert(connections.end(), c);
    return c;
  }
  void delist(const std::shared_ptr<Connection>& c) {
    std::lock_guard lock(mutex);
    connections.erase(c->place);
  }
};

namespace {

using State = Server::State;

// This connection's share of State::buffered, given back at its end.
class BodyShare {
 public:
  BodyShare(std::atomic<std::size_t>& total, std::size_t cap) : total_(total), cap_(cap) {}
  ~BodyShare() { total_.fetch_sub(held_); }
  BodyShare(const BodyShare&) = delete;
  BodyShare& operator=(const BodyShare&) = delete;
  // Grows the share to `bytes`; false when all bodies together would pass the cap.
  bool grow(std::size_t bytes) {
    if (bytes <= held_) return true;
    const std::size_t more = bytes - held_;
    if (total_.fetch_add(more) + more > cap_) {
      total_.fetch_sub(more);
      return false;
    }
    held_ = bytes;
    return true;
  }

 private:
  std::atomic<std::size_t>& total_;
  std::size_t cap_;
  std::size_t held_ = 0;
};

// The handler's answer, boxed: `||` would flatten the variant.
struct Handled {
  std::optional<Reply> reply;
  std::string failure;
};

asio::awaitable<Handled> run_handler(const Handler& handler, Request& request) {
  Handled handled;
  try {
    Reply answered = co_await handler(request);
    handled.reply.emplace(std::move(answered));
  } catch (const std::exception& e) {
    handled.failure = e.what();
  }
  co_return handled;
}

// Returns once the client has closed the connection while its request is
// being answered, so the handler is cancelled rather than left to run to
// its own limit. Bytes the client sent meanwhile (a pipelined request) are
// left unread: the watch then only waits to be cancelled.
asio::awaitable<void> client_closed(tcp::socket& socket) {
  co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
  auto [ec] = co_await socket.async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  char byte = 0;
  const auto got = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) co_return;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer never(ex, asio::steady_timer::duration::max());
  auto [wait_ec] = co_await never.async_wait(asio::as_tuple(asio::use_awaitable));
  (void)wait_ec;
}

asio::awaitable<void> write_refusal(beast::tcp_stream& stream, Status status, std::string_view body,
                                    std::chrono::milliseconds limit) {
  Response response = body.empty() ? empty(status) : text(status, std::string(body));
  response.keep_alive(false);
  response.prepare_payload();
  stream.expires_after(limit);
  auto [ec, n] = co_await bhttp::async_write(stream, response, asio::as_tuple(asio::use_awaitable));
  (void)ec;
  (void)n;
}

bool expects_continue(const Request& request) {
  auto expect = request.header(Field::expect);
  return expect && beast::iequals(*expect, "100-continue");
}

asio::awaitable<bool> cancelled() {
  auto cs = co_await asio::this_coro::cancellation_state;
  co_return cs.cancelled() != asio::cancellation_type::none;
}

// Waits for a stop while a socket session runs: a graceful stop (total
// cancellation) starts the close handshake, which the session then sees as
// its socket's end; anything else (a hard stop, the session's end) only ends
// the wait. Answers true: a completion of its own kind, which
// SessionEndsTheWait tells from the session's.
asio::awaitable<bool> close_on_stop(std::shared_ptr<WebSocket::Impl> impl) {
  co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer never(ex, asio::steady_timer::duration::max());
  auto [ec] = co_await never.async_wait(asio::as_tuple(asio::use_awaitable));
  (void)ec;
  auto cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() == asio::cancellation_type::total) detail::start_close(impl, kGoingAway);
  co_return true;
}

struct SessionEndsTheWait {
  // The session ended: the wait goes, without a close of its own.
  asio::cancellation_type operator()(const std::exception_ptr&) const { return asio::cancellation_type::terminal; }
  // The wait ended: the session runs on through its close handshake.
  asio::cancellation_type operator()(const std::exception_ptr&, bool) const { return asio::cancellation_type::none; }
};

// Runs a socket route's session on an accepted upgrade; the socket is closed
// when it ends, however it ends.
asio::awaitable<void> run_socket(const State& state, const std::shared_ptr<WebSocket::Impl>& impl,
                                 const SocketSession& session, const std::string& path) {
  // From here a graceful stop reaches this connection's children, which is
  // how the wait below hears of it; the session itself, a task of its own,
  // only hears of a hard one.
  co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
  if (state.stopping) detail::start_close(impl, kGoingAway);
  auto ex = co_await asio::this_coro::executor;
  WebSocket socket(impl);
  auto group = asio::experimental::make_parallel_group(asio::co_spawn(ex, session(socket), asio::deferred),
                                                       asio::co_spawn(ex, close_on_stop(impl), asio::deferred));
  auto both = std::move(group).async_wait(SessionEndsTheWait{}, asio::deferred);
  auto [order, failure, wait_failure, waited] = co_await std::move(both);
  (void)order;
  (void)wait_failure;
  (void)waited;
  detail::close_socket(*impl);
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const boost::system::system_error& e) {
      if (e.code() == asio::error::operation_aborted) throw;
      logger()->warn(
          "{}", common::logging::with_fields("socket session failed", {common::logging::display("path", path),
                                                                       common::logging::display("error", e.what())}));
    } catch (const std::exception& e) {
      logger()->warn(
          "{}", common::logging::with_fields("socket session failed", {common::logging::display("path", path),
                                                                       common::logging::display("error", e.what())}));
    }
  }
}

constexpr std::string_view kTarget = "server::http";

// One line a request, so at trace, and built only when the filter lets it through.
void log_request(const Request& request, unsigned status) {
  auto& log = common::logging::hot<kTarget>();
  if (!log.should_log(spdlog::level::trace)) return;
  log.trace("{}", common::logging::with_fields(
                      "request", {common::logging::display("method", std::string(request.message.method_string())),
                                  common::logging::display("target", target::redacted(request.path, request.query)),
                                  common::logging::display("status", std::to_string(status))}));
}

// The body pieces of a streamed answer: chunks on HTTP/1.1, the bare bytes
// (ended by the close) on HTTP/1.0.
class PieceWriter final : public BodyWriter {
 public:
  PieceWriter(beast::tcp_stream& stream, bool chunked, std::chrono::milliseconds limit)
      : stream_(stream), chunked_(chunked), limit_(limit) {}
  asio::awaitable<void> write(std::string_view piece) override {
    if (piece.empty()) co_return;
    stream_.expires_after(limit_);
    const asio::const_buffer bytes(piece.data(), piece.size());
    if (chunked_) co_await asio::async_write(stream_, bhttp::make_chunk(bytes), asio::use_awaitable);
    else co_await asio::async_write(stream_, bytes, asio::use_awaitable);
  }

 private:
  beast::tcp_stream& stream_;
  bool chunked_;
  std::chrono::milliseconds limit_;
};

struct StreamOutcome {
  bool complete = false;
};

// Never throws, so that `||` ends the client watch as soon as it returns.
asio::awaitable<StreamOutcome> produce_body(const Streamed& streamed, PieceWriter& writer, const std::string& path) {
  co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
  StreamOutcome outcome;
  try {
    co_await streamed.body(writer);
    outcome.complete = true;
  } catch (const boost::system::system_error& e) {
    if (e.code() != asio::error::operation_aborted)
      logger()->debug("{}", common::logging::with_fields(
                                "streamed body ended early",
                                {common::logging::display("path", path), common::logging::display("error", e.what())}));
  } catch (const std::exception& e) {
    logger()->debug(
        "{}", common::logging::with_fields("streamed body ended early", {common::logging::display("path", path),
                                                                         common::logging::display("error", e.what())}));
  }
  co_return outcome;
}

// Returns once the client has closed its side or the connection failed, so
// that a producer waiting on a slow source stops at once rather than at its
// next write. What the client sends meanwhile is dropped: the connection
// closes after the stream.
asio::awaitable<void> client_gone(tcp::socket& socket) {
  co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
  std::array<char, 512> scratch{};
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(scratch), asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) co_return;
  }
}

// Writes a streamed answer's head and then its body as the producer makes it.
asio::awaitable<void> write_streamed(beast::tcp_stream& stream, const Request& request, Streamed& streamed,
                                     const Limits& limits) {
  using namespace asio::experimental::awaitable_operators;
  bhttp::response<bhttp::empty_body> head;
  head.base() = streamed.head.base();
  head.version(request.message.version());
  head.keep_alive(false);
  const bool chunked = request.message.version() >= 11;
  if (chunked) head.chunked(true);
  bhttp::response_serializer<bhttp::empty_body> serializer(head);
  stream.expires_after(limits.write_time);
  auto [head_ec, head_n] = co_await bhttp::async_write_header(stream, serializer, asio::as_tuple(asio::use_awaitable));
  (void)head_n;
  if (head_ec || request.method() == Verb::head) co_return;
  PieceWriter writer(stream, chunked, limits.write_time);
  auto ended = co_await (produce_body(streamed, writer, request.path) || client_gone(stream.socket()));
  if (ended.index() != 0 || !std::get<0>(ended).complete) co_return;
  if (chunked) {
    stream.expires_after(limits.write_time);
    auto [ec, n] = co_await asio::async_write(stream, bhttp::make_chunk_last(), asio::as_tuple(asio::use_awaitable));
    (void)ec;
    (void)n;
  }
}

// One connection's requests in turn, in the steps of Beast's session loop:
// read a head, route it, read its body, answer it (a handler's answer, an
// upgrade or a streamed answer) and write the answer.
//
// The connection's one stop is its task's cancellation. A graceful one
// (total) reaches only the wait for the next head, so an idle connection
// closes at once and one inside a request closes after its answer (which
// reads Server::State::stopping); a hard one (terminal) ends every step.
// Turns any cancellation into a terminal one.
struct AnyStopEndsTheRead {
  asio::cancellation_type operator()(asio::cancellation_type type) const {
    return type == asio::cancellation_type::none ? type : asio::cancellation_type::terminal;
  }
};

class Session {
 public:
  // `on_reserve`: the connection holds the reserve descriptor; it answers
  // only Limits::answered_when_full and hands the reserve back at its end.
  Session(std::shared_ptr<State> state, tcp::socket socket, bool on_reserve)
      : state_(std::move(state)), reserve_{*state_, on_reserve}, stream_(std::move(socket)), on_reserve_(on_reserve) {
    beast::error_code ec;
    auto endpoint = stream_.socket().remote_endpoint(ec);
    if (!ec) peer_ = endpoint;
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  asio::awaitable<void> run();

 private:
  using Parser = bhttp::request_parser<bhttp::string_body>;
  // What an exchange leaves of the connection.
  enum class Then { next_request, close, handed_over };
  enum class Body { read, too_large, busy, failed };

  const Limits& limits() const { return state_->limits; }
  const Router& router() const { return *state_->router; }

  asio::awaitable<bool> read_head(Parser& parser);
  asio::awaitable<Then> exchange(Parser& parser);
  std::optional<Response> refuse_before_body(const Request& request, Router::Plan& plan, const Parser& parser,
                                             BodyShare& share) const;
  asio::awaitable<Body> read_body(const Request& request, const Router::Plan& plan, Parser& parser, BodyShare& share);
  asio::awaitable<Then> answer(Request& request, const Router::Plan& plan, Response& response);
  asio::awaitable<Then> write(const Request& request, Response& response, bool body_read);
  asio::awaitable<void> close();

  // Takes the reserve again once the socket below has closed.
  struct GiveBack {
    State& state;
    bool held;
    ~GiveBack() {
      if (held) state.refill_reserve();
    }
  };

  std::shared_ptr<State> state_;
  GiveBack reserve_;
  beast::tcp_stream stream_;
  bool on_reserve_;
  std::optional<tcp::endpoint> peer_;
  beast::flat_buffer buffer_;
  // Set when an answer went out before the body it refused was read.
  bool linger_ = false;
};

asio::awaitable<void> Session::run() {
  for (;;) {
    if (state_->stopping) break;
    Parser parser;
    if (!co_await read_head(parser)) break;
    const Then then = co_await exchange(parser);
    if (then == Then::handed_over) co_return;
    if (then == Then::close) break;
  }
  co_await close();
}

// False when there is no request to answer: the connection ended or was
// stopped while idle, or the head was refused (and the refusal sent).
asio::awaitable<bool> Session::read_head(Parser& parser) {
  parser.header_limit(static_cast<std::uint32_t>(limits().header_bytes));
  parser.body_limit(boost::none);  // set once the route is known
  stream_.expires_after(on_reserve_ ? std::chrono::milliseconds(kFullTableHeaderTime) : limits().header_time);
  // While it waits for a head, a graceful stop ends the connection as a hard
  // one would (Beast's reads let only terminal cancellation through).
  co_await asio::this_coro::reset_cancellation_state(AnyStopEndsTheRead{});
  auto [ec, n] = co_await bhttp::async_read_header(stream_, buffer_, parser, asio::as_tuple(asio::use_awaitable));
  (void)n;
  // Past the head the request is answered; a graceful stop that came meanwhile
  // is read from State::stopping.
  co_await asio::this_coro::reset_cancellation_state();
  if (!ec) co_return true;
  if (ec == bhttp::error::header_limit) {
    co_await write_refusal(stream_, Status::request_header_fields_too_large, "", limits().write_time);
  } else if (refusable_parse_error(ec)) {
    co_await write_refusal(stream_, Status::bad_request, "malformed request", limits().write_time);
  }
  co_return false;
}

asio::awaitable<Session::Then> Session::exchange(Parser& parser) {
  Request request;
  request.peer = peer_;
  request.message.base() = parser.get().base();
  auto target = target::normalise(std::string_view(parser.get().target().data(), parser.get().target().size()));
  if (!target) {
    co_await write_refusal(stream_, Status::bad_request, "invalid request target", limits().write_time);
    co_return Then::close;
  }
  request.path = std::move(target->path);
  request.query = std::move(target->query);

  Router::Plan plan = router().plan(request);
  // Held until the answer is written.
  BodyShare share(state_->buffered, limits().bodies_total);
  Response response;
  bool body_read = parser.is_done();
  if (auto refusal = refuse_before_body(request, plan, parser, share)) {
    response = std::move(*refusal);
  } else {
    const Body body = co_await read_body(request, plan, parser, share);
    if (body == Body::failed) co_return Then::close;
    if (body == Body::too_large) {
      response = text(Status::payload_too_large, std::string(kBodyTooLarge));
    } else if (body == Body::busy) {
      response = text(Status::service_unavailable, std::string(kBodiesBusy));
    } else {
      body_read = true;
      request.message.body() = std::move(parser.get().body());
      const Then then = co_await answer(request, plan, response);
      if (then != Then::next_request) co_return then;
    }
  }
  const Then then = co_await write(request, response, body_read);
  co_return then;
}

// The answers decided from the head alone, before a byte of the body is read.
std::optional<Response> Session::refuse_before_body(const Request& request, Router::Plan& plan, const Parser& parser,
                                                    BodyShare& share) const {
  const auto length = parser.content_length();
  if (on_reserve_ && request.path != limits().answered_when_full)
    return text(Status::service_unavailable, std::string(kTableFull));
  if (plan.answer) return std::move(plan.answer);
  if (length && *length > plan.body_limit) return text(Status::payload_too_large, std::string(kBodyTooLarge));
  if (length && !share.grow(*length)) return text(Status::service_unavailable, std::string(kBodiesBusy));
  return std::nullopt;
}

asio::awaitable<Session::Body> Session::read_body(const Request& request, const Router::Plan& plan, Parser& parser,
                                                  BodyShare& share) {
  if (parser.is_done()) co_return Body::read;
  if (expects_continue(request)) {
    bhttp::response<bhttp::empty_body> go_on(Status::continue_, request.message.version());
    stream_.expires_after(limits().write_time);
    auto [ec, n] = co_await bhttp::async_write(stream_, go_on, asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) co_return Body::failed;
  }
  parser.body_limit(plan.body_limit);
  stream_.expires_after(limits().body_time);
  // Beast reads into what the buffer holds spare, at least 512 bytes: a
  // large upload would otherwise arrive 512 bytes per read.
  if (buffer_.capacity() < kBodyReadSize) buffer_.reserve(kBodyReadSize);
  // Piece by piece, so that a body of no declared length is counted against
  // what all bodies may hold as it grows.
  while (!parser.is_done()) {
    auto [ec, n] = co_await bhttp::async_read_some(stream_, buffer_, parser, asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec == bhttp::error::body_limit) co_return Body::too_large;
    if (ec) co_return Body::failed;
    if (!share.grow(parser.get().body().size())) co_return Body::busy;
  }
  co_return Body::read;
}

// Runs the handler while the client stays; fills `response` unless the
// answer is an upgrade or a stream, which end the exchange here.
asio::awaitable<Session::Then> Session::answer(Request& request, const Router::Plan& plan, Response& response) {
  using namespace asio::experimental::awaitable_operators;
  auto race = run_handler(*plan.handler, request) || client_closed(stream_.socket());
  auto raced = co_await std::move(race);
  if (raced.index() == 1) co_return Then::close;  // the client has gone; the handler was cancelled
  Handled handled = std::move(std::get<0>(raced));
  if (!handled.reply) {
    if (co_await cancelled()) co_return Then::close;
    logger()->warn("{}", common::logging::with_fields("request handler failed",
                                                      {common::logging::display("path", request.path),
                                                       common::logging::display("error", handled.failure)}));
    response = text(Status::internal_server_error, "internal error");
    co_return Then::next_request;
  }
  Reply& reply = *handled.reply;
  if (auto* upgrade = std::get_if<Upgrade>(&reply)) {
    if (!boost::beast::websocket::is_upgrade(request.message)) {
      response = text(Status::bad_request, "expected a WebSocket upgrade");
      co_return Then::next_request;
    }
    const SocketSession session = std::move(upgrade->session);
    auto impl = std::make_shared<WebSocket::Impl>(std::move(stream_));
    const bool accepted = co_await detail::accept_websocket(impl, request.message);
    if (accepted) co_await run_socket(*state_, impl, session, request.path);
    co_return Then::handed_over;
  }
  if (auto* streamed = std::get_if<Streamed>(&reply)) {
    router().finish(request, streamed->head);
    co_await write_streamed(stream_, request, *streamed, limits());
    log_request(request, streamed->head.result_int());
    co_return Then::close;
  }
  response = std::move(std::get<Response>(reply));
  co_return Then::next_request;
}

asio::awaitable<Session::Then> Session::write(const Request& request, Response& response, bool body_read) {
  router().finish(request, response);
  const bool keep = body_read && request.message.keep_alive() && !state_->stopping && !on_reserve_;
  linger_ = !body_read;
  response.version(request.message.version());
  response.keep_alive(keep);
  response.prepare_payload();
  if (request.method() == Verb::head) {
    const auto size = response.body().size();
    response.body().clear();
    response.content_length(size);
  }
  stream_.expires_after(limits().write_time);
  auto [ec, n] = co_await bhttp::async_write(stream_, response, asio::as_tuple(asio::use_awaitable));
  (void)n;
  log_request(request, response.result_int());
  co_return ec || !keep ? Then::close : Then::next_request;
}

asio::awaitable<void> Session::close() {
  beast::error_code ignored;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  if (linger_) {
    stream_.expires_after(kLingerTime);
    std::array<char, 16 * 1024> scratch{};
    for (;;) {
      auto [ec, n] = co_await stream_.async_read_some(asio::buffer(scratch), asio::as_tuple(asio::use_awaitable));
      (void)n;
      if (ec) break;
    }
  }
  stream_.socket().close(ignored);
}

asio::awaitable<void> serve(std::shared_ptr<State> state, tcp::socket socket, bool on_reserve) {
  auto connection = state->enlist();
  struct Delist {
    State& state;
    std::shared_ptr<State::Connection> connection;
    ~Delist() { state.delist(connection); }
  } delist{*state, connection};
  Session session(state, std::move(socket), on_reserve);
  co_await session.run();
}

asio::awaitable<void> accept_loop(std::shared_ptr<State> state) {
  co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
  auto acceptor = state->acceptor;
  bool failing = false;
  for (;;) {
    asio::any_io_executor strand = asio::make_strand(state->executor);
    auto [ec, socket] = co_await acceptor->async_accept(strand, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor->is_open() || state->stopping) break;
      const bool full = ec == asio::error::no_descriptors || ec.value() == ENFILE;
      if (full && state->reserve < 0) state->refill_reserve();
      if (const int reserve = full ? state->reserve.exchange(-1) : -1; reserve >= 0) {
        // The reserve makes room for one connection, which is told the
        // table is full (or answered, on the one route kept for that).
        ::close(reserve);
        auto [again_ec, spare] = co_await acceptor->async_accept(strand, asio::as_tuple(asio::use_awaitable));
        if (!again_ec) {
          state->tasks->spawn(strand, serve(state, std::move(spare), true));
        } else {
          state->refill_reserve();
        }
      }
      // Out of descriptors and the like: the next attempt may work; a pause
      // keeps the loop from spinning meanwhile, and one warning tells.
      if (!failing)
        logger()->warn(
            "{}", common::logging::with_fields("accept failed", {common::logging::display("error", ec.message())}));
      failing = true;
      auto ex = co_await asio::this_coro::executor;
      asio::steady_timer pause(ex, std::chrono::milliseconds(50));
      auto [wait_ec] = co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      if (wait_ec) break;
      continue;
    }
    if (state->stopping) break;
    if (failing) logger()->info("accepting connections again");
    failing = false;
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    state->tasks->spawn(strand, serve(state, std::move(socket), false));
  }
  beast::error_code ignored;
  acceptor->close(ignored);
}

}  // namespace

std::shared_ptr<Server> Server::start(asio::any_io_executor executor, tcp::acceptor acceptor,
                                      std::shared_ptr<const Router> router, Limits limits) {
  auto state = std::make_shared<State>();
  state->executor = executor;
  state->router = std::move(router);
  state->limits = limits;
  state->refill_reserve();
  state->tasks = std::make_shared<common::TaskGroup>(executor, "http server");
  asio::any_io_executor strand = asio::make_strand(executor);
  const auto protocol = acceptor.local_endpoint().protocol();
  state->acceptor = std::make_shared<tcp::acceptor>(strand, protocol, acceptor.release());
  state->tasks->spawn(strand, accept_loop(state));
  return std::shared_ptr<Server>(new Server(state));
}

Server::~Server() {
  shutdown();
  state_->tasks->cancel(asio::cancellation_type::terminal);
}

void Server::shutdown() {
  state_->stopping = true;
  asio::post(state_->acceptor->get_executor(), [acceptor = state_->acceptor] {
    beast::error_code ignored;
    acceptor->close(ignored);
  });
  // Idle connections end at once; the others after the answer they are in.
  state_->tasks->cancel(asio::cancellation_type::total);
}

asio::awaitable<void> Server::stop(std::chrono::milliseconds grace) {
  shutdown();
  auto tasks = state_->tasks;
  co_await tasks->stop(grace);
}

std::size_t Server::open_connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->connections.size();
}

}  // namespace server::http
