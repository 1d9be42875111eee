#pragma once

// The service's outgoing HTTP client: libcurl's multi interface driven by
// Asio, and for `http://` calls straight to their peer a transport of its
// own on Asio sockets that sends and reads as libcurl does at a fraction of
// its cost (server/http/plain_http_transport.hpp). One client is one
// connection pool: every transfer of a client runs on its strand, in its one
// multi handle or its plain pool, so a later request to the same host reuses
// a connection that an earlier one left open. Bodies stream in both
// senses: the answer's head comes back first, then the body piece by piece,
// and libcurl is paused while a piece waits to be taken, so a slow reader
// holds the upstream rather than filling memory. Cancelling an await, or
// dropping a Response, ends its transfer at once.
//
// Redirects are never followed and no request or connect time limit is set,
// only, where a request asks, one for its answer's head; without a proxy of
// its own a client takes libcurl's default proxy behaviour (the usual
// environment variables).

#include "common/config/values.hpp"
#include "common/error.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace server::http::client {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// A request that never reached an answer (refused connection, bad URL,
// broken transfer); its message is libcurl's description, or the same
// words from the plain transport.
class TransportError : public common::Error {
 public:
  using common::Error::Error;
};

// A request whose answer had not begun within its `head_within`.
class HeadTimeout : public TransportError {
 public:
  using TransportError::TransportError;
};

struct Request {
  std::string method = "POST";
  std::string url;
  // Sent in this order; a name may repeat.
  HeaderList headers;
  std::string body;
  // The most read from the connection at once, which the transfer holds for
  // as long as it lasts; 0 for libcurl's own (16 KiB). Each piece of the
  // answer is at most this long.
  std::size_t receive_buffer = 0;
  // When set, the answer's head must come within this: else the transfer
  // ends and send() throws HeadTimeout. The body that follows has no limit.
  std::optional<std::chrono::milliseconds> head_within;

  // The first value under the name (ASCII case ignored).
  std::optional<std::string_view> header(std::string_view name) const;
  // Replaces every value under the name by one, in the first one's place.
  void set_header(std::string name, std::string value);
  void add_header(std::string name, std::string value) { headers.emplace_back(std::move(name), std::move(value)); }
};

struct ProxySettings {
  std::string url;
  // libcurl's no-proxy list (comma-separated hosts); none: no exclusions.
  std::optional<std::string> no_proxy;
};

struct Options {
  // Every scheme through this proxy and no other.
  std::optional<ProxySettings> proxy;
};

class Response;

struct Counters {
  std::size_t connections_opened = 0;  // sockets libcurl opened
  std::size_t transfers_started = 0;
  std::size_t transfers_active = 0;
};

class Client {
 public:
  // Throws common::Error when the proxy URL is not one libcurl takes ("invalid
  // proxy URL: " and libcurl's text) or the multi handle cannot be made.
  // `lanes`, io contexts of one thread each beside `executor`'s, get a pool
  // of their own: a call sends from the pool of the io context it runs on,
  // so that its transfer stays on the thread that made the call, where a
  // pool of another thread's woke that thread at each step and the caller's
  // again at each answer; a call from any other io context uses
  // `executor`'s pool.
  static std::shared_ptr<Client> create(boost::asio::any_io_executor executor, Options options = {},
                                        const std::vector<boost::asio::any_io_executor>& lanes = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends the request and returns once the answer's head is in, whatever its
  // status. Throws TransportError (HeadTimeout past the request's head_within).
  boost::asio::awaitable<Response> send(Request request);

  // Summed over the pools.
  Counters counters() const;
  const Options& options() const;

  struct Core;

 private:
  explicit Client(std::vector<std::shared_ptr<Core>> cores) : cores_(std::move(cores)) {}
  const std::shared_ptr<Core>& core_for(const boost::asio::any_io_executor& executor) const;
  // `executor`'s pool first, then one for each lane.
  std::vector<std::shared_ptr<Core>> cores_;
};

struct Transfer;

// An answer whose head has arrived; the body follows on demand.
class Response {
 public:
  // An empty answer (no transfer), as Asio's completions need.
  Response() = default;
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  ~Response();

  unsigned status() const { return status_; }
  // As received (names as sent), in order.
  const HeaderList& headers() const { return headers_; }
  std::optional<std::string_view> header(std::string_view name) const;

  // The next piece of the body; none at its end. Throws TransportError when
  // the transfer breaks off.
  boost::asio::awaitable<std::optional<std::string>> next_chunk();
  // The next piece when it is at hand already (the body bytes that came in
  // with the head), without waiting; none when it is not. A relay sends it
  // with the head it hands on, in one write rather than two.
  std::optional<std::string> take_ready();
  // The rest of the body; throws TransportError as next_chunk, and
  // common::Error when it grows past `limit` bytes.
  boost::asio::awaitable<std::string> read_all(std::size_t limit = kUnlimited);
  // Makes `piece` the next one next_chunk gives, before the rest of the body:
  // a reader that judged the start of an answer hands it on whole.
  void put_back(std::string piece);

  static constexpr std::size_t kUnlimited = static_cast<std::size_t>(-1);

 private:
  friend class Client;
  Response(std::shared_ptr<Client::Core> core, std::shared_ptr<Transfer> transfer, unsigned status, HeaderList headers);

  // The pool lives as long as an answer read from it.
  std::shared_ptr<Client::Core> core_;
  std::shared_ptr<Transfer> transfer_;
  unsigned status_ = 0;
  HeaderList headers_;
  std::string put_back_;
};

// Whether libcurl takes the URL as a proxy: its error text, or none; the one
// check that settings changes make too.
using common::config::proxy_url_error;

}  // namespace server::http::client
