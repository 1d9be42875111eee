#include "server/preview/upstream.hpp"

#include "common/cancellation.hpp"
#include "server/http/server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <exception>

namespace server::preview::upstream {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// An idle connection the server has closed (or written to unasked) reads
// as ready; a live one has nothing to read.
bool still_idle(tcp::socket& socket) {
  char byte = 0;
  const auto got = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// What a kept connection shows when its server closed it while it was idle.
bool stale_connection_error(const beast::error_code& ec) {
  return ec == bhttp::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe || ec == bhttp::error::partial_message;
}

}  // namespace

struct Connection {
  explicit Connection(tcp::socket socket) : stream(std::move(socket)) {}
  beast::tcp_stream stream;
  beast::flat_buffer buffer;
};

Pool::Pool(std::size_t idle_per_port, std::chrono::seconds idle_time, std::chrono::milliseconds write_time)
    : idle_per_port_(idle_per_port), idle_time_(idle_time), write_time_(write_time) {}
Pool::~Pool() = default;

std::unique_ptr<Connection> Pool::take(std::uint16_t port, const asio::any_io_executor& executor) const {
  const asio::any_io_executor wanted = http::outside_strand(executor);
  std::unique_lock lock(mutex_);
  auto it = idle_.find(port);
  if (it == idle_.end()) return nullptr;
  auto& kept = it->second;
  const auto now = std::chrono::steady_clock::now();
  for (auto i = kept.size(); i-- > 0;) {
    const auto at = kept.begin() + static_cast<std::ptrdiff_t>(i);
    if (now - at->since > idle_time_) {
      kept.erase(at);  // closed as it goes
      continue;
    }
    // One of another io context's stays for a caller of that context: as
    // it is, still registered with its reactor, since handing its
    // descriptor to a new socket of the caller's executor cost three system
    // calls a request, and using it from here would hand each of its
    // completions to the other context's thread.
    if (at->connection->stream.get_executor() != wanted) continue;
    if (!still_idle(at->connection->stream.socket())) {
      kept.erase(at);
      continue;
    }
    std::unique_ptr<Connection> taken = std::move(at->connection);
    kept.erase(at);
    return taken;
  }
  return nullptr;
}

void Pool::give_back(std::uint16_t port, std::unique_ptr<Connection> connection) const {
  std::lock_guard lock(mutex_);
  auto& kept = idle_[port];
  const auto now = std::chrono::steady_clock::now();
  std::erase_if(kept, [&](const Idle& idle) { return now - idle.since > idle_time_; });
  if (kept.size() >= idle_per_port_) kept.erase(kept.begin());
  kept.push_back(Idle{std::move(connection), now});
}

std::size_t Pool::idle(std::uint16_t port) const {
  std::lock_guard lock(mutex_);
  auto it = idle_.find(port);
  return it == idle_.end() ? 0 : it->second.size();
}

struct Exchange::State {
  State(std::shared_ptr<const Pool> p, std::uint16_t prt, std::unique_ptr<Connection> kept, bool was_kept)
      : pool(std::move(p)), port(prt), connection(std::move(kept)), reused(was_kept) {}

  std::shared_ptr<const Pool> pool;
  std::uint16_t port;
  // None once it has gone back to the pool.
  std::unique_ptr<Connection> connection;
  bool reused;
  // The request's head as it goes out, kept for a second connection.
  std::string head;
  bool head_request = false;
  Outgoing::Framing framing = Outgoing::Framing::none;
  bool body_ended = false;
  bool wrote_body = false;
  std::optional<bhttp::response_parser<bhttp::buffer_body>> parser;
  // Two, taken in turn, so that one can be written out while the next is
  // read. Left uninitialised: a new exchange comes with every request, and
  // zeroing them would cost a pass over them per request.
  struct Piece {
    std::unique_ptr<char[]> bytes;
    std::size_t size = 0;
  };
  std::array<Piece, 2> pieces;
  std::size_t next_piece = 0;
  // What is left of a body of known length once the parser holds none of it:
  // read straight from the socket from then on.
  std::optional<std::uint64_t> unparsed;
  bool done = false;

