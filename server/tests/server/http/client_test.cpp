#include "server/http/client.hpp"
#include "server/http/plain_http_transport.hpp"

#include "common/ascii.hpp"
#include "common/task_group.hpp"

#include "support/async.hpp"
#include "support/http_server.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace client = server::http::client;
using asio::ip::tcp;

// Every case runs on both of the client's transports: its own for plain
// HTTP, and libcurl, which a proxy named in the environment leaves every
// call to; the exclusion of every host sends libcurl's calls straight to
// the peer all the same.
enum class Transport { Plain, Libcurl };

class HttpClient : public ::testing::TestWithParam<Transport> {
 protected:
  HttpClient()
      : proxy_(GetParam() == Transport::Libcurl
                   ? std::make_unique<hm_test::ScopedEnv>("http_proxy", "http://127.0.0.1:9")
                   : nullptr),
        no_proxy_(GetParam() == Transport::Libcurl ? std::make_unique<hm_test::ScopedEnv>("no_proxy", "*") : nullptr) {}

 private:
  std::unique_ptr<hm_test::ScopedEnv> proxy_;
  std::unique_ptr<hm_test::ScopedEnv> no_proxy_;
};

INSTANTIATE_TEST_SUITE_P(Transports, HttpClient, ::testing::Values(Transport::Plain, Transport::Libcurl),
                         [](const ::testing::TestParamInfo<Transport>& info) {
                           return info.param == Transport::Plain ? "Plain" : "Libcurl";
                         });

// The client's own transport takes a URL only where libcurl sends its host
// as written; any other host form goes to libcurl, which rewrites it.
TEST(PlainTransportTarget, TakesOnlyHostsLibcurlSendsAsWritten) {
  const struct {
    const char* url;
    const char* authority;  // null: left to libcurl
  } cases[] = {
      {"http://127.0.0.1:8080/v1", "127.0.0.1:8080"},
      {"http://0.0.0.0/", "0.0.0.0"},
      {"http://255.255.255.255:1/", "255.255.255.255:1"},
      {"http://10.20.30.40/x", "10.20.30.40"},
      {"http://api.example/v1", "api.example"},
      {"http://1.2.3.4.example/", "1.2.3.4.example"},
      {"http://[::1]:9/", "[::1]:9"},
      {"http://127.1/", nullptr},
      {"http://127.0.1/", nullptr},
      {"http://127.0.0.01/", nullptr},
      {"http://0127.0.0.1/", nullptr},
      {"http://256.0.0.1/", nullptr},
      {"http://1.2.3.4.5/", nullptr},
      {"http://1.2.3./", nullptr},
      {"http://.1.2.3/", nullptr},
      {"http://1..2.3/", nullptr},
      {"http://1234.1.1.1/", nullptr},
      {"http://4294967295/", nullptr},
      {"http://Api.example/", nullptr},
      {"http://api.example:80/v1", "api.example"},
      {"http://api.example:8080", "api.example:8080"},
      {"http://api.example:8080?q=1", "api.example:8080"},
      {"http://[::1]:80/", "[::1]"},
      {"http://[::1]/", "[::1]"},
      {"http://api.example:080/", nullptr},
      {"http://api.example:/", nullptr},
      {"http://api.example:65536/", nullptr},
      {"http://api.example:0/", nullptr},
  };
  for (const auto& c : cases) {
    client::Request request;
    request.url = c.url;
    const auto target = client::plain::target_of(request);
    if (!c.authority) {
      EXPECT_FALSE(target) << c.url;
      continue;
    }
    ASSERT_TRUE(target) << c.url;
    EXPECT_EQ(target->authority, c.authority) << c.url;
  }
}

// A header the transport writes itself, or one that would break the
// request's lines, leaves the call to libcurl; names that only look alike
// do not.
TEST(PlainTransportTarget, LeavesToLibcurlOnlyTheHeadersItWritesOrCannotSend) {
  const struct {
    std::string name;
    std::string value;
    bool plain;
  } cases[] = {
      {"Content-Type", "application/json", true},
      {"x!#$%&'*+-.^_`|~09AZaz", "v", true},
      {"X-Hosts", "h", true},
      {"Expected", "e", true},
      {"Content-Lengths", "1", true},
      {"Connections", "c", true},
      {"X-Empty", "", true},
      {"X-Tab", "a\tb", true},
      {"Host", "other", false},
      {"hOST", "other", false},
      {"content-LENGTH", "3", false},
      {"Transfer-Encoding", "chunked", false},
      {"Expect", "", false},
      {"Connection", "close", false},
      {"", "v", false},
      {"X A", "v", false},
      {"X:A", "v", false},
      {"X-\x80", "v", false},
      {"X-Value", "a\rb", false},
      {"X-Value", "a\nb", false},
      {"X-Value", std::string("a\0b", 3), false},
      {"X-Value", std::string(300, 'v') + "\n", false},
  };
  for (const auto& c : cases) {
    client::Request request;
    request.url = "http://127.0.0.1:9/v1";
    request.add_header("Accept", "*/*");
    request.add_header(c.name, c.value);
    EXPECT_EQ(client::plain::target_of(request).has_value(), c.plain) << c.name;
  }
}

// The target kept from the calls before gives each call what reading its
// own URL and headers gives, whichever calls came before it.
TEST(PlainTransportTarget, AKeptTargetIsTheOneItsCallWouldRead) {
  const std::string a = "http://127.0.0.1:8080/v1/chat/completions";
  const std::string b = "http://api.example/v1/messages?beta=true";
  const std::string not_plain = "http://127.1/v1";
  const std::string tls = "https://api.example/v1";
  const struct {
    std::string url;
    bool refused_header;
  } calls[] = {
      {a, false}, {a, false},   {b, false}, {a, false}, {not_plain, false}, {not_plain, false}, {a, false}, {a, true},
      {a, false}, {tls, false}, {a, false}, {b, true},  {not_plain, false}, {b, false},         {b, false},
  };
  for (const auto& c : calls) {
    client::Request request;
    request.url = c.url;
    request.add_header("Content-Type", "application/json");
    if (c.refused_header) request.add_header("Connection", "close");
    const auto read = client::plain::target_of(request);
    const auto kept = client::plain::shared_target_of(request);
    ASSERT_EQ(kept != nullptr, read.has_value()) << c.url << (c.refused_header ? " with Connection" : "");
    if (!read) continue;
    EXPECT_EQ(kept->host, read->host) << c.url;
    EXPECT_EQ(kept->port, read->port) << c.url;
    EXPECT_EQ(kept->authority, read->authority) << c.url;
    EXPECT_EQ(kept->path, read->path) << c.url;
  }
}

