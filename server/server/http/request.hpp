#pragma once

// One request as the handlers of the local service see it, and what a handler
// answers: a response, or the switch of the connection to a WebSocket.

#include "common/json.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/verb.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <variant>
#include <vector>

namespace server::http {

using Fields = boost::beast::http::fields;
using Field = boost::beast::http::field;
using Message = boost::beast::http::request<boost::beast::http::string_body>;
using Response = boost::beast::http::response<boost::beast::http::string_body>;
using Status = boost::beast::http::status;
using Verb = boost::beast::http::verb;

class WebSocket;  // server/http/websocket.hpp

// The connection's life after a successful upgrade; the socket closes when it returns.
using SocketSession = std::function<boost::asio::awaitable<void>(WebSocket&)>;
struct Upgrade {
  SocketSession session;
  // Headers the 101 answer carries besides the handshake's own.
  Fields headers;
  // The session talks to none of the service's owners (a relay to another
  // program): its socket stays on the thread that took the upgrade instead
  // of moving beside them (http::Server::start).
  bool stays_in_place = false;
};
// A response whose body the handler produces piece by piece after the head
// has gone out (sent chunked, the connection closed after it). The producer
// is cancelled when the client goes away; a producer that throws ends the
// body early, leaving the chunked message unfinished so that the client can
// tell.
class BodyWriter {
 public:
  virtual ~BodyWriter() = default;
  // Returns once the piece is written; throws when the client is gone.
  virtual boost::asio::awaitable<void> write(std::string_view piece) = 0;
};
struct Streamed {
  Response head;  // its body is not sent
  // None when `ready` is the whole body.
  std::function<boost::asio::awaitable<void>(BodyWriter&)> body;
  // The start of the body when it is at hand before the head goes out: sent
  // with the head in one write, before the producer's pieces.
  std::shared_ptr<const std::string> ready;
};
using Reply = std::variant<Response, Upgrade, Streamed>;

// The unread body of a request on a route that streams it
// (RouteOptions::streams_body), pieces as they arrive, each read only when
// asked for, so that the sender waits while the handler does.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Whether the request has a body at all (a length or chunked framing).
  virtual bool has_body() const = 0;
  // The body's declared length, when it has one.
  virtual std::optional<std::uint64_t> length() const = 0;
  // The next piece; empty once the body has ended. Throws when the client
  // goes away or the framing is broken.
  virtual boost::asio::awaitable<std::string> read() = 0;
};

struct Request {
  // Method, target as sent, headers; the body once it has been read (before
  // the handler runs, never before the guards).
  Message message;
  // The target's path normalised once: what routing, guards and handlers use.
  std::string path;
  // What followed "?" in the target, as sent.
  std::optional<std::string> query;
  // The peer of the connection; absent when it could not be read.
  std::optional<boost::asio::ip::tcp::endpoint> peer;
  // Path parameters of the matched route, percent-decoded.
  std::vector<std::pair<std::string, std::string>> params;
  // On a route that streams its body, the body for the handler's call;
  // null on every other route and outside the call.
  BodyReader* body_reader = nullptr;

  Verb method() const { return message.method(); }
  const Fields& headers() const { return message.base(); }
  // The first value of a header, if present.
  std::optional<std::string_view> header(Field name) const;
  std::optional<std::string_view> header(std::string_view name) const;
  // Empty when the route has no such parameter.
  std::string_view param(std::string_view name) const;

  // Values the service attaches to every request, one per type.
  template <class T>
  void attach(std::shared_ptr<const T> value) {
    for (auto& [type, held] : extensions_) {
      if (type == std::type_index(typeid(T))) {
        held = std::move(value);
        return;
      }
    }
    // The service attaches a few to every request: room for them at once
    // rather than a reallocation for each.
    if (extensions_.empty()) extensions_.reserve(kExtensionsAtOnce);
    extensions_.emplace_back(std::type_index(typeid(T)), std::move(value));
  }
  template <class T>
  const T* extension() const {
    for (const auto& [type, held] : extensions_)
      if (type == std::type_index(typeid(T))) return static_cast<const T*>(held.get());
    return nullptr;
  }

 private:
  static constexpr std::size_t kExtensionsAtOnce = 4;
  std::vector<std::pair<std::type_index, std::shared_ptr<const void>>> extensions_;
};

using Handler = std::function<boost::asio::awaitable<Reply>(Request&)>;

// Answers without a body, with a plain-text body ("text/plain; charset=utf-8")
// and with a compact JSON body ("application/json"), the last also from JSON
// text already written.
Response empty(Status status);
Response text(Status status, std::string body);
Response json(Status status, const common::Json& body);
Response json_text(Status status, std::string body);

// A reply that is already known, for handlers that need not wait.
boost::asio::awaitable<Reply> ready(Reply reply);

}  // namespace server::http
