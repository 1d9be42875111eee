#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace hm_test {

// A small HTTP/1.1 server on 127.0.0.1 with a free port, one thread per
// connection and one request per connection, for tests that need a peer
// they control (stalls, oversized bodies, request counts).
class HttpServer {
 public:
  struct Request {
    std::string method;
    std::string target;                          // path and query as sent
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;                            // as long as its Content-Length says
  };

  class Connection {
   public:
    explicit Connection(int fd, const std::atomic<bool>& stopping) : fd_(fd), stopping_(stopping) {}
    // False once the peer is gone.
    bool send(std::string_view bytes);
    // A whole response with Content-Length.
    void respond(int status, std::string_view body, std::string_view content_type = "application/octet-stream");
    // Whether the peer closed its side (or the server is stopping).
    bool peer_closed() const;
    // Sleeps until the peer closes or `limit` passes; true when it closed.
    bool wait_for_close(std::chrono::milliseconds limit);

   private:
    int fd_;
    const std::atomic<bool>& stopping_;
  };

  using Handler = std::function<void(const Request&, Connection&)>;

  // On 127.0.0.1, or on another IPv4 address of this host; on a free port
  // unless the test needs a fixed one (then a taken port throws).
  explicit HttpServer(const std::string& address = "127.0.0.1", std::uint16_t port = 0);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  int port() const { return port_; }
  // "http://<address>:<port>" followed by `path`.
  std::string url(std::string_view path = "") const;

  // Answers GET `path` with a fixed response.
  void serve(const std::string& path, std::string body, int status = 200);
  void handle(const std::string& path, Handler handler);
  // How many requests asked for `path` (without the query).
  int hits(const std::string& path) const;
  // Every request target in arrival order.
  std::vector<std::string> requests() const;

 private:
  void accept_loop();
  void serve_connection(int fd);

  std::string address_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::map<std::string, Handler> handlers_;
  std::map<std::string, int> hits_;
  std::vector<std::string> requests_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace hm_test