// An HTTP/1.1 peer that keeps its connections open, so that reuse shows:
// every request is answered with its own target as the body.
class KeepAliveServer {
 public:
  KeepAliveServer() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~KeepAliveServer() {
    io_.stop();
    thread_.join();
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + path;
  }
  int accepted() const { return accepted_; }

 private:
  void accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
      if (ec) return;
      ++accepted_;
      auto session = std::make_shared<Session>(std::move(socket));
      read(session);
      accept();
    });
  }
  struct Session {
    explicit Session(tcp::socket s) : socket(std::move(s)) {}
    tcp::socket socket;
    beast::flat_buffer buffer;
    beast::http::request<beast::http::string_body> request;
    beast::http::response<beast::http::string_body> response;
  };
  void read(std::shared_ptr<Session> s) {
    s->request = {};
    beast::http::async_read(s->socket, s->buffer, s->request, [this, s](boost::system::error_code ec, std::size_t) {
      if (ec) return;
      s->response = {beast::http::status::ok, 11};
      s->response.keep_alive(true);
      s->response.body() = std::string(s->request.target());
      s->response.prepare_payload();
      beast::http::async_write(s->socket, s->response, [this, s](boost::system::error_code ec, std::size_t) {
        if (!ec) read(s);
      });
    });
  }
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// A port that was free a moment ago: nothing listens there.
std::string refused_url() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return "http://127.0.0.1:" + std::to_string(a.local_endpoint().port()) + "/";
}

TEST_P(HttpClient, SequentialRequestsShareOneConnection) {
  KeepAliveServer peer;
  auto counters = hm_test::run_async([&]() -> asio::awaitable<client::Counters> {
    auto executor = co_await asio::this_coro::executor;
    auto http = client::Client::create(executor);
    for (int i = 0; i < 20; ++i) {
      client::Request request;
      request.url = peer.url("/n/" + std::to_string(i));
      request.body = "{}";
      auto response = co_await http->send(std::move(request));
      EXPECT_EQ(response.status(), 200u);
      auto body = co_await response.read_all();
      EXPECT_EQ(body, "/n/" + std::to_string(i));
    }
    co_return http->counters();
  }());
  EXPECT_EQ(counters.connections_opened, 1u);
  EXPECT_EQ(counters.transfers_started, 20u);
  EXPECT_EQ(peer.accepted(), 1);
}

// A reader that judged the start of an answer puts it back: the next reader
// gets the whole body, in order, whether the transfer had ended meanwhile or
// not; of two pieces put back, the last comes first.
TEST_P(HttpClient, APiecePutBackComesBeforeTheRestOfTheBody) {
  // What the peer's handlers use is made before the peer, whose threads may
  // still use it as the case ends.
  const std::string first = "the start of it, ";
  const std::string rest = "and the rest after a pause";
  hm_test::HttpServer peer;
  peer.handle("/parts", [&](const hm_test::HttpServer::Request&, hm_test::HttpServer::Connection& c) {
    c.send("HTTP/1.1 200 OK\r\ncontent-length: " + std::to_string(first.size() + rest.size()) + "\r\n\r\n" + first);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    c.send(rest);
  });
  hm_test::run_async([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto http = client::Client::create(executor);
    for (bool to_the_end : {false, true}) {
      client::Request request;
      request.method = "GET";
      request.url = peer.url("/parts");
      auto response = co_await http->send(std::move(request));
      std::string start;
      if (to_the_end) {
        start = co_await response.read_all();
      } else {
        auto piece = co_await response.next_chunk();
        if (piece) start = std::move(*piece);
      }
      EXPECT_FALSE(start.empty());
      const auto cut = start.size() / 2;
      response.put_back(start.substr(cut));
      response.put_back(start.substr(0, cut));
      auto body = co_await response.read_all();
      EXPECT_EQ(body, first + rest) << (to_the_end ? "read to its end first" : "one piece read first");
      auto after = co_await response.next_chunk();
      EXPECT_FALSE(after);
    }
  }());
}

// A call made on a lane goes out from the lane's own pool, so it needs nothing
// of the thread the client was made on: here that io context runs nothing at
// all, as a runtime too busy to take work, and the lane's calls are answered
// over one kept connection of their own.
TEST_P(HttpClient, ACallOnALaneIsSentFromTheLanesOwnPool) {
  KeepAliveServer peer;
  asio::io_context runtime;
  asio::io_context lane;
  auto http = client::Client::create(runtime.get_executor(), {}, {lane.get_executor()});
  std::vector<std::string> bodies;
  bool done = false;
  asio::co_spawn(
      lane,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 3; ++i) {
          client::Request request;
          request.url = peer.url("/lane/" + std::to_string(i));
          request.body = "{}";
          auto response = co_await http->send(std::move(request));
          bodies.push_back(co_await response.read_all());
        }
      },
      [&](std::exception_ptr e) {
        done = true;
        if (e) std::rethrow_exception(e);
      });
  // A kept connection's watch is work of the lane's, so the lane runs until the calls are done.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done && std::chrono::steady_clock::now() < deadline) lane.run_one_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(done);
  EXPECT_EQ(bodies, (std::vector<std::string>{"/lane/0", "/lane/1", "/lane/2"}));
  EXPECT_EQ(http->counters().connections_opened, 1u);
  EXPECT_EQ(peer.accepted(), 1);
  http.reset();
}