  asio::awaitable<beast::error_code> send_head() {
    writing();
    auto [ec, n] = co_await asio::async_write(stream(), asio::buffer(head), asio::as_tuple(asio::use_awaitable));
    (void)n;
    co_return ec;
  }
  // The piece that the next read fills, at least `size` bytes.
  char* piece(std::size_t size) {
    Piece& next = pieces[next_piece];
    if (next.size < size) {
      next.bytes.reset(new char[size]);
      next.size = size;
    }
    return next.bytes.get();
  }
  std::string_view hand_out(std::size_t size) {
    const std::string_view bytes(pieces[next_piece].bytes.get(), size);
    next_piece = 1 - next_piece;
    return bytes;
  }
  bool body_whole() const { return parser->is_done() || (unparsed && *unparsed == 0); }
  // Past what came with the head, a body of known length needs no parser:
  // it is read from the socket itself, without the copy out of the parser's
  // buffer. Whether it is so read from now on.
  bool straight() {
    if (!unparsed && buffer().size() == 0 && !parser->chunked())
      if (const auto left = parser->content_length_remaining()) unparsed = *left;
    return unparsed.has_value();
  }
  void new_parser() {
    parser.emplace();
    parser->header_limit(static_cast<std::uint32_t>(kMaxHeadBytes));
    parser->body_limit(boost::none);
    if (head_request) parser->skip(true);
  }
  // The connection goes back to the pool only when both sides keep it and
  // nothing of this exchange is left on it.
  void finish() {
    if (done) return;
    done = true;
    const bool request_whole = framing == Outgoing::Framing::none || body_ended;
    if (request_whole && parser && body_whole() && parser->keep_alive() && buffer().size() == 0)
      pool->give_back(port, std::move(connection));
  }
  // In place of a kept connection that the server had closed.
  void replace(tcp::socket fresh) {
    connection = std::make_unique<Connection>(std::move(fresh));
    reused = false;
  }
  // The stream's limit is set for the next read and the next write alike,
  // of each direction not under way: each operation sets its own.
  void writing() { stream().expires_after(pool->write_time()); }
  void reading() { stream().expires_never(); }
  beast::tcp_stream& stream() { return connection->stream; }
  beast::flat_buffer& buffer() { return connection->buffer; }
};

// The bytes Beast's serializer wrote for the same request, built in one
// string: a request<empty_body> allocated each header line apart and its
// serializer walked them piece by piece. Values lose their surrounding
// blanks as Beast's fields trimmed them; the Host is the connection's.
std::string head_bytes(const Outgoing& outgoing, std::uint16_t port) {
  const auto trimmed = [](std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
  };
  std::size_t size = outgoing.method.size() + outgoing.target.size() + 96;
  for (const auto& [name, value] : outgoing.headers) size += name.size() + value.size() + 4;
  std::string bytes;
  bytes.reserve(size);
  bytes.append(outgoing.method).append(" ").append(outgoing.target).append(" HTTP/1.1\r\n");
  const auto line = [&](std::string_view name, std::string_view value) {
    bytes.append(name).append(": ").append(trimmed(value)).append("\r\n");
  };
  for (const auto& [name, value] : outgoing.headers)
    if (!beast::iequals(name, "host") && !beast::iequals(name, "transfer-encoding")) line(name, value);
  line("Host", "127.0.0.1:" + std::to_string(port));
  if (outgoing.framing == Outgoing::Framing::chunked) line("Transfer-Encoding", "chunked");
  bytes.append("\r\n");
  return bytes;
}

// On the io context's own executor rather than the caller's strand: every
// operation on the connection is awaited, so it completes on the awaiting
// coroutine's executor all the same, and an operation on a strand's socket
// allocated a type-erased copy of the strand to count its work.
asio::awaitable<tcp::socket> open_connection(std::uint16_t port) {
  tcp::socket socket(http::outside_strand(co_await asio::this_coro::executor));
  co_await socket.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), asio::use_awaitable);
  socket.set_option(tcp::no_delay(true));
  co_return socket;
}

Exchange::Exchange(std::unique_ptr<State> state) : state_(std::move(state)) {}
Exchange::~Exchange() = default;

asio::awaitable<std::unique_ptr<Exchange>> Exchange::start(std::shared_ptr<const Pool> pool, std::uint16_t port,
                                                           Outgoing outgoing) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  std::unique_ptr<Connection> kept = pool->take(port, executor);
  const bool reused = kept != nullptr;
  if (!reused) {
    tcp::socket opened = co_await open_connection(port);
    kept = std::make_unique<Connection>(std::move(opened));
  }
  auto state = std::make_unique<State>(std::move(pool), port, std::move(kept), reused);
  state->head = head_bytes(outgoing, port);
  state->head_request = outgoing.method == "HEAD";
  state->framing = outgoing.framing;
  beast::error_code ec = co_await state->send_head();
  if (ec && state->reused && stale_connection_error(ec)) {
    tcp::socket fresh = co_await open_connection(port);
    state->replace(std::move(fresh));
    ec = co_await state->send_head();
  }
  if (ec) throw boost::system::system_error(ec);
  co_return std::unique_ptr<Exchange>(new Exchange(std::move(state)));
}

