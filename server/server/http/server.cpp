#include "server/http/server.hpp"

#include "common/error.hpp"
#include "common/logging.hpp"
#include "common/logging_hot.hpp"
#include "common/sync.hpp"
#include "common/task_group.hpp"
#include "server/http/body_pass.hpp"
#include "server/http/detail/timed_socket.hpp"
#include "server/http/detail/websocket_impl.hpp"
#include "server/http/target.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffer_traits.hpp>
#include <boost/beast/core/buffers_cat.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <dlfcn.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <exception>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace server::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr std::size_t kBodyReadSize = 64 * 1024;
// What a read for a request's head takes at most, as Beast's own reads.
constexpr std::size_t kHeadReadSize = 64 * 1024;
// After a refusal sent before the body was read, what the client still sends
// is read and dropped for this long before the close: closing with unread
// bytes resets the connection, and a client still sending would see the
// reset instead of the answer.
constexpr std::chrono::seconds kLingerTime{2};
// A connection on the reserve descriptor gets this long for its head.
constexpr std::chrono::seconds kFullTableHeaderTime{2};
// The last descriptors of the table stay the program's own (its files, a
// child's pipes, what GLib and the sanitizers open when they must: GLib ends
// the program when it cannot make one): at most this many, an eighth of the
// table when that is less. A connection accepted onto them is answered as when
// the table is full, and only a few such at once.
constexpr rlim_t kProgramDescriptors = 64;
constexpr int kLastRoomConnections = 8;
constexpr std::chrono::minutes kShortWarningGap{1};

constexpr std::string_view kBodyTooLarge = "Failed to buffer the request body: length limit exceeded";
constexpr std::string_view kBodiesBusy = "Too many request bodies are being received at once; try again shortly";
constexpr std::string_view kTableFull = "Too many open connections; try again shortly";

auto http_server_logger() { return common::logging::get("server::http"); }

constexpr std::uint16_t kGoingAway = 1001;

// A strand over the io context's own executor where the server was given
// one: it is small enough to sit inside an any_io_executor, where a strand
// over an any_io_executor is not and went to the heap with every copy of the
// executor (each operation on the connection's socket makes some).
asio::any_io_executor connection_strand(const asio::any_io_executor& executor) {
  if (const auto* io = executor.target<asio::io_context::executor_type>()) return asio::make_strand(*io);
  return asio::make_strand(executor);
}

}  // namespace

asio::any_io_executor outside_strand(const asio::any_io_executor& executor) {
  if (const auto* strand = executor.target<asio::strand<asio::io_context::executor_type>>()) {
    return strand->get_inner_executor();
  }
  if (const auto* strand = executor.target<asio::strand<asio::any_io_executor>>()) return strand->get_inner_executor();
  return executor;
}

namespace {

// Gives the pages of freed blocks back to the system, whichever allocator
// the program runs with: the C library's keeps them until it is trimmed,
// jemalloc (the release program's) until its arenas are purged; it is looked
// up rather than linked, as the sanitizer builds run without it.
void release_free_memory() {
  ::malloc_trim(0);
  using Mallctl = int (*)(const char*, void*, std::size_t*, void*, std::size_t);
  static const auto mallctl = reinterpret_cast<Mallctl>(::dlsym(RTLD_DEFAULT, "mallctl"));
  // Arena 4096 is jemalloc's name for all of them.
  if (mallctl) mallctl("arena.4096.purge", nullptr, nullptr, nullptr, 0);
}

bool refusable_parse_error(const beast::error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
         ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

}  // namespace

struct Server::State {
  asio::any_io_executor executor;
  // Where accepted connections go, in turn: `executor` first, then the lanes.
  std::vector<asio::any_io_executor> places;
  std::size_t next_place = 0;  // the accept loop's own
  std::shared_ptr<const Router> router;
  Limits limits;
  // Every connection's task; its cancellation is each connection's one stop.
  std::shared_ptr<common::TaskGroup> tasks;
  std::shared_ptr<tcp::acceptor> acceptor;
  std::atomic<bool> stopping{false};
  // Bytes the request bodies of all connections hold.
  std::atomic<std::size_t> buffered{0};
  // A descriptor kept for the connection that comes when none is left.
  std::atomic<int> reserve{-1};
  // Connections open on the program's own last descriptors.
  std::atomic<int> last_room_connections{0};
  mutable std::mutex mutex;
  std::size_t connections = 0;

  ~State() {
    if (const int fd = reserve.exchange(-1); fd >= 0) ::close(fd);
  }
  void refill_reserve() {
    if (const int old = reserve.exchange(::open("/dev/null", O_RDONLY | O_CLOEXEC)); old >= 0) ::close(old);
  }

  void enlist() {
    std::lock_guard lock(mutex);
    ++connections;
  }
  void delist() {
    bool burst_over = false;
    {
      std::lock_guard lock(mutex);
      --connections;
      peak = std::max(peak, connections + 1);
      if (peak >= kBurstConnections && connections <= kQuietConnections) {
        peak = connections;
        burst_over = true;
      }
    }
    // A burst of connections leaves the allocator holding the pages their
    // buffers and frames took, and the program's memory stays up long after
    // the clients have gone. Once the burst is over they go back to the
    // system; this happens once per burst, not per connection.
    if (burst_over) release_free_memory();
  }
  static constexpr std::size_t kBurstConnections = 256;
  static constexpr std::size_t kQuietConnections = 16;
  // The most connections open at once since the last burst ended.
  std::size_t peak = 0;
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

// Cancels the connection's work once the client has closed the connection
// while its request is being answered, so the handler is cancelled rather
// than left to run to its own limit. The handler runs inside the connection's
// own coroutine and the wait is armed only while one runs: most answer before
// the client could go, and a request so costs no coroutine of its own nor a
// cancelled wait. A wait left pending after its handler ends is what the
// connection's read of its next request waits on (Session::read_head): a
// read queued behind it would complete a round of the scheduler after it on
// the same bytes. Bytes the client sent meanwhile (a pipelined request) are
// left unread and end the watch for this request. A readiness with nothing
// to read (one left over from reading the request) is waited out again, or a
// close after it would go unnoticed.
struct ClientWatch {
  // The session's cancellation: a hard stop of the connection emits it too.
  asio::cancellation_signal signal;
  bool handling = false;
  bool waiting = false;
  bool arming = false;
  bool gone = false;
  // The connection's wait for its next request's bytes, when it waits on
  // the pending wait, and the cancellation slot it came with.
  // (Held in an optional: Asio's move assignment of the handler copies it
  // into itself without end.)
  std::optional<asio::any_completion_handler<void(boost::system::error_code)>> next_request;
  asio::cancellation_slot next_request_slot;

  void hand_to_next_request(const boost::system::error_code& ec) {
    if (next_request_slot.is_connected()) next_request_slot.clear();
    next_request_slot = {};
    auto handler = std::move(*next_request);
    next_request.reset();
    std::move(handler)(ec);
  }
};

// Drops the connection's wait for its next request with the pending wait
// that would have ended it, when that one is destroyed unrun (the io
// context's end): held by the watch, the wait's handler and the coroutine
// frame behind it would hold the watch, and so each other, for ever.
class DropsNextRequest {
 public:
  explicit DropsNextRequest(std::shared_ptr<ClientWatch> watch) : watch_(std::move(watch)) {}
  DropsNextRequest(DropsNextRequest&& other) noexcept : watch_(std::move(other.watch_)) {}
  DropsNextRequest& operator=(DropsNextRequest&&) = delete;
  ~DropsNextRequest() {
    if (watch_ && watch_->next_request) {
      auto handler = std::move(*watch_->next_request);
      watch_->next_request.reset();
    }
  }
  // The watch, once the wait has ended: from then on the connection's next
  // wait is no longer this one's to drop.
  std::shared_ptr<ClientWatch> release() { return std::move(watch_); }