// The reader sets the pace: with one piece taken and none more asked for, the
// upstream is held once the sockets' buffers are full, and dropping the
// answer ends the transfer.
TEST_P(HttpClient, ABodyIsReadOnlyAsFastAsItIsTaken) {
  constexpr std::size_t kTotal = 256u << 20;
  std::atomic<std::size_t> sent{0};
  std::atomic<bool> closed{false};
  hm_test::HttpServer peer;
  peer.handle("/big", [&](const hm_test::HttpServer::Request&, hm_test::HttpServer::Connection& c) {
    c.send("HTTP/1.1 200 OK\r\ncontent-length: " + std::to_string(kTotal) + "\r\n\r\n");
    const std::string block(64 * 1024, 'x');
    while (sent < kTotal) {
      if (!c.send(block)) break;
      sent += block.size();
    }
    closed = c.wait_for_close(std::chrono::seconds(10));
  });
  hm_test::run_async([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto http = client::Client::create(executor);
    client::Request request;
    request.method = "GET";
    request.url = peer.url("/big");
    {
      auto response = co_await http->send(std::move(request));
      auto first = co_await response.next_chunk();
      EXPECT_TRUE(first && !first->empty());
      asio::steady_timer pause(executor, std::chrono::milliseconds(700));
      co_await pause.async_wait(asio::use_awaitable);
    }
    asio::steady_timer settle(executor, std::chrono::milliseconds(200));
    co_await settle.async_wait(asio::use_awaitable);
    EXPECT_EQ(http->counters().transfers_active, 0u);
  }());
  EXPECT_LT(sent.load(), kTotal / 4);
  for (int i = 0; i < 100 && !closed; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(closed.load());
}

TEST_P(HttpClient, ACancelledSendEndsAtOnce) {
  // A wait for the answer's head, and one for the body's next piece after
  // the piece that came with the head: either, cancelled, ends at once and
  // the dropped call closes its connection.
  const struct {
    const char* name;
    std::string sent;  // before the peer waits for the close
    bool reads_body;
  } cases[] = {
      {"waiting for the head", "", false},
      {"waiting for the next piece", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", true},
  };
  for (const auto& one : cases) {
    SCOPED_TRACE(one.name);
    std::atomic<bool> closed{false};
    hm_test::HttpServer peer;
    peer.handle("/silent", [&](const hm_test::HttpServer::Request&, hm_test::HttpServer::Connection& c) {
      if (!one.sent.empty()) c.send(one.sent);
      closed = c.wait_for_close(std::chrono::seconds(10));
    });
    asio::io_context io;
    auto http = client::Client::create(io.get_executor());
    asio::cancellation_signal cancel;
    std::exception_ptr outcome;
    std::string first;
    bool finished = false;
    client::Request request;
    request.url = peer.url("/silent");
    auto call = [&](client::Request r) -> asio::awaitable<void> {
      auto response = co_await http->send(std::move(r));
      if (!one.reads_body) co_return;
      first = response.take_ready().value_or("");
      co_await response.next_chunk();
    };
    asio::co_spawn(io, call(std::move(request)), asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) {
                     outcome = e;
                     finished = true;
                   }));
    asio::steady_timer timer(io, std::chrono::milliseconds(300));
    const auto started = std::chrono::steady_clock::now();
    timer.async_wait([&](boost::system::error_code) { cancel.emit(asio::cancellation_type::terminal); });
    io.run();
    EXPECT_TRUE(finished);
    EXPECT_TRUE(outcome);
    EXPECT_EQ(first, one.reads_body ? "abc" : "");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
    for (int i = 0; i < 100 && !closed; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(closed.load());
    EXPECT_EQ(http->counters().transfers_active, 0u);
  }
}

// A smaller receive buffer gives the answer in pieces no longer than it,
// the same bytes in order; the next call on the pool reads as before.
TEST_P(HttpClient, AReceiveBufferBoundsEachPiece) {
  std::string body;
  hm_test::HttpServer peer;
  for (int i = 0; body.size() < 200000; ++i) body += "data: {\"n\":" + std::to_string(i) + "}\n\n";
  peer.handle("/stream", [&](const hm_test::HttpServer::Request&, hm_test::HttpServer::Connection& c) {
    c.respond(200, body, "text/event-stream");
  });
  hm_test::run_async([&]() -> asio::awaitable<void> {
    auto http = client::Client::create(co_await asio::this_coro::executor);
    for (std::size_t buffer : {std::size_t(4096), std::size_t(0)}) {
      client::Request request;
      request.url = peer.url("/stream");
      request.receive_buffer = buffer;
      auto response = co_await http->send(std::move(request));
      std::string got;
      std::size_t longest = 0;
      while (auto piece = co_await response.next_chunk()) {
        longest = std::max(longest, piece->size());
        got += *piece;
      }
      EXPECT_EQ(got, body) << buffer;
      if (buffer) {
        EXPECT_LE(longest, buffer);
      }
    }
  }());
}

// A listening socket on a free loopback port, for the peers below that
// speak raw bytes.
int listen_on_loopback(int& port, const char* peer) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 8) != 0)
    throw std::runtime_error(std::string("the ") + peer + " peer cannot listen");
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  return fd;
}

// A kept connection's peer that answers each request with the next answer
// of its list, each in parts: a part goes out only once the client has
// taken every byte of the body before it, so the client waits between them
// with nothing unread (or with the start of a chunk's line, which the part
// before it ends with).
class SteppedPeer {
 public:
  struct Answer {
    std::string head;
    std::vector<std::string> parts;  // of the body, as sent
    std::vector<std::size_t> taken;  // the body's bytes taken before each part goes
  };
  explicit SteppedPeer(std::vector<Answer> answers) : answers_(std::move(answers)) {
    fd_ = listen_on_loopback(port_, "stepped");
    thread_ = std::thread([this] { serve(); });
  }
  ~SteppedPeer() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    changed_.notify_all();
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  // The client has taken this much of the current answer's body.
  void took(std::size_t bytes) {
    {
      std::lock_guard lock(mu_);
      taken_ = bytes;
    }
    changed_.notify_all();
  }
  int accepted() const { return accepted_; }

 private:
  void serve() {
    const int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    ++accepted_;
    std::string got;
    for (const auto& answer : answers_) {
      char block[4096];
      while (got.find("\r\n\r\n") == std::string::npos) {
        const auto n = ::recv(c, block, sizeof block, 0);
        if (n <= 0) break;
        got.append(block, static_cast<std::size_t>(n));
      }
      if (got.find("\r\n\r\n") == std::string::npos) break;
      got.erase(0, got.find("\r\n\r\n") + 4);
      {
        std::lock_guard lock(mu_);
        taken_ = 0;
      }
      ::send(c, answer.head.data(), answer.head.size(), MSG_NOSIGNAL);
      bool going = true;
      for (std::size_t i = 0; i < answer.parts.size() && going; ++i) {
        std::unique_lock lock(mu_);
        going = changed_.wait_for(lock, std::chrono::seconds(30), [&] {
          return stopping_ || taken_ >= answer.taken[i];
        }) && !stopping_;
        if (!going) break;
        lock.unlock();
        // A part the client can take nothing before (the rest of a cut
        // line) comes after a pause.
        if (i > 0 && answer.taken[i] == answer.taken[i - 1])
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ::send(c, answer.parts[i].data(), answer.parts[i].size(), MSG_NOSIGNAL);
      }
      if (!going) break;
    }
    ::close(c);
  }
  std::vector<Answer> answers_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::size_t taken_ = 0;
  bool stopping_ = false;
};

