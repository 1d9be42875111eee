#include "server/http/client.hpp"

#include "common/ascii.hpp"
#include "common/task_group.hpp"

#include "support/async.hpp"
#include "support/http_server.hpp"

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

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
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

TEST(HttpClient, SequentialRequestsShareOneConnection) {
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
TEST(HttpClient, APiecePutBackComesBeforeTheRestOfTheBody) {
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
TEST(HttpClient, ACallOnALaneIsSentFromTheLanesOwnPool) {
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
TEST(HttpClient, ABodyIsReadOnlyAsFastAsItIsTaken) {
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

TEST(HttpClient, ACancelledSendEndsAtOnce) {
  std::atomic<bool> closed{false};
  hm_test::HttpServer peer;
  peer.handle("/silent", [&](const hm_test::HttpServer::Request&, hm_test::HttpServer::Connection& c) {
    closed = c.wait_for_close(std::chrono::seconds(10));
  });
  asio::io_context io;
  auto http = client::Client::create(io.get_executor());
  asio::cancellation_signal cancel;
  std::exception_ptr outcome;
  bool finished = false;
  client::Request request;
  request.url = peer.url("/silent");
  asio::co_spawn(io, http->send(std::move(request)),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, client::Response) {
                   outcome = e;
                   finished = true;
                 }));
  asio::steady_timer timer(io, std::chrono::milliseconds(300));
  const auto started = std::chrono::steady_clock::now();
  timer.async_wait([&](boost::system::error_code) { cancel.emit(asio::cancellation_type::terminal); });
  io.run();
  EXPECT_TRUE(finished);
  EXPECT_TRUE(outcome);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  for (int i = 0; i < 100 && !closed; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(closed.load());
}

// A smaller receive buffer gives the answer in pieces no longer than it,
// the same bytes in order; the next call on the pool reads as before.
TEST(HttpClient, AReceiveBufferBoundsEachPiece) {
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

// A pool hands an ended call's handle to the next one: each call still goes
// out with only its own method, headers and body, after any mix of calls
// before it, a refused one among them.
TEST(HttpClient, EachCallSendsOnlyItsOwnMethodHeadersAndBody) {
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
TEST(HttpClient, AHeadLimitEndsOnlyASilentTransfer) {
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
TEST(HttpClient, SilentTransfersOfOnePoolEachEndAtTheirOwnLimit) {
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

TEST(HttpClient, TransportFailuresAndBadProxies) {
  const auto refused = refused_url();
  EXPECT_THROW(hm_test::run_async([&]() -> asio::awaitable<void> {
                 auto executor = co_await asio::this_coro::executor;
                 auto http = client::Client::create(executor);
                 client::Request request;
                 request.url = refused;
                 auto response = co_await http->send(std::move(request));
               }()),
               client::TransportError);
  EXPECT_TRUE(client::proxy_url_error("ftp://proxy.example:21"));
  EXPECT_TRUE(client::proxy_url_error("http://[::1"));
  EXPECT_FALSE(client::proxy_url_error("http://127.0.0.1:3128"));
}

}  // namespace