 private:
  std::shared_ptr<ClientWatch> watch_;
};

void watch_client(const std::shared_ptr<ClientWatch>& watch, tcp::socket& socket) {
  watch->handling = true;
  if (watch->waiting) return;
  watch->waiting = true;
  // Runs on the connection's strand (the socket's executor); the socket is
  // looked at only while a handler runs, when it is still the connection's.
  socket.async_wait(tcp::socket::wait_read,
                    [held = DropsNextRequest(watch), &socket](const boost::system::error_code& ec) mutable {
                      const std::shared_ptr<ClientWatch> watch = held.release();
                      watch->waiting = false;
                      if (watch->next_request) {
                        watch->hand_to_next_request(ec);
                        return;
                      }
                      if (ec || !watch->handling) return;
                      char byte = 0;
                      const auto got = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
                      if (got > 0) return;
                      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
                        watch_client(watch, socket);
                        return;
                      }
                      watch->gone = true;
                      watch->signal.emit(asio::cancellation_type::terminal);
                    });
}

// Arms the watch once the handler first waits: a handler that answers without
// waiting (most do) cannot be cut short by it, and the wait would cost a
// reactor registration per request for nothing. Deferred on the connection's
// strand, so it runs as soon as the handler's coroutine gives way; the socket
// is looked at only while a handler still runs, when it is the connection's.
void watch_client_once_waiting(const std::shared_ptr<ClientWatch>& watch, tcp::socket& socket) {
  watch->handling = true;
  if (watch->waiting || watch->arming) return;
  watch->arming = true;
  asio::defer(socket.get_executor(), [watch, &socket] {
    watch->arming = false;
    if (watch->handling) watch_client(watch, socket);
  });
}

// Cancels the connection's wait on the pending client wait by cancelling
// what waits on the socket, which ends that wait.
struct CancelNextRequest {
  tcp::socket* socket;
  void operator()(asio::cancellation_type) const {
    boost::system::error_code ignored;
    socket->cancel(ignored);
  }
};

// Until the client wait left pending by the last handler ends. The
// initiation keeps no state of its own (g++ 12 destroys a capturing
// temporary in a co_await expression twice).
struct AwaitPendingWatch {
  template <class Handler>
  void operator()(Handler handler, ClientWatch* watch, tcp::socket* socket) const {
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      slot.template emplace<CancelNextRequest>(CancelNextRequest{socket});
      watch->next_request_slot = slot;
    }
    watch->next_request.emplace(std::move(handler));
  }
};

asio::awaitable<void> write_refusal(detail::TimedSocket& stream, Status status, std::string_view body,
                                    std::chrono::milliseconds limit) {
  Response response = body.empty() ? empty(status) : text(status, std::string(body));
  response.keep_alive(false);
  response.prepare_payload();
  stream.expires_after(limit);
  auto [ec, n] = co_await bhttp::async_write(stream, response, asio::as_tuple(asio::use_awaitable));
  (void)ec;
  (void)n;
}

// The head of an answer byte for byte as Beast's serializer writes it: the
// status line with the status's own reason when none is set, then each
// field as it is held ("name: value" and CRLF), then an empty line.
void append_head(const Response& response, std::string& out) {
  const unsigned version = response.version();
  const unsigned code = response.result_int();
  const char start[] = {'H',
                        'T',
                        'T',
                        'P',
                        '/',
                        static_cast<char>('0' + version / 10),
                        '.',
                        static_cast<char>('0' + version % 10),
                        ' ',
                        static_cast<char>('0' + code / 100),
                        static_cast<char>('0' + (code / 10) % 10),
                        static_cast<char>('0' + code % 10),
                        ' '};
  out.append(start, sizeof start);
  const auto reason = response.reason();
  out.append(reason.data(), reason.size()).append("\r\n");
  for (const auto& field : response) {
    const auto name = field.name_string();
    const auto value = field.value();
    out.append(name.data(), name.size()).append(": ").append(value.data(), value.size()).append("\r\n");
  }
  out.append("\r\n");
}

// What the socket takes of `buffers` now, without waiting. Most answers fit
// in the socket's send buffer: written here, they cost no completion of
// their own, which Asio would queue behind another poll of the reactor, a
// system call each time.
template <class Buffers>
std::size_t send_now(tcp::socket& socket, const Buffers& buffers, beast::error_code& ec) {
  std::array<iovec, 16> pieces{};
  std::size_t count = 0;
  for (auto it = asio::buffer_sequence_begin(buffers);
       it != asio::buffer_sequence_end(buffers) && count < pieces.size(); ++it) {
    const asio::const_buffer piece(*it);
    if (piece.size() == 0) continue;
    pieces[count++] = iovec{const_cast<void*>(piece.data()), piece.size()};
  }
  if (count == 0) return 0;
  msghdr message{};
  message.msg_iov = pieces.data();
  message.msg_iovlen = count;
  for (;;) {
    const auto sent = ::sendmsg(socket.native_handle(), &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent >= 0) return static_cast<std::size_t>(sent);
    if (errno == EINTR) continue;
    // A full socket is no failure: the rest goes out as it drains.
    if (errno != EAGAIN && errno != EWOULDBLOCK) ec = beast::error_code(errno, boost::system::system_category());
    return 0;
  }
}

bool expects_continue(const Request& request) {
  auto expect = request.header(Field::expect);
  return expect && beast::iequals(*expect, "100-continue");
}

void add_answer_headers(WebSocket::Impl& impl, const Fields& headers) {
  if (headers.begin() == headers.end()) return;
  impl.ws.set_option(
      boost::beast::websocket::stream_base::decorator([headers](boost::beast::websocket::response_type& r) {
        for (const auto& field : headers) r.insert(field.name_string(), field.value());
      }));
}

constexpr std::string_view kHttpServerTarget = "server::http";

// One line a request, so at trace, and built only when the filter lets it through.
void log_request(const Request& request, unsigned status) {
  auto& log = common::logging::hot<kHttpServerTarget>();
  if (!log.should_log(spdlog::level::trace)) return;
  log.trace("{}", common::logging::with_fields(
                      "request", {common::logging::display("method", std::string(request.message.method_string())),
                                  common::logging::display("target", target::redacted(request.path, request.query)),
                                  common::logging::display("status", std::to_string(status))}));
}

// A loopback peer (every client of the local service) has no path whose
// rate wants pacing. Under a congestion control that paces (bbr, where it is
// the system's), a large body goes out to the rhythm of a high-resolution
// timer, armed and fired over and over, part of it from that timer's
// interrupt: a 1 GiB download through the preview proxy spent twice the time
// in the kernel's send path so, and the service twice the CPU. Reno never
// paces, and any program may choose it; a refusal leaves the system's choice.
void unpaced_on_loopback(tcp::socket& socket) {
  boost::system::error_code ec;
  const auto peer = socket.remote_endpoint(ec);
  if (ec || !peer.address().is_loopback()) return;
  static constexpr std::string_view kUnpaced = "reno";
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_CONGESTION, kUnpaced.data(),
               static_cast<socklen_t>(kUnpaced.size()));
}

// The body pieces of a streamed answer: chunks on HTTP/1.1, the bare bytes
// (ended by the close, or by the length its head states) otherwise.
class PieceWriter final : public BodyWriter, public SocketPass {
 public:
  PieceWriter(detail::TimedSocket& stream, bool chunked, std::chrono::milliseconds limit)
      : stream_(stream), chunked_(chunked), limit_(limit) {}
  asio::awaitable<void> write(std::string_view piece) override {
    if (piece.empty()) co_return;
    const asio::const_buffer bytes(piece.data(), piece.size());
    if (chunked_) co_await send(bhttp::make_chunk(bytes), piece.size());
    else co_await send(bytes, piece.size());
    written_ += piece.size();
  }
  // The body's first piece behind the head, in one write: each write is a
  // wake-up of the client. No piece: the head alone.
  asio::awaitable<void> write_after(std::string_view head, std::string_view piece) {
    const asio::const_buffer start(head.data(), head.size());
    const asio::const_buffer bytes(piece.data(), piece.size());
    if (chunked_ && !piece.empty()) {
      co_await send(beast::buffers_cat(start, bhttp::make_chunk(bytes)), head.size() + piece.size());
    } else {
      co_await send(std::array<asio::const_buffer, 2>{start, bytes}, head.size() + piece.size());
    }
    written_ += piece.size();
  }
  // The chunked body's end.
  asio::awaitable<void> write_last() { co_await send(bhttp::make_chunk_last(), 5); }
  std::uint64_t written() const { return written_; }
  bool passes_sockets() const override { return !chunked_; }

