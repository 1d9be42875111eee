#pragma once

// The outgoing client's transport for `http://` calls that go straight to
// their peer: HTTP/1.1 on Asio sockets over kept connections. libcurl
// carried these too, at about two and a half times the CPU of a plain Beast
// client a call; https, proxies and any call whose bytes this transport
// could not give exactly as libcurl does stay with libcurl. So what goes out
// is what libcurl sends for the same call (request line, `Host`,
// `Accept: */*`, the call's own headers in order, then for a body
// `Content-Length` and libcurl's default form type), and answers are read as
// leniently as libcurl reads them (a header value with a control character
// passes, where Beast's parser refuses the answer): interim answers skipped,
// chunked, counted and close-delimited bodies, a kept connection the peer had
// closed while idle tried once more on a new one, and libcurl's texts for
// its failures.
//
// Everything here runs on the strand of the pool it belongs to.

#include "server/http/client.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace server::http::client::plain {

// Where a call goes and what its request says of it.
struct Target {
  std::string host;  // an address without brackets, or a name to resolve
  std::uint16_t port = 80;
  // What `Host` says; also the key of the connections it may share, as it
  // names the host and port alone.
  std::string authority;
  std::string path;  // the request line's target
};

// The call's target when this transport can carry it exactly as libcurl
// would; none for libcurl's (another scheme, user info in the URL, a URL
// libcurl would rewrite, HEAD, headers libcurl treats itself).
std::optional<Target> target_of(const Request& request);
// As target_of, shared with the calls before it to the same URL from this
// thread: a service calls the same few URLs over and over, and reading one
// again cost about as much as the rest of starting its call.
std::shared_ptr<const Target> shared_target_of(const Request& request);

// Whether the environment names a proxy or proxy exclusions libcurl could
// use for an http URL: the client then leaves every call to libcurl rather
// than repeat libcurl's reading of them.
bool environment_names_a_proxy();

// A header line's name or value as the client gives it: without blanks
// about it, nor a line end after it.
std::string_view trim_blanks(std::string_view text);

// The request's head as libcurl writes it; the body goes after it as is.
std::string request_head(const Request& request, const Target& target);

// The largest answer head read, interim ones counted apiece: libcurl's.
inline constexpr std::size_t kHeadLimit = 300 * 1024;

// Where an exchange hands what it read, in order: a head, then pieces (each
// waits for `Exchange::resume` before the next is read), then an end or a
// failure; nothing after either, or after `Exchange::cancel`. The head comes
// with the body's first piece when that was read with it (none: empty); a
// head or piece says whether the end follows it at once, so that a small
// answer can be handed on in one go.
class Sink {
 public:
  virtual void head(unsigned status, HeaderList headers, std::string first, bool last) = 0;
  virtual void piece(std::string data, bool last) = 0;
  virtual void end() = 0;
  virtual void failed(std::string text) = 0;

 protected:
  ~Sink() = default;
};

struct Connection;
class Exchange;
class Call;

// The kept connections of one of the client's pools.
class Pool : public std::enable_shared_from_this<Pool> {
 public:
  explicit Pool(boost::asio::strand<boost::asio::any_io_executor> strand);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Starts the exchange at once; `sink` hears of it until it ends or is
  // cancelled.
  std::shared_ptr<Exchange> start(std::shared_ptr<const Target> target, std::string head, std::string body,
                                  std::size_t receive_buffer, Sink& sink);
  // Sockets this pool opened.
  std::size_t connections_opened() const { return connections_opened_.load(std::memory_order_relaxed); }

  // libcurl's default for how long a connection may sit unused and be used again.
  static constexpr std::chrono::seconds kIdleAge{118};
  // Kept connections a pool holds at most; the oldest goes first.
  static constexpr std::size_t kIdleConnections = 32;

 private:
  friend class Call;
  std::unique_ptr<Connection> take(const std::string& key);
  void keep(std::unique_ptr<Connection> connection);

  boost::asio::strand<boost::asio::any_io_executor> strand_;
  std::atomic<std::size_t> connections_opened_{0};
  std::unordered_map<std::string, std::vector<std::unique_ptr<Connection>>> idle_;
  std::size_t idle_count_ = 0;
};

// One call on one of the pool's connections.
class Exchange {
 public:
  virtual ~Exchange() = default;
  // The sink took its piece: the next is read.
  virtual void resume() = 0;
  // The sink is gone: nothing more reaches it and the connection is closed
  // unless the answer was read to its end and it went back to the pool.
  virtual void cancel() = 0;
};

}  // namespace server::http::client::plain
