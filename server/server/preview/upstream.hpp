#pragma once

// The development-server proxy's client: plain HTTP/1.1 over the IPv4
// loopback, with a few idle connections kept per port for the next request.
// Heads and bodies move piece by piece, never more than a piece ahead of what
// the other side has taken, so a slow peer on either side holds the other
// back rather than filling memory. No redirect is followed. The one time
// limit is on a server's taking what is sent to it: a write of which it takes
// nothing for the pool's write time ends the exchange, as the service gives
// a browser as long to take a piece of an answer. Waits for what a server
// sends have none (a page may take long to build, an event stream may be
// quiet): they end when the server or the caller does (a cancelled await
// closes the connection).

#include "server/http/body_pass.hpp"
#include "server/http/request.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace server::preview::upstream {

// Bounds on what a development server may send in an answer's head.
inline constexpr std::size_t kMaxHeadBytes = 64 * 1024;
inline constexpr std::size_t kPieceBytes = 64 * 1024;
// A body of known length is read this much at a time (two such pieces at
// most per answer): fewer, larger reads and writes are most of what a large
// download costs.
inline constexpr std::size_t kSizedPieceBytes = 1024 * 1024;
inline constexpr std::chrono::milliseconds kWriteTime{std::chrono::seconds(60)};

// A connection to a development server as the pool keeps it: its Beast
// stream and read buffer stay with it, so that a request on a kept one
// allocates neither (a 64 KiB buffer made and freed each request went
// through the allocator's trimming of the heap).
struct Connection;

// The proxy's one client: idle connections kept per port, for the next
// request to that port. As many as a busy page has requests in flight: each
// returns its connection as it ends, and one past the bound is closed, so
// that under a bound of a few most requests would connect anew (and the
// server accept and close) while as many connections sat idle a moment later.
class Pool {
 public:
  explicit Pool(std::size_t idle_per_port = 64, std::chrono::seconds idle_time = std::chrono::seconds(30),
                std::chrono::milliseconds write_time = kWriteTime);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // A kept connection to the port that is still open and was opened on
  // `executor`'s io context, or none. Every operation on it is awaited, and
  // so completes on the awaiting coroutine's executor all the same.
  std::unique_ptr<Connection> take(std::uint16_t port, const boost::asio::any_io_executor& executor) const;
  // Keeps a connection whose last exchange ended cleanly, nothing of it
  // left unread; the oldest goes when the port has its fill.
  void give_back(std::uint16_t port, std::unique_ptr<Connection> connection) const;
  std::size_t idle(std::uint16_t port) const;
  std::chrono::milliseconds write_time() const { return write_time_; }

 private:
  struct Idle {
    std::unique_ptr<Connection> connection;
    std::chrono::steady_clock::time_point since;
  };
  std::size_t idle_per_port_;
  std::chrono::seconds idle_time_;
  std::chrono::milliseconds write_time_;
  mutable std::mutex mutex_;
  mutable std::map<std::uint16_t, std::vector<Idle>> idle_;
};

// Attached to every request beside the router's ServerProxyState: the pool
// that every proxied request of every preview shares, made at service start.
struct ProxyClient {
  std::shared_ptr<const Pool> pool;
};

// What goes to the development server: the method as sent, the target, the
// header lines in order (repeats kept). The body's framing follows the
// browser's: its length, chunks, or none.
struct Outgoing {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  enum class Framing { none, sized, chunked } framing = Framing::none;
};

struct AnswerHead {
  unsigned status = 0;
  std::string reason;
  // In order, repeats kept, names as sent.
  std::vector<std::pair<std::string, std::string>> headers;
};

// One request and its answer on one connection.
class Exchange {
 public:
  // Sends the head on a kept or a new connection. Throws
  // boost::system::system_error when no connection can be made.
  static boost::asio::awaitable<std::unique_ptr<Exchange>> start(std::shared_ptr<const Pool> pool, std::uint16_t port,
                                                                 Outgoing outgoing);
  ~Exchange();
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // The request body, piece by piece, then its end.
  boost::asio::awaitable<void> write(std::string_view piece);
  boost::asio::awaitable<void> end_body();
  // The answer's head (interim 1xx answers skipped). A kept connection that
  // the server had closed meanwhile is replaced once, for a request without
  // a body. An answer without a body gives its connection back here.
  boost::asio::awaitable<AnswerHead> read_head();
  // The next piece of the answer's body, valid until the read after the next
  // one, so that a piece can be written out while the next is read; empty at
  // its end, after which a connection both sides keep goes back to the pool.
  boost::asio::awaitable<std::string_view> read();
  // The next bytes of the body into `into` (at most `room`), without a
  // piece between: 0 at its end, as read() gives an empty piece.
  boost::asio::awaitable<std::size_t> read_into(char* into, std::size_t room);
  // What is left of the body to read, when its length is known: 0 once it
  // has been read to its end (the next read then ends it at once).
  std::optional<std::uint64_t> left() const;
  // Passes the rest of a body of known length from the server's connection
  // straight to the client (http::SocketPass), when the parser holds none of
  // it; false, with nothing done, otherwise. The connection then goes back
  // to the pool as after a read to the end.
  boost::asio::awaitable<bool> pass_rest(http::SocketPass& writer);
  // Whether the rest of the body is read from the socket itself: a body of
  // known length, past what came with its head.
  bool straight();

  struct State;

 private:
  explicit Exchange(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The browser's request body sent piece by piece as it arrives, with
// back-pressure, while the answer's head is awaited: a server may answer
// before it has the whole body. An answer of 300 or more then refuses the
// rest (a 413, a redirect to its login; the server may read no more of it),
// which stays unsent, the connection not kept; one below 300 comes back once
// the whole body has gone. A server that closes or stops taking the body
// leaves its answer to decide, and with none its own failure is thrown; a
// browser that fails to send the rest ends the exchange with the reader's
// failure.
boost::asio::awaitable<AnswerHead> send_body_reading_head(http::BodyReader& body, Exchange& exchange);

}  // namespace server::preview::upstream