  // Through pipes of the writer's own, with splice(2): the bytes move as
  // page references, where a read and a write would copy each byte twice
  // through the program. The source is read into one pipe while another goes
  // out to the client, each side on a strand of its own, so that on two io
  // threads the kernel's receive and its send (the larger cost, with the
  // loopback's delivery to the client) run side by side: a splice holds its
  // pipe locked throughout, so one pipe for both would take them in turn.
  // The client is given the time limit per 64 KiB it takes, as write()
  // gives it.
  asio::awaitable<void> pass(tcp::socket& source, std::uint64_t bytes) override {
    if (bytes == 0) co_return;
    std::size_t capacity = std::numeric_limits<std::size_t>::max();
    for (auto& pipe : pipes_) {
      if (!pipe.open()) throw boost::system::system_error(errno, boost::system::system_category(), "pipe");
      capacity = std::min(capacity, pipe.capacity);
    }
    tcp::socket& client = stream_.socket();
    source.native_non_blocking(true);
    client.native_non_blocking(true);
    unpaced_on_loopback(client);
    UnsentBound unsent(client.native_handle());
    auto relay = std::make_shared<Relay>();
    relay->bytes = bytes;
    relay->turn = std::clamp<std::size_t>(capacity, 4096, kTurnBytes);
    // The source side is a task of a group of its own rather than a spawn
    // awaited beside the client's side: a cancellation handed across to an
    // awaited spawn on another strand could reach it after it had ended and
    // its state was gone, where a group hands it over only while it runs.
    common::TaskGroup filling(connection_strand(outside_strand(client.get_executor())), "body fill");
    filling.spawn(fill(source, *relay));
    std::exception_ptr failure;
    try {
      co_await drain(client, *relay);
    } catch (...) {
      failure = std::current_exception();
    }
    // Cancelled or not, the source side ends before its relay and sockets
    // go: a failed client ends it at once. The wait itself gives way to a
    // cancellation (a client-gone watch firing while the source side still
    // ends), which would free the relay under it: such a cancellation ends
    // the source side hard instead, and the wait goes on.
    co_await asio::this_coro::throw_if_cancelled(false);
    if (failure) filling.cancel(asio::cancellation_type::terminal);
    for (;;) {
      try {
        co_await filling.wait_empty();
        break;
      } catch (const boost::system::system_error& e) {
        if (e.code() != asio::error::operation_aborted) throw;
        filling.cancel(asio::cancellation_type::terminal);
      }
    }
    if (failure) std::rethrow_exception(failure);
  }

 private:
  struct Pipe {
    int out = -1;
    int in = -1;
    std::size_t capacity = 0;
    ~Pipe() {
      if (in >= 0) ::close(in);
      if (out >= 0) ::close(out);
    }
    bool open() {
      if (in >= 0) return true;
      int ends[2];
      if (::pipe2(ends, O_NONBLOCK | O_CLOEXEC) != 0) return false;
      out = ends[0];
      in = ends[1];
      // Larger than the default 64 KiB, for fewer calls: twice a turn, as
      // bytes from the network may fill its pages only in part. The system
      // may refuse; and a user's pipe pages count against a soft limit, past
      // which a new pipe has two, which four of 1 MiB a body would reach four
      // times as soon as the one pipe before them did.
      const int size = ::fcntl(in, F_SETPIPE_SZ, 512 * 1024);
      capacity = static_cast<std::size_t>(size > 0 ? size : ::fcntl(in, F_GETPIPE_SZ));
      return true;
    }
  };

  // While a body is passed, the client's socket takes more only once all
  // but this much of what it holds has gone out. Bytes queued past what the
  // client's window and the congestion window let go were sent later from
  // wherever the client's acknowledgement was taken in, mostly the client's
  // own reading thread on another CPU, beside the splices' sends: one
  // connection's segments then reached the client out of order over
  // loopback, each time a retransmission (and reno's window halved until the
  // duplicate undid it), and the client paid for those sends in its reads.
  static constexpr int kUnsentBytes = 32 * 1024;
  class UnsentBound {
   public:
    explicit UnsentBound(int socket) : socket_(socket) { set(kUnsentBytes); }
    UnsentBound(const UnsentBound&) = delete;
    UnsentBound& operator=(const UnsentBound&) = delete;
    // 0 is the system's own bound again, for the connection's next answers:
    // a write() stops at the bound, so a large piece would take more calls.
    ~UnsentBound() { set(0); }

   private:
    void set(int bytes) const { ::setsockopt(socket_, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &bytes, sizeof bytes); }
    int socket_;
  };

  // What the two sides of pass() share, under the mutex. The body goes in
  // turns of `turn` bytes, a pipe each, the pipes taken in order: the source
  // side fills a pipe again once the client's side has emptied it. Each side
  // wakes the other only when that one waits for what it did. More than two
  // pipes, so that a client that is slow for a moment does not hold the
  // development server back at once; so that the four hold no more than the
  // one pipe before them did, a turn is 256 KiB.
  static constexpr std::size_t kPipes = 4;
  static constexpr std::size_t kTurnBytes = 256 * 1024;
  static constexpr std::uint64_t kNotWaiting = std::numeric_limits<std::uint64_t>::max();
  struct Relay : common::sync::detail::Notifier {
    std::uint64_t bytes = 0;
    std::uint64_t turn = 0;
    std::uint64_t put = 0;                       // into the pipes
    std::uint64_t sent = 0;                      // out of them, to the client
    std::uint64_t fill_waits_for = kNotWaiting;  // `sent` the source side waits for
    bool drain_waits = false;                    // for more than `sent` put
    std::exception_ptr failed;                   // the source side's, once it has ended
  };
  const Pipe& pipe_at(const Relay& relay, std::uint64_t at) const { return pipes_[(at / relay.turn) % kPipes]; }

  // The source wakes its reader only once this much has come (or the rest of
  // the body, when less), or the wait has been this long: each wake-up is
  // paid in the sender's write, on loopback the development server's own
  // time, at every segment the source took before.
  static constexpr std::size_t kWakeBytes = 256 * 1024;
  static constexpr std::chrono::milliseconds kWakeWait{1};
  class WakeMark {
   public:
    explicit WakeMark(int socket) : socket_(socket) {}
    WakeMark(const WakeMark&) = delete;
    WakeMark& operator=(const WakeMark&) = delete;
    // Back to the default, the connection going back to its pool.
    ~WakeMark() { set(1); }
    void set(std::size_t bytes) {
      const int value = static_cast<int>(std::clamp<std::size_t>(bytes, 1, kWakeBytes));
      if (value == value_) return;
      if (::setsockopt(socket_, SOL_SOCKET, SO_RCVLOWAT, &value, sizeof value) == 0) value_ = value;
    }
    int value() const { return value_; }

   private:
    int socket_;
    int value_ = 1;
  };

  // Until the source has a byte for the next splice. A peek rather than a
  // wait for readiness: it looks before it waits, so a readiness seen by
  // another thread meanwhile is not missed; and it takes nothing, so it may
  // lose a race to the timer.
  static void throw_unless_peeked(const boost::system::error_code& ec) {
    if (ec == asio::error::eof) throw boost::system::system_error(bhttp::error::partial_message);
    if (ec) throw boost::system::system_error(ec);
  }
  static asio::awaitable<void> source_ready(tcp::socket& source, WakeMark& mark) {
    using namespace asio::experimental::awaitable_operators;
    char byte = 0;
    if (mark.value() > 1) {
      asio::steady_timer timer(source.get_executor(), kWakeWait);
      auto first = co_await (source.async_receive(asio::buffer(&byte, 1), tcp::socket::message_peek,
                                                  asio::as_tuple(asio::use_awaitable)) ||
                             timer.async_wait(asio::as_tuple(asio::use_awaitable)));
      if (first.index() == 0) {
        throw_unless_peeked(std::get<0>(std::get<0>(first)));
        co_return;
      }
      mark.set(1);
    }
    auto [ec, n] = co_await source.async_receive(asio::buffer(&byte, 1), tcp::socket::message_peek,
                                                 asio::as_tuple(asio::use_awaitable));
    (void)n;
    throw_unless_peeked(ec);
  }

  // A failure of the source side is held for the client's side, which
  // throws it once it has sent what came before: the browser still gets
  // every byte of a body cut short.
  asio::awaitable<void> fill(tcp::socket& source, Relay& relay) {
    co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
    try {
      co_await fill_pipes(source, relay);
    } catch (...) {
      std::unique_lock lock(relay.mutex);
      relay.failed = std::current_exception();
      relay.drain_waits = false;
      relay.notify_all(lock);
    }
  }