asio::awaitable<void> Exchange::write(std::string_view piece) {
  if (piece.empty()) co_return;
  auto& s = *state_;
  s.wrote_body = true;
  const asio::const_buffer bytes(piece.data(), piece.size());
  s.writing();
  if (s.framing == Outgoing::Framing::chunked)
    co_await asio::async_write(s.stream(), bhttp::make_chunk(bytes), asio::use_awaitable);
  else co_await asio::async_write(s.stream(), bytes, asio::use_awaitable);
}

asio::awaitable<void> Exchange::end_body() {
  auto& s = *state_;
  if (s.body_ended) co_return;
  s.body_ended = true;
  if (s.framing == Outgoing::Framing::chunked) {
    s.writing();
    co_await asio::async_write(s.stream(), bhttp::make_chunk_last(), asio::use_awaitable);
  }
}

asio::awaitable<AnswerHead> Exchange::read_head() {
  auto& s = *state_;
  // Room for a small answer's body beside its head, so that both come in
  // one read; Beast reads into what the buffer holds spare.
  if (s.buffer().capacity() < kPieceBytes) s.buffer().reserve(kPieceBytes);
  bool retried = false;
  for (;;) {
    s.new_parser();
    s.reading();
    auto [ec, n] =
        co_await bhttp::async_read_header(s.stream(), s.buffer(), *s.parser, asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec && s.reused && !retried && !s.wrote_body && s.framing == Outgoing::Framing::none &&
        stale_connection_error(ec)) {
      // The server closed the kept connection as this request went out.
      retried = true;
      tcp::socket fresh = co_await open_connection(s.port);
      s.replace(std::move(fresh));
      s.buffer().reserve(kPieceBytes);
      if (auto sent = co_await s.send_head()) throw boost::system::system_error(sent);
      continue;
    }
    if (ec) throw boost::system::system_error(ec);
    const unsigned status = s.parser->get().result_int();
    if (status / 100 == 1 && status != 101) continue;  // an interim answer
    AnswerHead head;
    head.status = status;
    head.reason = std::string(s.parser->get().reason());
    for (const auto& field : s.parser->get())
      head.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    // An answer without a body (to HEAD, a 204 or 304, a length of 0) is
    // whole already: its connection goes back now, as the server's side
    // sends the head alone and never reads on.
    if (s.body_whole()) s.finish();
    co_return head;
  }
}

bool Exchange::straight() {
  auto& s = *state_;
  return s.parser && !s.done && s.straight();
}

std::optional<std::uint64_t> Exchange::left() const {
  const auto& s = *state_;
  if (!s.parser || s.done || s.body_whole()) return 0;
  if (s.unparsed) return *s.unparsed;
  if (const auto left = s.parser->content_length_remaining()) return *left;
  return std::nullopt;
}

asio::awaitable<std::string_view> Exchange::read() {
  auto& s = *state_;
  if (!s.parser || s.done) co_return std::string_view();
  if (s.body_whole()) {
    s.finish();
    co_return std::string_view();
  }
  // Reads larger than Beast's 64 KiB once the socket itself is read.
  const std::size_t size =
      s.straight() ? static_cast<std::size_t>(std::min<std::uint64_t>(*s.unparsed, kSizedPieceBytes)) : kPieceBytes;
  const std::size_t got = co_await read_into(s.piece(size), size);
  co_return got == 0 ? std::string_view() : s.hand_out(got);
}

