#pragma once

// A blocking HTTP and WebSocket client for the service's tests, over real
// loopback sockets. Requests go out as written, so a test can send what no
// well-behaved client would (odd targets, foreign Host headers, bodies over
// a limit).

#include "support/ports.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hm_test {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpReply {
  int status = 0;
  Headers headers;  // names in lower case, in the order received
  std::string body;

  // The first value of a header, if present.
  std::optional<std::string> header(std::string_view name) const;
  std::vector<std::string> all(std::string_view name) const;
};

// One connection, kept alive across requests; every request gets
// "Host: 127.0.0.1:<port>" unless the headers name a host (an empty value
// leaves the header out).
class HttpClient {
 public:
  explicit HttpClient(std::uint16_t port, std::string address = "127.0.0.1");
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  HttpReply request(std::string_view method, std::string_view target, const Headers& headers = {},
                    std::string_view body = {});
  // Sends bytes as they are and reads one response.
  HttpReply raw(std::string_view bytes, bool to_head = false);
  // Sends bytes without reading.
  void send(std::string_view bytes);
  // Reads one response; `to_head` for the answer to a HEAD request.
  HttpReply read(bool to_head = false);
  // Whether the server has closed the connection (waits up to `limit`).
  bool closed_by_peer(std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Every byte that comes (after any read by read()) until the server closes
  // the connection, or `limit` passes without one.
  std::string read_until_closed(std::chrono::milliseconds limit = std::chrono::seconds(20));

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_;
};

// A WebSocket client; connect() answers the handshake's HTTP status (101 on
// success).
class WsClient {
 public:
  WsClient();
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  int connect(std::uint16_t port, std::string_view target, const Headers& headers = {});
  void write(std::string_view text);
  // The next message; nothing once closed (then close_code() tells how).
  std::optional<std::string> read();
  std::optional<int> close_code() const { return close_code_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::optional<int> close_code_;
};

}  // namespace hm_test