  asio::awaitable<void> fill_pipes(tcp::socket& source, Relay& relay) {
    bool peeked = false;     // the source had bytes since the last splice
    bool pipe_full = false;  // of pages in part, the source still holding bytes
    WakeMark mark(source.native_handle());
    for (;;) {
      std::uint64_t put = 0;
      std::uint64_t seen = 0;
      bool wait = false;
      {
        std::lock_guard lock(relay.mutex);
        put = relay.put;
        if (put == relay.bytes) co_return;
        const std::uint64_t turn = put / relay.turn;
        // The pipe's turn before, or a full one: only the client's side
        // moves them on.
        const std::uint64_t needed = pipe_full ? relay.sent + 1 : turn < kPipes ? 0 : (turn - kPipes + 1) * relay.turn;
        if (relay.sent < needed) {
          relay.fill_waits_for = needed;
          seen = relay.epoch();
          wait = true;
        }
      }
      if (wait) {
        co_await common::sync::detail::wait_change(relay, seen);
        pipe_full = false;
        continue;
      }
      const auto want = static_cast<std::size_t>(std::min(relay.bytes, (put / relay.turn + 1) * relay.turn) - put);
      const auto got = ::splice(source.native_handle(), nullptr, pipe_at(relay, put).in, nullptr, want,
                                SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (got > 0) {
        peeked = false;
        std::unique_lock lock(relay.mutex);
        relay.put += static_cast<std::uint64_t>(got);
        if (relay.drain_waits) {
          relay.drain_waits = false;
          relay.notify_all(lock);
        }
        continue;
      }
      if (got == 0) throw boost::system::system_error(bhttp::error::partial_message);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK)
        throw boost::system::system_error(errno, boost::system::system_category(), "splice");
      if (peeked) {
        pipe_full = true;
        continue;
      }
      mark.set(static_cast<std::size_t>(std::min<std::uint64_t>(relay.bytes - put, kWakeBytes)));
      co_await source_ready(source, mark);
      peeked = true;
    }
  }