// A stream that waits for its provider between pieces, then gets a burst
// larger than any buffer, a chunk whose size line is cut by a wait and
// pieces of every size about the ones read while waiting, gives its bytes
// whole and in order, no piece over the receive buffer; the same kept
// connection then carries a whole answer larger than the buffer as before,
// and a stream whose provider goes after a wait fails as before.
TEST_P(HttpClient, AStreamThatWaitsBetweenBurstsGivesEveryByteInPiecesWithinItsBuffer) {
  const auto chunk = [](const std::string& data) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    return size + data + "\r\n";
  };
  const auto text = [](std::size_t size, char first) {
    std::string data(size, '\0');
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>(first + i % 23);
    return data;
  };
  const std::vector<std::string> events = {"first",        text(10000, 'a'), text(500, 'b'), text(511, 'c'),
                                           text(512, 'd'), text(513, 'e'),   text(1, 'f'),   text(4097, 'g')};
  std::string stream;
  for (const auto& e : events) stream += e;
  const std::string whole = text(20000, 'h');
  for (const std::size_t buffer : {std::size_t(4096), std::size_t(1024), std::size_t(0)}) {
    SCOPED_TRACE(buffer);
    SteppedPeer::Answer streamed{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", {}, {}};
    std::size_t before = 0;
    for (std::size_t i = 0; i < events.size(); ++i) {
      auto part = chunk(events[i]);
      if (i == 2) {
        // The size line of this chunk waits in the buffer across the wait.
        streamed.parts.push_back(part.substr(0, 1));
        streamed.taken.push_back(before);
        part.erase(0, 1);
      }
      streamed.parts.push_back(part);
      streamed.taken.push_back(before);
      before += events[i].size();
    }
    streamed.parts.push_back("0\r\n\r\n");
    streamed.taken.push_back(before);
    SteppedPeer peer({streamed, {"HTTP/1.1 200 OK\r\nContent-Length: 20000\r\n\r\n", {whole}, {0}}});
    hm_test::run_async([&]() -> asio::awaitable<void> {
      auto http = client::Client::create(co_await asio::this_coro::executor);
      for (const std::string* expected : std::array<const std::string*, 2>{&stream, &whole}) {
        client::Request request;
        request.method = "GET";
        request.url = peer.url();
        request.receive_buffer = buffer;
        auto response = co_await http->send(std::move(request));
        std::string got;
        std::size_t longest = 0;
        try {
          while (auto piece = co_await response.next_chunk()) {
            longest = std::max(longest, piece->size());
            got += *piece;
            peer.took(got.size());
          }
        } catch (const client::TransportError& e) {
          ADD_FAILURE() << e.what();
        }
        EXPECT_EQ(got.size(), expected->size());
        EXPECT_TRUE(got == *expected);
        if (buffer) {
          EXPECT_LE(longest, buffer);
        }
      }
    }());
    EXPECT_EQ(peer.accepted(), 1);
  }
  // A provider that goes in the middle of a chunk after a wait: what came
  // of it, then libcurl's failure.
  SteppedPeer gone({{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", {chunk("first"), "10\r\nabc"}, {0, 5}}});
  hm_test::run_async([&]() -> asio::awaitable<void> {
    auto http = client::Client::create(co_await asio::this_coro::executor);
    client::Request request;
    request.method = "GET";
    request.url = gone.url();
    request.receive_buffer = 4096;
    auto response = co_await http->send(std::move(request));
    std::string got;
    std::string failure;
    try {
      while (auto piece = co_await response.next_chunk()) {
        got += *piece;
        gone.took(got.size());
      }
    } catch (const client::TransportError& e) {
      failure = e.what();
    }
    EXPECT_EQ(got, "firstabc");
    EXPECT_EQ(failure, "transfer closed with outstanding read data remaining");
  }());
}

// A request goes out whole whatever its size, the part the socket did not
// take at once after it.
TEST_P(HttpClient, RequestsOfEverySizeGoOutWhole) {
  hm_test::HttpServer peer;
  peer.handle("/length", [](const hm_test::HttpServer::Request& r, hm_test::HttpServer::Connection& c) {
    c.respond(200, std::to_string(r.body.size()) + " " + std::to_string(std::hash<std::string>{}(r.body)));
  });
  hm_test::run_async([&]() -> asio::awaitable<void> {
    auto http = client::Client::create(co_await asio::this_coro::executor);
    for (const std::size_t size : {std::size_t(0), std::size_t(1), std::size_t(70000), std::size_t(8u << 20)}) {
      std::string body(size, '\0');
      for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>('a' + i % 23);
      client::Request request;
      request.url = peer.url("/length");
      request.body = body;
      auto response = co_await http->send(std::move(request));
      const auto answer = co_await response.read_all();
      EXPECT_EQ(answer, std::to_string(size) + " " + std::to_string(std::hash<std::string>{}(body))) << size;
    }
  }());
}

// An answer cut off while its pieces are taken as they come, each read
// right after the one before was taken, fails as libcurl says, after every
// byte that came.
TEST_P(HttpClient, AnAnswerCutWhileItsPiecesAreTakenFailsAfterItsLastByte) {
  hm_test::HttpServer peer;
  const std::string sent(20000, 's');
  peer.handle("/cut", [&](const hm_test::HttpServer::Request&, hm_test::HttpServer::Connection& c) {
    c.send("HTTP/1.1 200 OK\r\ncontent-length: 32000\r\n\r\n" + sent);
  });
  hm_test::run_async([&]() -> asio::awaitable<void> {
    auto http = client::Client::create(co_await asio::this_coro::executor);
    client::Request request;
    request.method = "GET";
    request.url = peer.url("/cut");
    request.receive_buffer = 4096;
    auto response = co_await http->send(std::move(request));
    std::string got;
    std::string failure;
    try {
      while (auto piece = co_await response.next_chunk()) got += *piece;
    } catch (const client::TransportError& e) {
      failure = e.what();
    }
    EXPECT_EQ(got, sent);
    EXPECT_EQ(failure, "transfer closed with 12000 bytes remaining to read");
  }());
}

// A pool hands an ended call's handle to the next one: each call still goes
// out with only its own method, headers and body, after any mix of calls
// before it, a refused one among them.
TEST_P(HttpClient, EachCallSendsOnlyItsOwnMethodHeadersAndBody) {
  std::mutex mu;
  std::vector<hm_test::HttpServer::Request> seen;
  hm_test::HttpServer peer;
  peer.handle("/echo", [&](const hm_test::HttpServer::Request& r, hm_test::HttpServer::Connection& c) {
    {
      std::lock_guard lock(mu);
      seen.push_back(r);
    }
    c.respond(200, r.method);
  });
  const auto refused = refused_url();
  struct Case {
    std::string method;
    client::HeaderList headers;
    std::string body;
    bool refused = false;
  };
  const std::vector<Case> cases = {
      {"PUT", {{"X-One", "1"}, {"Content-Type", "text/plain"}}, "put body"},
      {"POST", {}, "{}"},
      {"GET", {{"X-Empty", ""}}, ""},
      {"DELETE", {}, ""},
      {"POST", {{"X-One", "2"}}, "", true},
      {"GET", {}, "a body on a GET"},
      {"POST", {}, std::string(70000, 'b')},
      {"GET", {}, ""},
  };
  hm_test::run_async([&]() -> asio::awaitable<void> {
    auto http = client::Client::create(co_await asio::this_coro::executor);
    for (const auto& c : cases) {
      client::Request request;
      request.method = c.method;
      request.url = c.refused ? refused : peer.url("/echo");
      request.headers = c.headers;
      request.body = c.body;
      if (c.refused) {
        bool refused_call = false;
        try {
          co_await http->send(std::move(request));
        } catch (const client::TransportError&) {
          refused_call = true;
        }
        EXPECT_TRUE(refused_call);
        continue;
      }
      auto response = co_await http->send(std::move(request));
      auto body = co_await response.read_all();
      EXPECT_EQ(body, c.method);
    }
  }());
  std::vector<Case> answered;
  for (const auto& c : cases)
    if (!c.refused) answered.push_back(c);
  ASSERT_EQ(seen.size(), answered.size());
  for (std::size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(answered[i].method + " " + std::to_string(i));
    const auto& r = seen[i];
    const auto& c = answered[i];
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.body, c.body);
    std::map<std::string, std::string> own;
    for (const auto& [name, value] : c.headers) own[common::ascii::lower(name)] = value;
    // libcurl gives a body of its own a form's content type: only the call's own is checked.
    if (own.contains("content-type")) {
      EXPECT_EQ(r.headers.at("content-type"), own.at("content-type"));
    }
    for (const char* name : {"x-one", "x-empty"}) {
      auto sent = r.headers.find(name);
      auto wanted = own.find(name);
      if (wanted == own.end()) {
        EXPECT_EQ(sent, r.headers.end()) << name;
      } else if (sent == r.headers.end()) {
        ADD_FAILURE() << name << " missing";
      } else {
        EXPECT_EQ(sent->second, wanted->second) << name;
      }
    }
    const bool bodiless = c.method == "GET" && c.body.empty();
    if (bodiless) {
      EXPECT_FALSE(r.headers.contains("content-length"));
    } else {
      EXPECT_EQ(r.headers.at("content-length"), std::to_string(c.body.size()));
    }
  }
}

// A limit on the answer's head: a peer silent past it has its transfer
// ended (the peer sees the close) and the send throws HeadTimeout; a head in
// time is the whole answer however long its body then takes; after either,
// the client's next call goes out as usual.
TEST_P(HttpClient, AHeadLimitEndsOnlyASilentTransfer) {
  std::atomic<bool> closed{false};
  hm_test::HttpServer peer;
  peer.handle("/silent", [&](const hm_test::HttpServer::Request&, hm_test::HttpServer::Connection& c) {
    closed = c.wait_for_close(std::chrono::seconds(10));
  });
  peer.handle("/slow-body", [&](const hm_test::HttpServer::Request&, hm_test::HttpServer::Connection& c) {
    c.send("HTTP/1.1 200 OK\r\ncontent-length: 10\r\n\r\nhello");
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    c.send("world");
  });
  peer.handle("/quick", [&](const hm_test::HttpServer::Request&, hm_test::HttpServer::Connection& c) {
    c.send("HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nok");
  });
  struct Case {
    const char* path;
    bool times_out;
    const char* body;
  };
  for (const Case& c :
       {Case{"/silent", true, ""}, Case{"/slow-body", false, "helloworld"}, Case{"/quick", false, "ok"}}) {
    SCOPED_TRACE(c.path);
    bool timed_out = false;
    std::string body;
    std::chrono::steady_clock::duration took{};
    std::size_t active_after = 1;
    hm_test::run_async([&]() -> asio::awaitable<void> {
      auto executor = co_await asio::this_coro::executor;
      auto http = client::Client::create(executor);
      client::Request request;
      request.method = "GET";
      request.url = peer.url(c.path);
      request.head_within = std::chrono::milliseconds(300);
      const auto started = std::chrono::steady_clock::now();
      try {
        auto response = co_await http->send(std::move(request));
        body = co_await response.read_all();
      } catch (const client::HeadTimeout&) {
        timed_out = true;
      }
      took = std::chrono::steady_clock::now() - started;
      client::Request next;
      next.method = "GET";
      next.url = peer.url("/quick");
      auto again = co_await http->send(std::move(next));
      auto again_body = co_await again.read_all();
      EXPECT_EQ(again_body, "ok");
      active_after = http->counters().transfers_active;
    }());
    EXPECT_EQ(timed_out, c.times_out);
    EXPECT_EQ(body, c.body);
    EXPECT_EQ(active_after, 0u);
    if (c.times_out) {
      EXPECT_GE(took, std::chrono::milliseconds(300));
      EXPECT_LT(took, std::chrono::seconds(3));
    }
  }
  for (int i = 0; i < 100 && !closed; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(closed.load());
}

struct HeadWaitEnded {
  bool timed_out = false;
  std::chrono::steady_clock::duration took{};
};

asio::awaitable<void> send_noting_its_end(std::shared_ptr<client::Client> http, client::Request request,
                                          std::chrono::steady_clock::time_point started, HeadWaitEnded* ended) {
  try {
    auto response = co_await http->send(std::move(request));
    co_await response.read_all();
  } catch (const client::HeadTimeout&) {
    ended->timed_out = true;
  }
  ended->took = std::chrono::steady_clock::now() - started;
}

// Transfers of one pool under limits of their own, side by side: each
// silent one ends at its own limit, whether a later one's limit is the
// sooner or the one the pool's wait was set for has been answered meanwhile.
TEST_P(HttpClient, SilentTransfersOfOnePoolEachEndAtTheirOwnLimit) {
  hm_test::HttpServer peer;
  peer.handle("/silent", [&](const hm_test::HttpServer::Request&, hm_test::HttpServer::Connection& c) {
    c.wait_for_close(std::chrono::seconds(10));
  });
  peer.handle("/quick", [&](const hm_test::HttpServer::Request&, hm_test::HttpServer::Connection& c) {
    c.send("HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nok");
  });
  struct Call {
    const char* path;
    int limit_ms;
  };
  struct Case {
    const char* name;
    std::array<Call, 2> calls;
  };
  for (const Case& c : {Case{"a later call's limit is the sooner", {{{"/silent", 1500}, {"/silent", 300}}}},
                        Case{"the sooner limit's call is answered", {{{"/quick", 300}, {"/silent", 700}}}}}) {
    SCOPED_TRACE(c.name);
    std::array<HeadWaitEnded, 2> ended;
    std::string again_body;
    std::size_t active_after = 1;
    hm_test::run_async([&]() -> asio::awaitable<void> {
      auto executor = co_await asio::this_coro::executor;
      auto http = client::Client::create(executor);
      common::TaskGroup calls(executor, "head limits");
      const auto started = std::chrono::steady_clock::now();
      for (std::size_t i = 0; i < 2; ++i) {
        client::Request request;
        request.method = "GET";
        request.url = peer.url(c.calls[i].path);
        request.head_within = std::chrono::milliseconds(c.calls[i].limit_ms);
        calls.spawn(send_noting_its_end(http, std::move(request), started, &ended[i]));
      }
      co_await calls.wait_empty();
      client::Request next;
      next.method = "GET";
      next.url = peer.url("/quick");
      auto again = co_await http->send(std::move(next));
      again_body = co_await again.read_all();
      active_after = http->counters().transfers_active;
    }());
    for (std::size_t i = 0; i < 2; ++i) {
      const bool silent = std::string_view(c.calls[i].path) == "/silent";
      EXPECT_EQ(ended[i].timed_out, silent) << i;
      if (!silent) continue;
      EXPECT_GE(ended[i].took, std::chrono::milliseconds(c.calls[i].limit_ms)) << i;
      EXPECT_LT(ended[i].took, std::chrono::milliseconds(c.calls[i].limit_ms + 1000)) << i;
    }
    EXPECT_EQ(again_body, "ok");
    EXPECT_EQ(active_after, 0u);
  }
}

TEST_P(HttpClient, TransportFailuresAndBadProxies) {
  const auto refused = refused_url();
  std::string message;
  EXPECT_THROW(hm_test::run_async([&]() -> asio::awaitable<void> {
                 auto executor = co_await asio::this_coro::executor;
                 auto http = client::Client::create(executor);
                 client::Request request;
                 request.url = refused;
                 try {
                   auto response = co_await http->send(std::move(request));
                 } catch (const client::TransportError& e) {
                   message = e.what();
                   throw;
                 }
               }()),
               client::TransportError);
  // libcurl's words, which reach the bridge's answers.
  const auto port = refused.substr(refused.rfind(':') + 1, refused.size() - refused.rfind(':') - 2);
  EXPECT_EQ(message.rfind("Failed to connect to 127.0.0.1 port " + port + " after ", 0), 0u) << message;
  EXPECT_TRUE(message.ends_with(" ms: Couldn't connect to server")) << message;
  EXPECT_TRUE(client::proxy_url_error("ftp://proxy.example:21"));
  EXPECT_TRUE(client::proxy_url_error("http://[::1"));
  EXPECT_FALSE(client::proxy_url_error("http://127.0.0.1:3128"));
}

// What a call came to: its answer read to the end, or the failure's text.
struct Outcome {
  unsigned status = 0;
  client::HeaderList headers;
  std::string body;
  std::string error;
};

asio::awaitable<Outcome> call_for_outcome(std::shared_ptr<client::Client> http, client::Request request) {
  Outcome outcome;
  try {
    auto response = co_await http->send(std::move(request));
    outcome.status = response.status();
    outcome.headers = response.headers();
    outcome.body = co_await response.read_all();
  } catch (const client::TransportError& e) {
    outcome.error = e.what();
  }
  co_return outcome;
}

// A GET of the peer's route for a table's case `i`.
client::Request case_request(const hm_test::HttpServer& peer, std::size_t i) {
  client::Request request;
  request.method = "GET";
  request.url = peer.url("/" + std::to_string(i));
  return request;
}

std::string many_headers(int count) {
  std::string head;
  for (int i = 0; i < count; ++i) head += "x-h" + std::to_string(i) + ": v\r\n";
  return head;
}

// A whole body is read up to its limit and no further, whether it came with
// its head, in pieces, or after a piece put back.
TEST_P(HttpClient, AWholeBodyIsReadUpToItsLimit) {
  const std::string body = "0123456789";
  const struct {
    const char* name;
    std::size_t receive_buffer;
    std::string put_back;
    std::size_t limit;
    bool fits;
  } cases[] = {
      {"with the head, at the limit", 0, "", 10, true},
      {"with the head, past the limit", 0, "", 9, false},
      {"in pieces, at the limit", 3, "", 10, true},
      {"in pieces, past the limit", 3, "", 9, false},
      {"after a piece put back, at the limit", 0, "ab", 12, true},
      {"after a piece put back, past the limit", 0, "ab", 11, false},
      {"a piece put back alone past the limit", 0, "abcdefghijkl", 11, false},
  };
  hm_test::HttpServer peer;
  peer.handle("/body", [&body](const hm_test::HttpServer::Request&, hm_test::HttpServer::Connection& c) {
    c.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  });
  hm_test::run_async([&]() -> asio::awaitable<void> {
    auto http = client::Client::create(co_await asio::this_coro::executor);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      client::Request request;
      request.method = "GET";
      request.url = peer.url("/body");
      request.receive_buffer = c.receive_buffer;
      auto response = co_await http->send(std::move(request));
      if (!c.put_back.empty()) response.put_back(c.put_back);
      std::string got;
      std::string error;
      try {
        got = co_await response.read_all(c.limit);
      } catch (const common::Error& e) {
        error = e.what();
      }
      if (c.fits) {
        EXPECT_EQ(got, c.put_back + body);
        EXPECT_EQ(error, "");
      } else {
        EXPECT_EQ(error, "answer body is larger than " + std::to_string(c.limit) + " bytes");
      }
    }
    EXPECT_EQ(http->counters().transfers_active, 0u);
  }());
}

// Answers as peers send them, each read as libcurl reads it: the same
// status, headers, body or failure text on either transport.
TEST_P(HttpClient, AnswersOfEveryShapeAreReadAsLibcurlReadsThem) {
  struct Case {
    const char* name;
    std::string answer;  // sent whole, then the peer closes
    unsigned status;
    std::string body;
    std::string error;                      // the start of the failure's text
    std::vector<std::string> header_names;  // when not empty, every name in order
  };
  const std::vector<Case> cases = {
      {"chunked, with extensions and trailers",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;name=value\r\nhello\r\n6\r\n world\r\n0\r\nX-Sum: "
       "1\r\n\r\n",
       200,
       "hello world",
       "",
       {"Transfer-Encoding"}},
      {"until the close",
       "HTTP/1.1 200 OK\r\nX-A: 1\r\n\r\nall of it until the close",
       200,
       "all of it until the close",
       "",
       {"X-A"}},
      {"interim answers first",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\nHTTP/1.1 201 Created\r\n"
       "Content-Length: 2\r\n\r\nok",
       201,
       "ok",
       "",
       {"Content-Length"}},
      {"no content", "HTTP/1.1 204 No Content\r\nX-A: 1\r\n\r\n", 204, "", "", {"X-A"}},
      {"not modified", "HTTP/1.1 304 Not Modified\r\nETag: \"e\"\r\n\r\n", 304, "", "", {"ETag"}},
      {"a control character in a value, bare line feeds, blanks about a name and a value",
       "HTTP/1.1 200 OK\nX-Bad: a\x01z\nX-Spaced  :  v  \nContent-Length: 3\n\nabc",
       200,
       "abc",
       "",
       {"X-Bad", "X-Spaced", "Content-Length"}},
      {"a line without a colon",
       "HTTP/1.1 200 OK\r\nno colon here\r\nContent-Length: 2\r\n\r\nok",
       0,
       "",
       "Header without colon",
       {}},
      {"HTTP/1.0 with a length", "HTTP/1.0 200 OK\r\nContent-Length: 4\r\n\r\nold!", 200, "old!", "", {}},
      {"many headers within the limit",
       "HTTP/1.1 200 OK\r\n" + many_headers(2000) + "Content-Length: 1\r\n\r\n!",
       200,
       "!",
       "",
       {}},
      {"cut within a counted body",
       "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc",
       200,
       "",
       "transfer closed with 7 bytes remaining to read",
       {}},
      {"cut within a chunked body",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n",
       200,
       "",
       "transfer closed with outstanding read data remaining",
       {}},
      {"a chunk size that is none",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n",
       200,
       "",
       "Illegal or missing hexadecimal sequence in chunked-encoding",
       {}},
      {"a good chunk, then a size that is none, with the head",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\nzz\r\n",
       200,
       "",
       "Illegal or missing hexadecimal sequence in chunked-encoding",
       {}},
      {"nothing at all", "", 0, "", "Empty reply from server", {}},
      {"not HTTP", "FOO 200 OK\r\n\r\n", 0, "", "Received HTTP/0.9 when not allowed", {}},
      {"interim answers past the head limit together",
       [] {
         std::string heads;
         for (int i = 0; i < 100; ++i)
           heads += "HTTP/1.1 100 Continue\r\nX-Pad: " + std::string(4000, 'p') + "\r\n\r\n";
         return heads + "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
       }(),
       0,
       "",
       "Too large response headers",
       {}},
      {"a flood of headers",
       "HTTP/1.1 200 OK\r\n" + many_headers(40000) + "Content-Length: 2\r\n\r\nok",
       0,
       "",
       "Too large response headers",
       {}},
  };
  hm_test::HttpServer peer;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    peer.handle("/" + std::to_string(i), [&cases, i](const hm_test::HttpServer::Request&,
                                                     hm_test::HttpServer::Connection& c) { c.send(cases[i].answer); });
  }
  hm_test::run_async([&]() -> asio::awaitable<void> {
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const auto& c = cases[i];
      SCOPED_TRACE(c.name);
      // A client of each case's own: the peer closes after every answer, and
      // a connection kept from the case before could be taken again before
      // its close arrived, which libcurl then reads as a reset.
      auto http = client::Client::create(co_await asio::this_coro::executor);
      auto got = co_await call_for_outcome(http, case_request(peer, i));
      EXPECT_EQ(http->counters().transfers_active, 0u);
      if (!c.error.empty()) {
        EXPECT_EQ(got.error.rfind(c.error, 0), 0u) << got.error;
        if (c.status) {
          EXPECT_EQ(got.status, c.status);
        }
        continue;
      }
      EXPECT_EQ(got.error, "");
      EXPECT_EQ(got.status, c.status);
      EXPECT_EQ(got.body, c.body);
      if (!c.header_names.empty()) {
        std::vector<std::string> names;
        for (const auto& [name, value] : got.headers) names.push_back(name);
        EXPECT_EQ(names, c.header_names);
      }
      if (std::string_view(c.name).starts_with("a control character") && got.headers.size() == 3) {
        EXPECT_EQ(got.headers[0].second, "a\x01z");
        EXPECT_EQ(got.headers[1].second, "v");
      }
      if (std::string_view(c.name).starts_with("many headers")) {
        EXPECT_EQ(got.headers.size(), 2001u);
      }
    }
  }());
}