asio::awaitable<std::size_t> Exchange::read_into(char* into, std::size_t room) {
  auto& s = *state_;
  if (!s.parser || s.done) co_return 0;
  // Beast reads into what the buffer holds spare, at least 512 bytes: a
  // large body would otherwise come 512 bytes a read.
  if (s.buffer().capacity() < kPieceBytes) s.buffer().reserve(kPieceBytes);
  for (;;) {
    if (s.body_whole()) {
      s.finish();
      co_return 0;
    }
    if (room == 0) co_return 0;
    if (s.straight()) {
      const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(*s.unparsed, room));
      s.reading();
      auto [ec, n] = co_await s.stream().async_read_some(asio::buffer(into, size), asio::as_tuple(asio::use_awaitable));
      // A body cut short fails as the parser would have said it.
      if (ec == asio::error::eof) ec = bhttp::error::partial_message;
      if (ec) throw boost::system::system_error(ec);
      *s.unparsed -= n;
      co_return n;
    }
    s.parser->get().body().data = into;
    s.parser->get().body().size = room;
    s.reading();
    auto [ec, n] =
        co_await bhttp::async_read_some(s.stream(), s.buffer(), *s.parser, asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) throw boost::system::system_error(ec);
    const std::size_t got = room - s.parser->get().body().size;
    if (got > 0) co_return got;
  }
}

asio::awaitable<bool> Exchange::pass_rest(http::SocketPass& writer) {
  auto& s = *state_;
  if (!s.parser || s.done || s.body_whole() || !s.straight()) co_return false;
  co_await writer.pass(s.stream().socket(), *s.unparsed);
  *s.unparsed = 0;
  s.finish();
  co_return true;
}

namespace {

// What became of the request body.
struct Sending {
  std::exception_ptr browser_failed;
  std::exception_ptr server_failed;
};
struct Answered {
  std::optional<AnswerHead> head;
  std::exception_ptr failure;
};

// A read of the body that fails is the browser's failure only when nothing
// cut the sending short. A write that fails is kept either way: when the
// server took nothing for the write time, the answer's side fails first, as
// the closed socket ends its read, and raises the cancellation that ends
// this.
asio::awaitable<void> send_all(http::BodyReader& body, Exchange& exchange, Sending& sending) {
  for (;;) {
    std::string piece;
    std::exception_ptr browser_failed;
    try {
      piece = co_await body.read();
    } catch (...) {
      browser_failed = std::current_exception();
    }
    std::exception_ptr server_failed;
    if (!browser_failed) {
      try {
        if (piece.empty()) {
          co_await exchange.end_body();
          co_return;
        }
        co_await exchange.write(piece);
        continue;
      } catch (const boost::system::system_error&) {
        server_failed = std::current_exception();
      }
    }
    sending.server_failed = server_failed;
    const auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none)
      std::rethrow_exception(browser_failed ? browser_failed : server_failed);
    sending.browser_failed = browser_failed;
    co_return;
  }
}

// Until the body's end, a failure on either side, or an answer that
// refuses the rest. A browser that fails ends the wait for the answer: the
// server may wait for the rest of the body as long as it keeps the
// connection.
asio::awaitable<void> send_unless_refused(http::BodyReader& body, Exchange& exchange, Sending& sending,
                                          const common::Cancellation& refused,
                                          const common::Cancellation& browser_gone) {
  co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
  try {
    co_await refused.bind(send_all(body, exchange, sending), asio::cancellation_type::all);
  } catch (const boost::system::system_error&) {
    // Cut short: the rest of the body stays unsent, and the connection is not kept.
  }
  if (sending.browser_failed) browser_gone.cancel();
}

// An answer of 300 or more before the body's end refuses the rest of it, as
// curl takes one; a server that answers 2xx as it reads (a progress stream,
// an echo) is sent the rest. No answer at all ends the sending too.
asio::awaitable<Answered> answer_of(Exchange& exchange, const common::Cancellation& refused,
                                    const common::Cancellation& browser_gone) {
  co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
  Answered answered;
  try {
    AnswerHead head = co_await browser_gone.bind(exchange.read_head(), asio::cancellation_type::all);
    answered.head.emplace(std::move(head));
  } catch (...) {
    answered.failure = std::current_exception();
  }
  if (!answered.head || answered.head->status >= 300) refused.cancel();
  co_return answered;
}

}  // namespace

asio::awaitable<AnswerHead> send_body_reading_head(http::BodyReader& body, Exchange& exchange) {
  using namespace asio::experimental::awaitable_operators;
  const common::Cancellation refused;
  const common::Cancellation browser_gone;
  Sending sending;
  Answered answered = co_await (send_unless_refused(body, exchange, sending, refused, browser_gone) &&
                                answer_of(exchange, refused, browser_gone));
  if (sending.browser_failed) std::rethrow_exception(sending.browser_failed);
  if (!answered.head) std::rethrow_exception(sending.server_failed ? sending.server_failed : answered.failure);
  AnswerHead head = std::move(*answered.head);
  co_return head;
}

}  // namespace server::preview::upstream