  asio::awaitable<void> drain(tcp::socket& client, Relay& relay) {
    co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
    std::size_t since_limit = 0;
    auto deadline = std::chrono::steady_clock::now() + limit_;
    for (;;) {
      std::uint64_t sent = 0;
      std::uint64_t put = 0;
      std::uint64_t seen = 0;
      {
        std::lock_guard lock(relay.mutex);
        sent = relay.sent;
        put = relay.put;
        if (sent == relay.bytes) co_return;
        if (put == sent && relay.failed) std::rethrow_exception(relay.failed);
        if (put == sent) {
          relay.drain_waits = true;
          seen = relay.epoch();
        }
      }
      if (put == sent) {
        co_await common::sync::detail::wait_change(relay, seen);
        continue;
      }
      const auto take = static_cast<std::size_t>(std::min(put, (sent / relay.turn + 1) * relay.turn) - sent);
      // "More" only for bytes at hand: the kernel holds a short segment
      // back for what a "more" promises, up to 200 ms, where the server may
      // be a while with its next bytes.
      const auto more = sent + take < put ? SPLICE_F_MORE : 0;
      const auto n = ::splice(pipe_at(relay, sent).out, nullptr, client.native_handle(), nullptr, take,
                              SPLICE_F_MOVE | SPLICE_F_NONBLOCK | more);
      if (n > 0) {
        written_ += static_cast<std::uint64_t>(n);
        since_limit += static_cast<std::size_t>(n);
        if (since_limit >= kTimedBytes) {
          since_limit %= kTimedBytes;
          deadline = std::chrono::steady_clock::now() + limit_;
        }
        std::unique_lock lock(relay.mutex);
        relay.sent += static_cast<std::uint64_t>(n);
        if (relay.sent >= relay.fill_waits_for) {
          relay.fill_waits_for = kNotWaiting;
          relay.notify_all(lock);
        }
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
        throw boost::system::system_error(errno, boost::system::system_category(), "splice");
      co_await wait_for_client(client, deadline);
    }
  }

  // Until the client may take more, or its time is up. A readiness that
  // another io thread saw just before the wait began would not end the wait,
  // so it is cut short now and then for another try.
  static constexpr std::chrono::milliseconds kLookAgain{20};
  asio::awaitable<void> wait_for_client(tcp::socket& client, std::chrono::steady_clock::time_point deadline) {
    using namespace asio::experimental::awaitable_operators;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) throw boost::system::system_error(beast::error::timeout);
    asio::steady_timer timer(client.get_executor(), std::min(deadline, now + kLookAgain));
    auto ready = co_await (client.async_wait(tcp::socket::wait_write, asio::as_tuple(asio::use_awaitable)) ||
                           timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (ready.index() == 0)
      if (const auto [ec] = std::get<0>(ready); ec) throw boost::system::system_error(ec);
  }

  // A piece goes in as few calls as the socket takes: each call is an
  // operation of its own, with its own wake-up and timer, and
  // asio::async_write would make one per 64 KiB. The time limit still holds
  // for each 64 KiB (a smaller piece has one, as before), so that a large
  // piece does not shorten what a slow client is given.
  static constexpr std::size_t kTimedBytes = 64 * 1024;
  template <class Buffers>
  asio::awaitable<void> send(const Buffers& buffers, std::size_t payload) {
    beast::buffers_suffix<Buffers> left(buffers);
    beast::error_code ec;
    std::size_t taken = send_now(stream_.socket(), buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    left.consume(taken);
    std::size_t next_limit = kTimedBytes;
    std::size_t limits_left = (payload - 1) / kTimedBytes;
    while (limits_left > 0 && taken >= next_limit) {
      next_limit += kTimedBytes;
      --limits_left;
    }
    stream_.expires_after(limit_);
    while (beast::buffer_bytes(left) > 0) {
      const std::size_t n = co_await stream_.async_write_some(left, asio::use_awaitable);
      left.consume(n);
      taken += n;
      bool again = false;
      while (limits_left > 0 && taken >= next_limit) {
        next_limit += kTimedBytes;
        --limits_left;
        again = true;
      }
      if (again) stream_.expires_after(limit_);
    }
  }

  detail::TimedSocket& stream_;
  bool chunked_;
  std::chrono::milliseconds limit_;
  std::uint64_t written_ = 0;
  std::array<Pipe, kPipes> pipes_;
};

struct StreamOutcome {
  bool complete = false;
};

// Never throws: its outcome says whether the body went out whole, and the
// connection goes on after it.
asio::awaitable<StreamOutcome> produce_body(const Streamed& streamed, PieceWriter& writer, const std::string& path) {
  co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
  StreamOutcome outcome;
  try {
    co_await streamed.body(writer);
    outcome.complete = true;
  } catch (const boost::system::system_error& e) {
    if (e.code() != asio::error::operation_aborted)
      http_server_logger()->debug("{}", common::logging::with_fields("streamed body ended early",
                                                                     {common::logging::display("path", path),
                                                                      common::logging::display("error", e.what())}));
  } catch (const std::exception& e) {
    http_server_logger()->debug(
        "{}", common::logging::with_fields("streamed body ended early", {common::logging::display("path", path),
                                                                         common::logging::display("error", e.what())}));
  }
  co_return outcome;
}

// The head of a streamed answer as Beast's serializer writes it.
std::string serialized_head(bhttp::response<bhttp::empty_body>& head, beast::error_code& ec) {
  bhttp::response_serializer<bhttp::empty_body> serializer(head);
  serializer.split(true);
  std::string bytes;
  while (!serializer.is_header_done() && !ec)
    serializer.next(ec, [&](beast::error_code&, const auto& buffers) {
      bytes += beast::buffers_to_string(buffers);
      serializer.consume(beast::buffer_bytes(buffers));
    });
  return bytes;
}

// Writes a streamed answer's head and then its body as the producer makes it;
// whether the connection may be kept for the next request: `keep` asked it,
// and the answer went out whole in a framing that tells its end.
asio::awaitable<bool> write_streamed(detail::TimedSocket& stream, const Request& request, Streamed& streamed,
                                     const Limits& limits, bool keep, const std::shared_ptr<ClientWatch>& watch) {
  bhttp::response<bhttp::empty_body> head;
  head.base() = streamed.head.base();
  head.version(request.message.version());
  // A head that states its length (a relayed answer's) keeps it, and its
  // body goes out as bare bytes; so does an answer that has no body.
  const unsigned status = head.result_int();
  const bool bodiless = status / 100 == 1 || status == 204 || status == 304;
  const bool chunked = request.message.version() >= 11 && !bodiless && !head.has_content_length();
  std::optional<std::uint64_t> declared;
  if (const auto length = head.find(Field::content_length); length != head.end()) {
    std::uint64_t n = 0;
    const auto value = length->value();
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (ec == std::errc() && end == value.data() + value.size()) declared = n;
  }
  const bool without_body = bodiless || request.method() == Verb::head;
  keep = keep && (without_body || chunked || declared);
  if (chunked) head.chunked(true);
  head.keep_alive(keep);
  PieceWriter writer(stream, chunked, limits.write_time);
  // The head and the ready start of the body (a chunk of its own when
  // chunked) in one write.
  beast::error_code head_ec;
  std::string head_bytes = serialized_head(head, head_ec);
  if (head_ec) co_return false;
  const std::string_view ready = streamed.ready && !without_body ? std::string_view(*streamed.ready) : "";
  try {
    co_await writer.write_after(head_bytes, ready);
  } catch (const boost::system::system_error&) {
    co_return false;
  }
  // The body may stream for hours, beside thousands of others: the head
  // in its three forms is not kept that long. Its status stays for the log.
  head = {};
  std::string().swap(head_bytes);
  streamed.head.base().clear();
  streamed.ready.reset();
  if (without_body) co_return keep;
  // A body that was whole at hand has gone out: no producer to watch the
  // client beside.
  if (streamed.body) {
    // The client's going cancels the producer, so that one waiting on a slow
    // source stops at once rather than at its next write. The watch only
    // looks: what the client sends meanwhile (its next request) stays in the
    // socket for the connection to read after the stream, and ends the watch.
    // A wait of the watch's, not a branch awaited beside the producer: that
    // one's end, cancelled once the producer was done, held the stream's
    // last chunk back by a round of the scheduler or two.
    watch_client(watch, stream.socket());
    const StreamOutcome outcome = co_await produce_body(streamed, writer, request.path);
    watch->handling = false;
    // The producer took total cancellation for its own waits; a cancellation
    // that came meanwhile (the client gone, the server's hard stop) still
    // ends the connection.
    const auto seen = co_await asio::this_coro::cancellation_state;
    const bool cancelled = seen.cancelled() != asio::cancellation_type::none;
    co_await asio::this_coro::reset_cancellation_state();
    if (cancelled || watch->gone || !outcome.complete) co_return false;
  }
  if (chunked) {
    try {
      co_await writer.write_last();
    } catch (const boost::system::system_error&) {
      co_return false;
    }
    co_return keep;
  }
  co_return keep && (!declared || writer.written() == *declared);
}

// The body of a request on a route that streams it, read from the
// connection as the handler asks for it: what the client sends waits in the
// socket meanwhile, so a slow handler holds the client back.
class ParserBodyReader final : public BodyReader {
 public:
  ParserBodyReader(detail::TimedSocket& stream, beast::flat_buffer& buffer,
                   bhttp::request_parser<bhttp::string_body>& parser, bool expects_continue, const Limits& limits)
      : stream_(stream), buffer_(buffer), parser_(parser), continue_pending_(expects_continue), limits_(limits) {}

  bool has_body() const override { return parser_.chunked() || parser_.content_length().value_or(0) > 0; }
  std::optional<std::uint64_t> length() const override {
    auto declared = parser_.content_length();
    if (!declared) return std::nullopt;
    return *declared;
  }
  bool failed() const { return failed_; }

  asio::awaitable<std::string> read() override {
    std::string& held = parser_.get().body();
    held.clear();
    if (parser_.is_done() || failed_) co_return std::string();
    if (continue_pending_) {
      continue_pending_ = false;
      bhttp::response<bhttp::empty_body> go_on(Status::continue_, parser_.get().version());
      stream_.expires_after(limits_.write_time);
      co_await bhttp::async_write(stream_, go_on, asio::use_awaitable);
    }
    if (buffer_.capacity() < kBodyReadSize) buffer_.reserve(kBodyReadSize);
    while (held.empty() && !parser_.is_done()) {
      stream_.expires_after(limits_.body_time);
      auto [ec, n] = co_await bhttp::async_read_some(stream_, buffer_, parser_, asio::as_tuple(asio::use_awaitable));
      (void)n;
      if (ec) {
        failed_ = true;
        throw boost::system::system_error(ec, "reading the request body");
      }
    }
    std::string piece = std::move(held);
    held.clear();
    co_return piece;
  }

 private:
  detail::TimedSocket& stream_;
  beast::flat_buffer& buffer_;
  bhttp::request_parser<bhttp::string_body>& parser_;
  bool continue_pending_;
  const Limits& limits_;
  bool failed_ = false;
};

using Parser = bhttp::request_parser<bhttp::string_body>;

// One request on its way through a connection.
struct Exchange {
  Exchange(std::atomic<std::size_t>& buffered, std::size_t cap) : share(buffered, cap) {}
  Parser parser;
  Request request;
  Router::Plan plan;
  BodyShare share;
  // The whole body has been read: only then may the connection be kept.
  bool body_read = false;
};

enum class BodyRead { whole, too_large, busy, failed };

// Where an accepted connection's descriptor lies in the table.
enum class Room { enough, reserve, last, none };

// Hands back what a connection short of room took, last, once its socket is
// closed: the reserve descriptor or its place on the last descriptors.
struct Reserve {
  State& state;
  bool held;
  bool last_room = false;
  // Answered as when the table is full.
  bool short_of_room() const { return held || last_room; }
  ~Reserve() {
    if (held) state.refill_reserve();
    if (last_room) state.last_room_connections.fetch_sub(1);
  }
};
// Counts the connection while it is open.
struct Listed {
  explicit Listed(State& s) : state(s) { state.enlist(); }
  ~Listed() { state.delist(); }
  Listed(const Listed&) = delete;
  Listed& operator=(const Listed&) = delete;
  State& state;
};

// A connection whose upgrade its route accepted: what the handshake and
// then the socket's session need.
struct Upgraded {
  tcp::socket socket;
  Message request;
  Fields headers;
  SocketSession session;
  std::string path;
  bool stays_in_place;
};

// What a connection's stop and its socket's answer alike: a hard one
// cancels whatever runs under the watch's signal, and none is no stop.
// True when that was all; otherwise the caller asks its task to finish.
bool stopped_outright(ClientWatch& watch, asio::cancellation_type type) {
  if ((type & asio::cancellation_type::terminal) != asio::cancellation_type::none) {
    watch.signal.emit(asio::cancellation_type::terminal);
    return true;
  }
  return type == asio::cancellation_type::none;
}

// Starts `task`, `owner`'s (a Session's or a SocketLife's), under the
// owner's own cancellation, which its client watch emits too, so that it
// can cancel a handler that runs inside the task. The group hands its
// cancellations to the owner's stop, which cancels the task itself where it
// must, so that no coroutine of its own stands between them: that one and
// its frames were held for a socket's whole life.
template <class Owner>
void start_owned_task(State& state, const asio::any_io_executor& strand, const std::shared_ptr<Owner>& owner,
                      asio::awaitable<void> task) {
  auto slot = owner->slot();
  // Holds the owner's signal until the task has ended.
  auto stop = [weak = std::weak_ptr<Owner>(owner), held = owner->watch()](asio::cancellation_type type) {
    if (auto live = weak.lock()) live->stop(type);
  };
  state.tasks->spawn(strand, std::move(task), slot, std::move(stop));
}

// What a connection that has become a WebSocket keeps while its socket
// lives, which may be days: the HTTP side (the stream, its buffers, the
// peer's address) goes with the Session at the upgrade. Its one stop is
// its task's cancellation, as the Session's: a hard one cancels whatever
// runs, one asking it to finish starts the close handshake.
class SocketLife {
 public:
  SocketLife(std::shared_ptr<State> state, bool on_reserve, bool finishing)
      : state_(std::move(state)), reserve_{*state_, on_reserve}, listed_{*state_}, finishing_(finishing) {}

  asio::cancellation_slot slot() { return watch_->signal.slot(); }
  const std::shared_ptr<ClientWatch>& watch() const { return watch_; }

  // On the socket's strand.
  void stop(asio::cancellation_type type) {
    if (stopped_outright(*watch_, type)) return;
    finishing_ = true;
    if (socket_) detail::start_close(socket_, kGoingAway);
  }

  // The handshake, then the socket route's session in this frame, not in
  // one of its own, as a socket holds its frames for its whole life; the
  // socket is closed when it ends, however it ends. The upgrade's request
  // and headers are let go after the handshake.
  static asio::awaitable<void> run(std::shared_ptr<SocketLife> self, std::unique_ptr<Upgraded> upgrade) {
    auto impl = std::make_shared<WebSocket::Impl>(std::move(upgrade->socket));
    add_answer_headers(*impl, upgrade->headers);
    const bool accepted = co_await detail::accept_websocket(impl, upgrade->request);
    if (!accepted) co_return;
    SocketSession session = std::move(upgrade->session);
    const std::string path = std::move(upgrade->path);
    upgrade.reset();
    self->socket_ = impl;
    if (self->finishing_ || self->state_->stopping) detail::start_close(impl, kGoingAway);
    WebSocket socket(impl);
    std::exception_ptr failure;
    try {
      co_await session(socket);
    } catch (...) {
      failure = std::current_exception();
    }
    self->socket_ = nullptr;
    detail::close_socket(*impl);
    if (failure) {
      try {
        std::rethrow_exception(failure);
      } catch (const boost::system::system_error& e) {
        if (e.code() == asio::error::operation_aborted) throw;
        log_failure(path, e.what());
      } catch (const std::exception& e) {
        log_failure(path, e.what());
      }
    }
  }

 private:
  static void log_failure(const std::string& path, const char* error) {
    http_server_logger()->warn(
        "{}", common::logging::with_fields("socket session failed", {common::logging::display("path", path),
                                                                     common::logging::display("error", error)}));
  }

  std::shared_ptr<State> state_;
  Reserve reserve_;
  Listed listed_;
  std::shared_ptr<ClientWatch> watch_ = std::make_shared<ClientWatch>();
  std::shared_ptr<WebSocket::Impl> socket_;
  bool finishing_;
};

// One connection: its requests one after the other, each in the steps of
// `run`. Its one stop is its task's cancellation, handed to stop(): a hard
// (terminal) one cancels whatever runs; one asking it to finish (total) ends
// the wait for the next request, lets a request being answered end with its
// answer and then closes, and starts a WebSocket's close handshake.
class Session {
 public:
  // A connection short of room (on the reserve descriptor or the program's
  // last ones) answers only Limits::answered_when_full and gives its room back
  // at its end.
  Session(std::shared_ptr<State> state, tcp::socket socket, Room room)
      : state_(std::move(state)),
        reserve_{*state_, room == Room::reserve, room == Room::last},
        http_(std::in_place, std::move(socket)),
        listed_{*state_} {
    beast::error_code ec;
    auto endpoint = stream().socket().remote_endpoint(ec);
    if (!ec) peer_ = endpoint;
  }

  // The cancellation that serve() runs under, and what holds it.
  asio::cancellation_slot slot() { return watch_->signal.slot(); }
  const std::shared_ptr<ClientWatch>& watch() const { return watch_; }
  // On the connection's strand. Once the socket's task has the connection,
  // its stop is that task's (SocketLife::stop).
  void stop(asio::cancellation_type type) {
    if (socket_phase_ || stopped_outright(*watch_, type)) return;
    finishing_ = true;
    if (awaiting_head_ && http_) stream().cancel();
  }

  // The HTTP requests; an accepted upgrade is handed back to serve(), so
  // that the socket, which may be held for days, keeps none of this frame
  // (the exchange, the reply) nor the frames below it.
  asio::awaitable<std::optional<Upgraded>> run() {
    for (;;) {
      if (finishing()) break;
      Exchange exchange(state_->buffered, limits().bodies_total);
      const bool planned = co_await read_head(exchange);
      if (!planned) break;
      std::optional<Response> response = refusal_before_body(exchange);
      if (!response) {
        const BodyRead read = co_await read_body(exchange);
        if (read == BodyRead::failed) break;
        if (read == BodyRead::too_large) response = text(Status::payload_too_large, std::string(kBodyTooLarge));
        if (read == BodyRead::busy) response = text(Status::service_unavailable, std::string(kBodiesBusy));
      }
      if (!response) {
        std::optional<Reply> reply = co_await handle(exchange);
        if (!reply) break;  // the client has gone, or the connection was cancelled
        if (auto* upgrade = std::get_if<Upgrade>(&*reply)) {
          if (boost::beast::websocket::is_upgrade(exchange.request.message)) co_return take_upgrade(exchange, *upgrade);
          response = text(Status::bad_request, "expected a WebSocket upgrade");
        } else if (auto* streamed = std::get_if<Streamed>(&*reply)) {
          router().finish(exchange.request, streamed->head);
          linger_ = !exchange.body_read;
          // Nothing is read while the answer streams, which may be for
          // hours: the request's buffer is made again for the next one.
          buffer_.shrink_to_fit();
          const bool keep_after = keep(exchange);
          // Nor are the request's fields read again; its method, target and
          // version, which the writer and the log still ask, are not fields.
          exchange.request.message.base().clear();
          const bool kept =
              co_await write_streamed(stream(), exchange.request, *streamed, limits(), keep_after, watch_);
          log_request(exchange.request, streamed->head.result_int());
          if (!kept) break;
          continue;
        } else {
          response = std::move(std::get<Response>(*reply));
        }
      }
      bool kept = false;
      if (!answer_at_once(exchange, *response, kept)) kept = co_await write_rest(exchange, *response);
      if (!kept) break;
    }
    co_await linger_and_close();
    co_return std::nullopt;
  }

  // The connection's task (start_session): its requests. A connection that
  // becomes a WebSocket goes on in a task of its own (SocketLife::run), so
  // that this frame, the ones below it and the Session are let go, on the
  // server's own executor, moved there from a lane, so that the socket's
  // session runs beside the owners it talks to rather than handing each
  // message to another thread (unless its route says it talks to none).
  static asio::awaitable<void> serve(std::shared_ptr<Session> self) {
    std::optional<Upgraded> upgraded = co_await self->run();
    if (!upgraded) co_return;
    const asio::any_io_executor here = co_await asio::this_coro::executor;
    State& state = *self->state_;
    asio::any_io_executor strand = here;
    if (!upgraded->stays_in_place && outside_strand(here) != outside_strand(state.executor)) {
      strand = connection_strand(state.executor);
      beast::error_code ec;
      const auto protocol = upgraded->socket.local_endpoint(ec).protocol();
      if (ec) co_return;  // the client has gone
      upgraded->socket = tcp::socket(strand, protocol, upgraded->socket.release(ec));
      if (ec) co_return;
    }
    // From here this task's stops are not the socket's: the socket's task
    // has a signal of its own, and this one's stop is ignored.
    self->socket_phase_ = true;
    auto life = std::make_shared<SocketLife>(self->state_, std::exchange(self->reserve_.held, false), self->finishing_);
    auto task = SocketLife::run(life, std::make_unique<Upgraded>(std::move(*upgraded)));
    start_owned_task(state, strand, life, std::move(task));
  }

 private:
  const Limits& limits() const { return state_->limits; }
  const Router& router() const { return *state_->router; }
  bool finishing() const { return finishing_ || state_->stopping; }
  detail::TimedSocket& stream() { return *http_; }

  // Reads the next request's head and plans its route; false ends the
  // connection (after the refusal of a head that cannot be served).
  asio::awaitable<bool> read_head(Exchange& exchange) {
    Parser& parser = exchange.parser;
    parser.header_limit(static_cast<std::uint32_t>(limits().header_bytes));
    parser.body_limit(boost::none);  // set once the route is known
    stream().expires_after(reserve_.short_of_room() ? std::chrono::milliseconds(kFullTableHeaderTime)
                                                    : limits().header_time);
    awaiting_head_ = true;
    // Parsed as Beast's async_read_header parses it, from reads of the
    // socket awaited here: Beast's two layers of composed operations each
    // counted their work on copies of the connection's executor, a request
    // at a time.
    beast::error_code read_ec;
    // The last handler's client wait, still pending, ends on the next
    // request's bytes: they are then taken at once, without a wait of their own.
    bool bytes_came = false;
    if (buffer_.size() == 0 && watch_->waiting) {
      stream().begin_read();
      auto token = asio::as_tuple(asio::use_awaitable);
      auto [ec] = co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(
          AwaitPendingWatch{}, token, watch_.get(), &stream().socket());
      stream().finish_read(ec);
      read_ec = ec;
      bytes_came = !ec;
    }
    const auto ended = [&] {
      // The end of what came: a head cut short, or none at all.
      if (parser.got_some()) parser.put_eof(read_ec);
      else read_ec = bhttp::error::end_of_stream;
    };
    for (bool parse = buffer_.size() > 0; !read_ec; parse = true) {
      if (parse) {
        const std::size_t used = parser.put(buffer_.data(), read_ec);
        buffer_.consume(used);
        if (read_ec != bhttp::error::need_more && (read_ec || parser.is_header_done())) break;
        read_ec = {};
      }
      const std::size_t size = beast::read_size(buffer_, kHeadReadSize);
      if (size == 0) {
        read_ec = bhttp::error::buffer_overflow;
        break;
      }
      asio::mutable_buffer room;
      try {
        room = buffer_.prepare(size);
      } catch (const std::length_error&) {
        read_ec = bhttp::error::buffer_overflow;
        break;
      }
      if (std::exchange(bytes_came, false)) {
        const auto got = ::recv(stream().socket().native_handle(), room.data(), room.size(), MSG_DONTWAIT);
        if (got > 0) {
          buffer_.commit(static_cast<std::size_t>(got));
          continue;
        }
        if (got == 0) {
          ended();
          break;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
          read_ec = beast::error_code(errno, boost::system::system_category());
          break;
        }
        // A readiness with nothing to read after all: waited out as usual.
      }
      auto [ec, n] = co_await stream().async_read_some(room, asio::as_tuple(asio::use_awaitable));
      buffer_.commit(n);
      if (ec == asio::error::eof) {
        ended();
        break;
      }
      if (ec) {
        read_ec = ec;
        break;
      }
    }
    awaiting_head_ = false;
    if (read_ec) {
      if (read_ec == bhttp::error::header_limit) {
        co_await write_refusal(stream(), Status::request_header_fields_too_large, "", limits().write_time);
      } else if (refusable_parse_error(read_ec)) {
        co_await write_refusal(stream(), Status::bad_request, "malformed request", limits().write_time);
      }
      co_return false;
    }
    Request& request = exchange.request;
    request.peer = peer_;
    // Moved, not copied: the parser goes on with the body alone, and what
    // it still asks of the head (its version) stays with it.
    request.message.base() = std::move(parser.get().base());
    const auto sent_target = request.message.target();
    auto target = target::normalise(std::string_view(sent_target.data(), sent_target.size()));
    if (!target) {
      co_await write_refusal(stream(), Status::bad_request, "invalid request target", limits().write_time);
      co_return false;
    }
    request.path = std::move(target->path);
    request.query = std::move(target->query);
    exchange.plan = router().plan(request);
    exchange.body_read = parser.is_done();
    co_return true;
  }

  // What the head alone decides: the full table, the router's own answer,
  // a declared length over the route's limit or over what all bodies may hold.
  std::optional<Response> refusal_before_body(Exchange& exchange) {
    const Router::Plan& plan = exchange.plan;
    const auto length = exchange.parser.content_length();
    if (reserve_.short_of_room() && exchange.request.path != limits().answered_when_full)
      return text(Status::service_unavailable, std::string(kTableFull));
    if (plan.answer) return std::move(exchange.plan.answer);
    if (!plan.streams_body && length && *length > plan.body_limit)
      return text(Status::payload_too_large, std::string(kBodyTooLarge));
    if (!plan.streams_body && length && !exchange.share.grow(*length))
      return text(Status::service_unavailable, std::string(kBodiesBusy));
    return std::nullopt;
  }

  // The body in the route's limit, after a "100 Continue" when the client
  // waits for one; a route that streams its body reads it itself.
  asio::awaitable<BodyRead> read_body(Exchange& exchange) {
    Parser& parser = exchange.parser;
    if (parser.is_done() || exchange.plan.streams_body) co_return BodyRead::whole;
    if (expects_continue(exchange.request)) {
      bhttp::response<bhttp::empty_body> go_on(Status::continue_, exchange.request.message.version());
      stream().expires_after(limits().write_time);
      auto [ec, n] = co_await bhttp::async_write(stream(), go_on, asio::as_tuple(asio::use_awaitable));
      (void)n;
      if (ec) co_return BodyRead::failed;
    }
    parser.body_limit(exchange.plan.body_limit);
    stream().expires_after(limits().body_time);
    // Beast reads into what the buffer holds spare, at least 512 bytes:
    // a large upload would otherwise arrive 512 bytes per read. A declared
    // length takes no more than it needs: the buffer stays with the
    // connection for as long as its answer streams.
    std::size_t read_size = kBodyReadSize;
    if (const auto left = parser.content_length_remaining())
      read_size = std::min<std::uint64_t>(kBodyReadSize, buffer_.size() + *left);
    if (buffer_.capacity() < read_size) buffer_.reserve(read_size);
    // What came in with the head (most bodies, whole) is parsed here: Beast's
    // read finds it in the buffer too, but queues its completion for another
    // round of the scheduler, a poll of the reactor each time.
    while (buffer_.size() > 0 && !parser.is_done()) {
      beast::error_code ec;
      const std::size_t used = parser.put(buffer_.data(), ec);
      buffer_.consume(used);
      if (ec == bhttp::error::need_more) break;
      if (ec == bhttp::error::body_limit) co_return BodyRead::too_large;
      if (ec) co_return BodyRead::failed;
      if (!exchange.share.grow(parser.get().body().size())) co_return BodyRead::busy;
      if (used == 0) break;
    }
    // Piece by piece, so that a body of no declared length is counted
    // against what all bodies may hold as it grows.
    while (!parser.is_done()) {
      auto [ec, n] = co_await bhttp::async_read_some(stream(), buffer_, parser, asio::as_tuple(asio::use_awaitable));
      (void)n;
      if (ec == bhttp::error::body_limit) co_return BodyRead::too_large;
      if (ec) co_return BodyRead::failed;
      if (!exchange.share.grow(parser.get().body().size())) co_return BodyRead::busy;
    }
    exchange.body_read = true;
    co_return BodyRead::whole;
  }

  // Runs the route's handler while the client is watched; nothing when the
  // connection ends instead (the client went, or it was cancelled).
  asio::awaitable<std::optional<Reply>> handle(Exchange& exchange) {
    Request& request = exchange.request;
    Parser& parser = exchange.parser;
    request.message.body() = std::move(parser.get().body());
    ParserBodyReader reader(stream(), buffer_, parser, expects_continue(request), limits());
    if (exchange.plan.streams_body) request.body_reader = &reader;
    watch_client_once_waiting(watch_, stream().socket());
    // Awaited in this frame, where a coroutine to catch its failure cost a
    // frame of its own a request.
    std::optional<Reply> reply;
    std::string failure;
    try {
      auto running = (*exchange.plan.handler)(request);
      Reply answered = co_await std::move(running);
      reply.emplace(std::move(answered));
    } catch (const std::exception& e) {
      failure = e.what();
    }
    watch_->handling = false;
    request.body_reader = nullptr;
    if (exchange.plan.streams_body) exchange.body_read = parser.is_done() && !reader.failed();
    // A handler may have changed the connection's cancellation state for
    // its own waits; a cancellation it saw still ends the connection.
    const auto seen = co_await asio::this_coro::cancellation_state;
    const bool was_cancelled = seen.cancelled() != asio::cancellation_type::none;
    co_await asio::this_coro::reset_cancellation_state();
    co_await asio::this_coro::throw_if_cancelled(true);
    if (watch_->gone || was_cancelled) co_return std::nullopt;
    if (reply) co_return std::move(reply);
    http_server_logger()->warn(
        "{}", common::logging::with_fields("request handler failed", {common::logging::display("path", request.path),
                                                                      common::logging::display("error", failure)}));
    co_return Reply(text(Status::internal_server_error, "internal error"));
  }

  // Makes the answer ready and writes what the socket takes of it at once:
  // true when that was all (or the write failed), with `kept` whether the
  // connection is kept for the next request. Most answers go out whole here,
  // without a coroutine frame of their own; write_rest() sends the rest of
  // the others.
  bool answer_at_once(Exchange& exchange, Response& response, bool& kept) {
    const Request& request = exchange.request;
    router().finish(request, response);
    keep_after_answer_ = keep(exchange);
    linger_ = !exchange.body_read;
    response.version(request.message.version());
    response.keep_alive(keep_after_answer_);
    response.prepare_payload();
    if (request.method() == Verb::head) {
      const auto size = response.body().size();
      response.body().clear();
      response.content_length(size);
    }
    stream().expires_after(limits().write_time);
    answer_sent_ = 0;
    if (response.chunked()) return false;
    // The head as Beast writes it, in one piece, and the body beside it:
    // one write, without the serializer Beast puts on the heap and its
    // three layers of operations for every answer.
    head_.clear();
    append_head(response, head_);
    beast::error_code write_ec;
    answer_sent_ = send_now(stream().socket(), answer_pieces(response), write_ec);
    if (!write_ec && answer_sent_ < head_.size() + response.body().size()) return false;
    log_request(request, response.result_int());
    kept = !write_ec && keep_after_answer_;
    return true;
  }
  std::array<asio::const_buffer, 2> answer_pieces(const Response& response) const {
    return {asio::buffer(head_), asio::buffer(response.body())};
  }

  // What answer_at_once() left of the answer; whether the connection is kept.
  asio::awaitable<bool> write_rest(const Exchange& exchange, Response& response) {
    beast::error_code write_ec;
    if (response.chunked()) {
      auto [ec, n] = co_await bhttp::async_write(stream(), response, asio::as_tuple(asio::use_awaitable));
      (void)n;
      write_ec = ec;
    } else {
      beast::buffers_suffix<std::array<asio::const_buffer, 2>> rest(answer_pieces(response));
      rest.consume(answer_sent_);
      auto [ec, n] = co_await asio::async_write(stream(), rest, asio::as_tuple(asio::use_awaitable));
      (void)n;
      write_ec = ec;
    }
    log_request(exchange.request, response.result_int());
    co_return !write_ec && keep_after_answer_;
  }

  // Whether the connection may stay open after this exchange's answer.
  bool keep(const Exchange& exchange) const {
    return exchange.body_read && exchange.request.message.keep_alive() && !finishing() && !reserve_.short_of_room();
  }

  // The connection as an accepted upgrade for serve(): the HTTP stream's
  // state and timers, the buffer the request was read into and the
  // parser's copy of the head are no use to a socket.
  Upgraded take_upgrade(Exchange& exchange, Upgrade& upgrade) {
    Upgraded upgraded{stream().release_socket(),  std::move(exchange.request.message), std::move(upgrade.headers),
                      std::move(upgrade.session), std::move(exchange.request.path),    upgrade.stays_in_place};
    http_.reset();
    buffer_ = beast::flat_buffer();
    std::string().swap(head_);
    (void)exchange.parser.release();
    return upgraded;
  }

  // After an answer sent before the body it refused was read, what the
  // client still sends is read and dropped for a while before the close.
  asio::awaitable<void> linger_and_close() {
    beast::error_code ignored;
    stream().socket().shutdown(tcp::socket::shutdown_send, ignored);
    if (linger_) {
      stream().expires_after(kLingerTime);
      std::array<char, 16 * 1024> scratch{};
      for (;;) {
        auto [ec, n] = co_await stream().async_read_some(asio::buffer(scratch), asio::as_tuple(asio::use_awaitable));
        (void)n;
        if (ec) break;
      }
    }
    stream().socket().close(ignored);
  }

  std::shared_ptr<State> state_;
  Reserve reserve_;
  // The HTTP side of the connection; gone once it has become a WebSocket.
  std::optional<detail::TimedSocket> http_;
  Listed listed_;
  beast::flat_buffer buffer_;
  // The last answer's head, its room kept for the next.
  std::string head_;
  // Of the answer being written: whether the connection is kept after it,
  // and how much of it went out at once.
  bool keep_after_answer_ = false;
  std::size_t answer_sent_ = 0;
  std::optional<tcp::endpoint> peer_;
  std::shared_ptr<ClientWatch> watch_ = std::make_shared<ClientWatch>();
  // What a stop asking the connection to finish acts on.
  bool finishing_ = false;
  bool awaiting_head_ = false;
  // Set on the connection's strand as it hands the connection to the
  // socket's task, whose stop is the one heard from then on.
  bool socket_phase_ = false;
  // Set when an answer went out before the body it refused was read.
  bool linger_ = false;
};

// Starts the connection's task. The session is made before the task, so
// that the task's frame holds no moved-from socket of its own.
void start_session(State& state, const asio::any_io_executor& strand, const std::shared_ptr<Session>& session) {
  auto task = Session::serve(session);
  start_owned_task(state, strand, session, std::move(task));
}

// Programs started beside the service (the window's WebKit processes among
// them) must not inherit its sockets: a listener or a connection held open
// in a child outlives the service's close, so a restart could not bind the
// port again and a client would never see its connection end. Asio opens
// and accepts without close-on-exec.
void close_on_exec(int fd) {
  if (fd >= 0) ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
}

// The kernel gives the lowest free number, so a connection numbered N has
// every number below it taken: what is left lies above it.
Room room_for(State& state, int fd) {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return Room::enough;
  const rlim_t kept = std::min(kProgramDescriptors, limit.rlim_cur / 8);
  if (static_cast<rlim_t>(fd) + kept < limit.rlim_cur) return Room::enough;
  if (state.last_room_connections.fetch_add(1) < kLastRoomConnections) return Room::last;
  state.last_room_connections.fetch_sub(1);
  return Room::none;
}

asio::awaitable<void> accept_loop(std::shared_ptr<State> state) {
  co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
  auto acceptor = state->acceptor;
  bool failing = false;
  bool short_of_room = false;
  auto warned_short = std::chrono::steady_clock::now() - 2 * kShortWarningGap;
  for (;;) {
    asio::any_io_executor strand = connection_strand(state->places[state->next_place]);
    state->next_place = (state->next_place + 1) % state->places.size();
    // Awaited without a coroutine for the operation: that frame, let go at
    // each accept, was taken up again by the next connection's task, which
    // an open socket holds for its whole life, at its own larger size.
    auto [ec, socket] = co_await acceptor->async_accept(strand, asio::as_tuple(asio::deferred));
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
          close_on_exec(spare.native_handle());
          start_session(*state, strand, std::make_shared<Session>(state, std::move(spare), Room::reserve));
        } else {
          state->refill_reserve();
        }
      }
      // Out of descriptors and the like: the next attempt may work; a pause
      // keeps the loop from spinning meanwhile, and one warning tells.
      if (!failing)
        http_server_logger()->warn(
            "{}", common::logging::with_fields("accept failed", {common::logging::display("error", ec.message())}));
      failing = true;
      auto ex = co_await asio::this_coro::executor;
      asio::steady_timer pause(ex, std::chrono::milliseconds(50));
      auto [wait_ec] = co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      if (wait_ec) break;
      continue;
    }
    if (state->stopping) break;
    if (failing) http_server_logger()->info("accepting connections again");
    failing = false;
    close_on_exec(socket.native_handle());
    const Room room = room_for(*state, socket.native_handle());
    // A table at its edge goes in and out of short with each close: one
    // warning a minute, and word of room again only after one.
    if (room != Room::enough && !short_of_room && std::chrono::steady_clock::now() - warned_short > kShortWarningGap) {
      short_of_room = true;
      warned_short = std::chrono::steady_clock::now();
      http_server_logger()->warn("{}",
                                 common::logging::with_fields(
                                     "the descriptor table is nearly full; new connections are refused",
                                     {common::logging::display("descriptor", std::to_string(socket.native_handle()))}));
    } else if (room == Room::enough && short_of_room) {
      short_of_room = false;
      http_server_logger()->info("the descriptor table has room again");
    }
    // Past the few the last descriptors answer, closed unanswered.
    if (room == Room::none) continue;
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    start_session(*state, strand, std::make_shared<Session>(state, std::move(socket), room));
  }
  beast::error_code ignored;
  acceptor->close(ignored);
}

}  // namespace