// What came in with the head is at hand without a wait, and only that: the
// rest, the end or a failure still comes from the waits after it, whether
// the look found one of them first or nothing at all.
TEST_P(HttpClient, TheBodyThatCameWithTheHeadIsAtHandWithoutAWait) {
  struct Case {
    const char* name;
    std::string with_head;  // sent in one write with the head
    std::string later;      // sent after a pause, then the peer closes
    std::string framing;    // the head's line of it
    std::string ready;      // what the look gives
    std::string rest;       // what the reads after it give
    std::string error;      // the start of their failure's text
  };
  const std::vector<Case> cases = {
      {"a start, the rest later", "the start, ", "then the rest", "Content-Length: 24", "the start, ", "then the rest",
       ""},
      {"nothing, all of it later", "", "all of it", "Content-Length: 9", "", "all of it", ""},
      {"all of it at once", "all of it", "", "Content-Length: 9", "all of it", "", ""},
      {"an empty chunked body at once", "0\r\n\r\n", "", "Transfer-Encoding: chunked", "", "", ""},
      {"a start, then the peer gone", "abc", "", "Content-Length: 10", "abc", "",
       "transfer closed with 7 bytes remaining to read"},
  };
  // The rest is sent only once the looks are done, however slow the
  // machine: a pause could pass before them.
  std::vector<std::promise<void>> looked(cases.size());
  hm_test::HttpServer peer;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    peer.handle("/" + std::to_string(i),
                [&cases, &looked, i](const hm_test::HttpServer::Request&, hm_test::HttpServer::Connection& c) {
                  const auto& one = cases[i];
                  c.send("HTTP/1.1 200 OK\r\n" + one.framing + "\r\n\r\n" + one.with_head);
                  if (one.later.empty()) return;
                  looked[i].get_future().wait_for(std::chrono::seconds(30));
                  c.send(one.later);
                });
  }
  hm_test::run_async([&]() -> asio::awaitable<void> {
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const auto& c = cases[i];
      SCOPED_TRACE(c.name);
      // A client of each case's own, as in the table above.
      auto http = client::Client::create(co_await asio::this_coro::executor);
      auto response = co_await http->send(case_request(peer, i));
      EXPECT_EQ(response.take_ready().value_or(""), c.ready);
      EXPECT_FALSE(response.take_ready()) << "only what came with the head";
      looked[i].set_value();
      std::string rest;
      std::string error;
      try {
        rest = co_await response.read_all();
      } catch (const client::TransportError& e) {
        error = e.what();
      }
      EXPECT_EQ(rest, c.rest);
      EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
      EXPECT_FALSE(response.take_ready());
      EXPECT_EQ(http->counters().transfers_active, 0u);
    }
  }());
}

