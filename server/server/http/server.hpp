#pragma once

// The HTTP and WebSocket server under the router: one task per connection,
// every task in the server's group. Each request is read with limits: its
// head in a bounded size and time, its body in its route's limit (refused
// with 413 before a byte of it is read when the declared length is over), and
// only after the route's guards have admitted it.
//
// A stop is graceful, then hard: nothing new is accepted and the listening
// socket closes at once; an idle connection closes, one inside a request
// closes after its answer, a WebSocket gets the close handshake; what has not
// ended within the grace period is cancelled hard.

#include "server/http/router.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <vector>

namespace server::http {

struct Limits {
  std::size_t header_bytes = 16 * 1024;
  // For the whole head of a request, also the wait for the next one on a
  // kept connection.
  std::chrono::milliseconds header_time{std::chrono::seconds(30)};
  std::chrono::milliseconds body_time{std::chrono::seconds(120)};
  std::chrono::milliseconds write_time{std::chrono::seconds(60)};
  // What the request bodies of all connections may hold together; a body
  // that does not fit is refused with 503.
  std::size_t bodies_total = 128 * 1024 * 1024;
  // The one route still answered when the process is out of descriptors
  // (served on a descriptor held in reserve); every other request then gets
  // 503. Empty: none.
  std::string answered_when_full;
};

// The executor under a connection's strand (the executor itself when it is
// none): for sockets of the connection's own whose every operation is awaited
// on the strand, so their completions run there all the same, without each
// operation counting its work on a copy of the strand.
boost::asio::any_io_executor outside_strand(const boost::asio::any_io_executor& executor);

class Server {
 public:
  // Serves `router` on a listening acceptor; the acceptor moves to a strand
  // of `executor`, and each connection gets a strand of its own. `lanes`,
  // io contexts of one thread each, share the connections with `executor`:
  // each accepted connection is placed on the next of them in turn and
  // stays there, so that one connection's work stays on one thread. A
  // connection that becomes a WebSocket moves to `executor`, where the
  // service's owners that a socket talks to run, unless its route's
  // Upgrade::stays_in_place says it talks to none.
  static std::shared_ptr<Server> start(boost::asio::any_io_executor executor, boost::asio::ip::tcp::acceptor acceptor,
                                       std::shared_ptr<const Router> router, Limits limits = {},
                                       std::vector<boost::asio::any_io_executor> lanes = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The graceful half of a stop, without waiting: refuses new connections
  // (the listening socket is closed) and asks the open ones to finish.
  void shutdown();
  // shutdown(), then waits up to `grace` for the connections and cancels the
  // rest hard; returns once every task of the server has ended.
  boost::asio::awaitable<void> stop(std::chrono::milliseconds grace);

  std::size_t open_connections() const;
  // Bytes that the request bodies being received hold against
  // Limits::bodies_total, declared lengths included.
  std::size_t buffered_body_bytes() const;

  // The connection code's shared state (server.cpp).
  struct State;

 private:
  explicit Server(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace server::http