std::shared_ptr<Server> Server::start(asio::any_io_executor executor, tcp::acceptor acceptor,
                                      std::shared_ptr<const Router> router, Limits limits,
                                      std::vector<asio::any_io_executor> lanes) {
  auto state = std::make_shared<State>();
  state->executor = executor;
  state->places.push_back(executor);
  for (auto& lane : lanes) state->places.push_back(std::move(lane));
  state->router = std::move(router);
  state->limits = limits;
  state->refill_reserve();
  state->tasks = std::make_shared<common::TaskGroup>(executor, "http server");
  asio::any_io_executor strand = connection_strand(executor);
  const auto protocol = acceptor.local_endpoint().protocol();
  state->acceptor = std::make_shared<tcp::acceptor>(strand, protocol, acceptor.release());
  close_on_exec(state->acceptor->native_handle());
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
  // Each connection's task is asked to finish (Session::stop).
  state_->tasks->cancel(asio::cancellation_type::total);
}

asio::awaitable<void> Server::stop(std::chrono::milliseconds grace) {
  shutdown();
  auto tasks = state_->tasks;
  co_await tasks->stop(grace);
}

std::size_t Server::open_connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->connections;
}

std::size_t Server::buffered_body_bytes() const { return state_->buffered.load(); }

}  // namespace server::http