// A kept connection that the peer closed while it sat idle: the next call
// finds it dead before any answer and goes once more on a new connection,
// so the caller sees only its answer, and the peer only one of each call.
TEST_P(HttpClient, AKeptConnectionThePeerClosedIsTriedAgainOnANewOne) {
  hm_test::HttpServer peer;
  // Kept by the answer's terms; the peer closes it once it has answered.
  peer.handle("/once", [](const hm_test::HttpServer::Request& r, hm_test::HttpServer::Connection& c) {
    c.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(r.body.size()) + "\r\n\r\n" + r.body);
  });
  std::vector<std::string> bodies;
  client::Counters counters;
  hm_test::run_async([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto http = client::Client::create(executor);
    for (const char* body : {"first", "second", "third"}) {
      client::Request request;
      request.url = peer.url("/once");
      request.body = body;
      auto got = co_await call_for_outcome(http, std::move(request));
      EXPECT_EQ(got.error, "");
      bodies.push_back(got.body);
      // Time for the peer's close to arrive.
      asio::steady_timer pause(executor, std::chrono::milliseconds(50));
      co_await pause.async_wait(asio::use_awaitable);
    }
    counters = http->counters();
  }());
  EXPECT_EQ(bodies, (std::vector<std::string>{"first", "second", "third"}));
  EXPECT_EQ(peer.hits("/once"), 3);
  EXPECT_EQ(counters.connections_opened, 3u);
  EXPECT_EQ(counters.transfers_started, 3u);
}

// Calls at once to one peer each get a connection of their own; both go
// back to the pool, and the calls after them use those.
TEST_P(HttpClient, CallsAtOnceEachHaveAConnectionAndLeaveItForTheNext) {
  KeepAliveServer peer;
  std::vector<std::string> bodies(4);
  client::Counters counters;
  hm_test::run_async([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto http = client::Client::create(executor);
    for (std::size_t round = 0; round < 2; ++round) {
      common::TaskGroup calls(executor, "calls at once");
      for (std::size_t i = 0; i < 2; ++i) {
        client::Request request;
        request.method = "GET";
        request.url = peer.url("/at-once/" + std::to_string(round * 2 + i));
        calls.spawn([](std::shared_ptr<client::Client> http, client::Request request,
                       std::string* body) -> asio::awaitable<void> {
          auto got = co_await call_for_outcome(std::move(http), std::move(request));
          *body = got.error.empty() ? got.body : got.error;
        }(http, std::move(request), &bodies[round * 2 + i]));
      }
      co_await calls.wait_empty();
    }
    counters = http->counters();
  }());
  EXPECT_EQ(bodies, (std::vector<std::string>{"/at-once/0", "/at-once/1", "/at-once/2", "/at-once/3"}));
  EXPECT_EQ(counters.connections_opened, 2u);
  EXPECT_EQ(peer.accepted(), 2);
  EXPECT_EQ(counters.transfers_active, 0u);
}

// A peer that records each request's bytes as they came, answers it and
// closes.
class RecordingPeer {
 public:
  RecordingPeer() {
    fd_ = listen_on_loopback(port_, "recording");
    thread_ = std::thread([this] { serve(); });
  }
  ~RecordingPeer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  std::vector<std::string> taken() {
    std::lock_guard lock(mu_);
    return std::exchange(requests_, {});
  }

 private:
  void serve() {
    for (;;) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string got;
      char block[65536];
      std::size_t want = std::string::npos;
      while (want == std::string::npos || got.size() < want) {
        const auto n = ::recv(c, block, sizeof block, 0);
        if (n <= 0) break;
        got.append(block, static_cast<std::size_t>(n));
        const auto end = got.find("\r\n\r\n");
        if (want == std::string::npos && end != std::string::npos) {
          const auto head = common::ascii::lower(got.substr(0, end));
          const auto at = head.find("\r\ncontent-length: ");
          want = end + 4 + (at == std::string::npos ? 0 : std::stoul(head.substr(at + 18)));
        }
      }
      {
        std::lock_guard lock(mu_);
        requests_.push_back(got);
      }
      const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> requests_;
};

// The client's own transport sends every call byte for byte as libcurl
// sends it: the request line, Host with its port, libcurl's Accept unless
// the call has one, the call's headers in order (an empty value bare, a
// blank one left out), and for anything but a bodiless GET the length and
// libcurl's form type unless the call names one; no Expect for any body.
TEST(HttpClientBytes, EveryCallGoesOutAsLibcurlSendsIt) {
  RecordingPeer peer;
  const std::string base = "http://127.0.0.1:" + std::to_string(peer.port());
  struct Case {
    std::string method;
    std::string url;
    client::HeaderList headers;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"POST",
       base + "/v1/chat/completions",
       {{"Content-Type", "application/json"}, {"Authorization", "Bearer sk"}, {"x-a", "1"}, {"x-a", "2"}},
       R"({"model":"m"})"},
      {"GET", base + "/v1/models?limit=5", {}, ""},
      {"GET", base + "/with-a-body", {}, "a body on a GET"},
      {"DELETE", base + "/gone", {}, ""},
      {"PUT", base + "/put", {{"X-Empty", ""}, {"X-Blank", "  "}, {"Accept", "text/event-stream"}}, "put"},
      {"POST", base + "?q=1#fragment", {{"accept", "application/json"}}, "{}"},
      {"POST", base + "/big", {}, std::string(3 << 20, 'b')},
      {"PATCH", base + "/a//b/%2e/c", {{"User-Agent", "hm"}}, "x"},
  };
  auto run = [&](bool libcurl) {
    std::unique_ptr<hm_test::ScopedEnv> proxy;
    std::unique_ptr<hm_test::ScopedEnv> no_proxy;
    if (libcurl) {
      proxy = std::make_unique<hm_test::ScopedEnv>("http_proxy", "http://127.0.0.1:9");
      no_proxy = std::make_unique<hm_test::ScopedEnv>("no_proxy", "*");
    }
    hm_test::run_async([&]() -> asio::awaitable<void> {
      auto http = client::Client::create(co_await asio::this_coro::executor);
      for (const auto& c : cases) {
        client::Request request;
        request.method = c.method;
        request.url = c.url;
        request.headers = c.headers;
        request.body = c.body;
        auto got = co_await call_for_outcome(http, std::move(request));
        EXPECT_EQ(got.status, 200u) << c.method << " " << c.url << ": " << got.error;
      }
    }());
    return peer.taken();
  };
  const auto by_libcurl = run(true);
  const auto by_ours = run(false);
  ASSERT_EQ(by_libcurl.size(), cases.size());
  ASSERT_EQ(by_ours.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].method + " " + cases[i].url);
    const auto head_end = by_libcurl[i].find("\r\n\r\n");
    EXPECT_EQ(by_ours[i].substr(0, head_end + 4), by_libcurl[i].substr(0, head_end + 4));
    EXPECT_TRUE(by_ours[i] == by_libcurl[i]) << "the bodies differ";
  }
  // What each form comes to, read once off libcurl's bytes.
  EXPECT_EQ(by_libcurl[0].substr(0, by_libcurl[0].find("\r\n\r\n")),
            "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(peer.port()) +
                "\r\nAccept: */*\r\nContent-Type: application/json\r\nAuthorization: Bearer sk\r\nx-a: 1\r\nx-a: "
                "2\r\nContent-Length: 13");
}

}  // namespace
