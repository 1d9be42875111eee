#include "server/http/server.hpp"

#include "common/cancellation.hpp"
#include "common/task_group.hpp"
#include "server/http/body_pass.hpp"
#include "server/http/websocket.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/wait.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <thread>

namespace server::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

class HttpServerTest : public ::testing::Test {
 protected:
  HttpServerTest() : lane_work_(asio::make_work_guard(lane_)), work_(asio::make_work_guard(io_)) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    threads_.emplace_back([this] { lane_.run(); });
  }
  ~HttpServerTest() override {
    run(tasks_.stop(std::chrono::milliseconds(100)));
    if (server_) run(server_->stop(std::chrono::milliseconds(100)));
    server_.reset();
    lane_work_.reset();
    work_.reset();
    io_.stop();
    lane_.stop();
    for (auto& t : threads_) t.join();
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    return asio::co_spawn(io_, std::move(task), asio::use_future).get();
  }

  void start(Limits limits = {}, std::vector<asio::any_io_executor> lanes = {}) {
    tcp::acceptor acceptor(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    port_ = acceptor.local_endpoint().port();
    server_ = Server::start(io_.get_executor(), std::move(acceptor), router_, limits, std::move(lanes));
  }

  // "/health", the route still answered when the table is full, and "/other".
  void start_with_health_kept_when_full() {
    router_->add({Verb::get}, "/health", [](Request&) { return ready(text(Status::ok, "ok")); });
    router_->add({Verb::get}, "/other", [](Request&) { return ready(text(Status::ok, "other")); });
    Limits limits;
    limits.answered_when_full = "/health";
    start(limits);
  }

  // Where the code calling this runs: "lane", "runtime" or "elsewhere".
  std::string where() {
    if (lane_.get_executor().running_in_this_thread()) return "lane";
    if (io_.get_executor().running_in_this_thread()) return "runtime";
    return "elsewhere";
  }

  asio::io_context lane_{1};
  asio::executor_work_guard<asio::io_context::executor_type> lane_work_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  // What a handler of a case starts beside its answer.
  common::TaskGroup tasks_{io_.get_executor(), "server test"};
  std::vector<std::thread> threads_;
  std::shared_ptr<Router> router_ = std::make_shared<Router>();
  std::shared_ptr<Server> server_;
  std::uint16_t port_ = 0;
};

Handler body_size() {
  return [](Request& r) { return ready(text(Status::ok, std::to_string(r.message.body().size()))); };
}

// Counts its starts and its ends, and waits an hour between: only a
// cancellation ends it in a test's time.
Handler waits_an_hour(std::atomic<int>& started, std::atomic<int>& ended) {
  return [&started, &ended](Request&) -> asio::awaitable<Reply> {
    struct Count {
      std::atomic<int>& ended;
      ~Count() { ++ended; }
    } count{ended};
    ++started;
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, std::chrono::hours(1));
    co_await timer.async_wait(asio::use_awaitable);
    co_return empty(Status::ok);
  };
}

// Answers "late" after waiting `wait`.
Handler answers_late(std::chrono::milliseconds wait) {
  return [wait](Request&) -> asio::awaitable<Reply> {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, wait);
    co_await timer.async_wait(asio::use_awaitable);
    co_return text(Status::ok, "late");
  };
}

RouteOptions limited(std::uint64_t limit) {
  RouteOptions options;
  options.body_limit = limit;
  return options;
}

TEST_F(HttpServerTest, HeadsOverTheLimitAreRefused) {
  router_->add({Verb::get}, "/a", body_size());
  Limits limits;
  limits.header_bytes = 1024;
  start(limits);
  hm_test::HttpClient client(port_);
  auto reply = client.request("GET", "/a", {{"X-Filler", std::string(2000, 'x')}});
  EXPECT_EQ(reply.status, 431);
  EXPECT_TRUE(client.closed_by_peer());
}

TEST_F(HttpServerTest, ADeclaredBodyOverItsRouteLimitIsRefusedBeforeAByteOfItIsSent) {
  router_->add({Verb::post}, "/small", body_size(), limited(10));
  start();
  hm_test::HttpClient client(port_);
  // Only the head goes out: the answer must not wait for the body.
  auto reply = client.raw("POST /small HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 11\r\n\r\n");
  EXPECT_EQ(reply.status, 413);
  EXPECT_TRUE(client.closed_by_peer());
}

TEST_F(HttpServerTest, AChunkedBodyIsRefusedOnceItPassesTheLimit) {
  router_->add({Verb::post}, "/small", body_size(), limited(10));
  start();
  hm_test::HttpClient client(port_);
  auto reply = client.raw(
      "POST /small HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"
      "6\r\nabcdef\r\n6\r\nghijkl\r\n0\r\n\r\n");
  EXPECT_EQ(reply.status, 413);
}

TEST_F(HttpServerTest, BodiesWithinTheLimitReachTheHandlerAlsoAfterAContinue) {
  router_->add({Verb::post}, "/small", body_size(), limited(10));
  start();
  hm_test::HttpClient client(port_);
  EXPECT_EQ(client.request("POST", "/small", {}, "0123456789").body, "10");
  client.send("POST /small HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_EQ(client.read().status, 100);
  client.send("abc");
  auto reply = client.read();
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "3");
}

// One kept connection carries bodies of every size, each sent at once or
// with its start in the head's packet and the rest later: whatever the
// connection's buffer held before, each reaches the handler byte for byte.
TEST_F(HttpServerTest, BodiesOfEverySizeReachTheHandlerWholeOnOneKeptConnection) {
  router_->add(
      {Verb::post}, "/echo", [](Request& r) { return ready(text(Status::ok, r.message.body())); }, limited(1u << 20));
  start();
  hm_test::HttpClient client(port_);
  const std::size_t sizes[] = {1, 100, 511, 512, 513, 4096, 65535, 65536, 65537, 300000, 3, 70000, 10};
  for (const bool split : {false, true}) {
    for (const auto size : sizes) {
      std::string body(size, '\0');
      for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>('a' + (i * 7 + size) % 26);
      if (!split) {
        EXPECT_EQ(client.request("POST", "/echo", {}, body).body, body) << size;
        continue;
      }
      const std::size_t first = size / 3;
      client.send("POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n" +
                  body.substr(0, first));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      client.send(body.substr(first));
      const auto reply = client.read();
      EXPECT_EQ(reply.status, 200) << size;
      EXPECT_EQ(reply.body, body) << "split " << size;
    }
  }
}

// A body that came in the head's packet is read from what the connection
// holds, in every framing, and the bytes after it (the next request) are
// left for the next read, not taken as body.
TEST_F(HttpServerTest, ABodyThatCameWithItsHeadEndsWhereItsFramingSaysAndTheNextRequestFollows) {
  router_->add(
      {Verb::post}, "/echo", [](Request& r) { return ready(text(Status::ok, r.message.body())); }, limited(64));
  start();
  const std::string next = "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 4\r\n\r\nnext";
  struct Case {
    const char* name;
    std::string sent;
    std::string body;
  };
  const Case cases[] = {
      {"counted", "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\n\r\nhello", "hello"},
      {"counted, empty", "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n", ""},
      {"chunked",
       "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: "
       "chunked\r\n\r\n3\r\nabc\r\n2;x=y\r\nde\r\n0\r\n\r\n",
       "abcde"},
      {"chunked with a trailer",
       "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nz\r\n0\r\nTrailer-Field: "
       "v\r\n\r\n",
       "z"},
      {"chunked, at its limit",
       "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n40\r\n" + std::string(64, 'q') +
           "\r\n0\r\n\r\n",
       std::string(64, 'q')},
  };
  for (const auto& c : cases) {
    hm_test::HttpClient client(port_);
    client.send(c.sent + next);
    const auto first = client.read();
    EXPECT_EQ(first.status, 200) << c.name;
    EXPECT_EQ(first.body, c.body) << c.name;
    const auto second = client.read();
    EXPECT_EQ(second.status, 200) << c.name;
    EXPECT_EQ(second.body, "next") << c.name;
  }
  // Past the limit in the same packet: refused, nothing after it taken as a request.
  hm_test::HttpClient client(port_);
  client.send("POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n41\r\n" +
              std::string(65, 'q') + "\r\n0\r\n\r\n" + next);
  EXPECT_EQ(client.read().status, 413);
  EXPECT_TRUE(client.closed_by_peer());
}

// Node's fetch sends its whole body at once and reads the answer only then:
// it must get the 413 and its text, not a reset.
TEST_F(HttpServerTest, ATooLargeBodyIsRefusedWithItsTextAlsoToAClientThatSendsItAtOnce) {
  const auto node = hm_test::find_on_path("node");
  if (!node) GTEST_SKIP() << "node is not installed (scripts/setup.sh installs it)";
  router_->add({Verb::post}, "/small", body_size(), limited(10));
  start();
  const std::string script = "const r = await fetch('http://127.0.0.1:" + std::to_string(port_) +
                             "/small', {method: 'POST', body: Buffer.alloc(8 << 20)});"
                             "console.log(r.status + ' ' + await r.text());";
  const auto run = hm_test::run({node->string(), "--input-type=module", "-e", script});
  EXPECT_EQ(run.out, "413 Failed to buffer the request body: length limit exceeded\n");
  hm_test::HttpClient client(port_);
  EXPECT_EQ(client.raw("POST /small HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 11\r\n\r\n").body,
            "Failed to buffer the request body: length limit exceeded");
}

// What all bodies may hold together is bounded: a body that does not fit
// (declared or chunked) is refused with 503, and the room comes back.
TEST_F(HttpServerTest, BodiesPastWhatAllConnectionsMayHoldAreRefusedUntilRoomComesBack) {
  router_->add({Verb::post}, "/up", body_size(), limited(10'000));
  Limits limits;
  limits.bodies_total = 1000;
  start(limits);
  hm_test::HttpClient holder(port_);
  holder.send("POST /up HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 800\r\n\r\n" + std::string(100, 'a'));
  // Its share is taken once its head is read, which may come after a later
  // connection's on a busy machine.
  ASSERT_TRUE(hm_test::eventually([&] { return server_->buffered_body_bytes() >= 800; }));
  const std::string busy = "Too many request bodies are being received at once; try again shortly";
  hm_test::HttpClient declared(port_);
  auto reply = declared.raw("POST /up HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 300\r\n\r\n");
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(reply.body, busy);
  hm_test::HttpClient chunked(port_);
  reply = chunked.raw("POST /up HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n12c\r\n" +
                      std::string(300, 'b') + "\r\n0\r\n\r\n");
  EXPECT_EQ(reply.status, 503);
  holder.send(std::string(700, 'a'));
  EXPECT_EQ(holder.read().body, "800");
  // The holder's share goes back once its answer is written, which its
  // client may read a moment before.
  std::string answered;
  EXPECT_TRUE(hm_test::eventually([&] {
    hm_test::HttpClient later(port_);
    answered = later.request("POST", "/up", {}, std::string(900, 'c')).body;
    return answered == "900";
  })) << answered;
}

// A client that goes while its request is answered takes the handler with
// it: its socket and task come back at once, not at the handler's limit.
TEST_F(HttpServerTest, AHandlerWhoseClientHasGoneIsCancelled) {
  std::atomic<int> started = 0;
  std::atomic<int> ended = 0;
  router_->add({Verb::get}, "/wait", waits_an_hour(started, ended));
  start();
  const auto descriptors = [] {
    const std::filesystem::directory_iterator fds("/proc/self/fd");
    return static_cast<std::size_t>(std::distance(begin(fds), end(fds)));
  };
  const std::size_t before = descriptors();
  {
    std::vector<std::unique_ptr<hm_test::HttpClient>> clients;
    for (int i = 0; i < 30; ++i) {
      clients.push_back(std::make_unique<hm_test::HttpClient>(port_));
      clients.back()->send("GET /wait HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    }
    ASSERT_TRUE(hm_test::eventually([&] { return started == 30; }));
  }
  const auto gone = std::chrono::steady_clock::now();
  ASSERT_TRUE(hm_test::eventually([&] { return ended == 30 && server_->open_connections() == 0; }))
      << ended << " ended, open " << server_->open_connections();
  EXPECT_LT(std::chrono::steady_clock::now() - gone, std::chrono::seconds(1));
  EXPECT_TRUE(hm_test::eventually([&] { return descriptors() <= before; })) << descriptors() << " > " << before;
}

// The watch for the client's going is given up with each answer and armed
// again for the next handler that waits: a client that goes during a later
// request of its kept connection takes that handler with it too, whatever
// the requests before it did.
TEST_F(HttpServerTest, AClientThatGoesDuringALaterRequestOfItsConnectionTakesThatHandler) {
  std::atomic<int> started = 0;
  std::atomic<int> ended = 0;
  router_->add({Verb::get}, "/brief", [](Request&) -> asio::awaitable<Reply> {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, std::chrono::milliseconds(20));
    co_await timer.async_wait(asio::use_awaitable);
    co_return text(Status::ok, "brief");
  });
  router_->add({Verb::get}, "/at-once", [](Request&) { return ready(text(Status::ok, "at once")); });
  router_->add({Verb::get}, "/wait", waits_an_hour(started, ended));
  start();
  const std::vector<std::vector<std::string>> befores = {
      {}, {"/at-once"}, {"/brief"}, {"/brief", "/brief", "/at-once", "/brief"}};
  for (const auto& before : befores) {
    const int was_ended = ended;
    {
      hm_test::HttpClient client(port_);
      for (const auto& path : before) ASSERT_EQ(client.request("GET", path).status, 200) << path;
      client.send("GET /wait HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
      ASSERT_TRUE(hm_test::eventually([&] { return started == was_ended + 1; }));
    }
    const auto gone = std::chrono::steady_clock::now();
    ASSERT_TRUE(hm_test::eventually([&] { return ended == was_ended + 1; })) << before.size() << " before";
    EXPECT_LT(std::chrono::steady_clock::now() - gone, std::chrono::seconds(1)) << before.size() << " before";
  }
}

// A handler held up before its first wait, as on a loaded machine, finds the
// client's body already filling the connection's buffers, with nothing more
// able to come until it reads: its reads must still come through, though the
// watch for the client's going was armed as the handler first waited. The
// hold is in the handler, blocking its thread, as the machine's load did.
TEST_F(HttpServerTest, AStreamedBodyThatFilledTheBuffersBeforeTheHandlerFirstWaitedIsReadWhole) {
  RouteOptions streams;
  streams.streams_body = true;
  router_->add(
      {Verb::post}, "/up",
      [](Request& r) -> asio::awaitable<Reply> {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const auto executor = co_await asio::this_coro::executor;
        asio::steady_timer timer(executor, std::chrono::milliseconds(1));
        co_await timer.async_wait(asio::use_awaitable);
        std::uint64_t bytes = 0;
        for (std::string piece; !(piece = co_await r.body_reader->read()).empty();) bytes += piece.size();
        co_return text(Status::ok, std::to_string(bytes));
      },
      streams);
  start();
  constexpr std::size_t kBytes = 32u << 20;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  // A send that makes no progress for this long counts as stuck.
  const timeval stuck{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &stuck, sizeof stuck);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &stuck, sizeof stuck);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port_);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  std::string bytes = "POST /up HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(kBytes) + "\r\n\r\n";
  bytes.append(kBytes, 'u');
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::string answer;
  std::array<char, 4096> piece{};
  while (!answer.ends_with("\r\n\r\n" + std::to_string(kBytes))) {
    const ssize_t n = ::read(fd, piece.data(), piece.size());
    if (n <= 0) break;
    answer.append(piece.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  EXPECT_EQ(sent, bytes.size()) << "the server stopped reading the body";
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
  EXPECT_TRUE(answer.ends_with("\r\n\r\n" + std::to_string(kBytes))) << answer;
}

// Out of descriptors, the one route kept for it is still answered (on the
// descriptor held in reserve) and every other request gets 503.
bool connect_loopback(int fd, std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

// Connects `fd` unless it is, sends a GET of `path` and reads one answer, or
// what came before the peer closed; "silence" when nothing came in 5 s.
std::string answer_on(int fd, std::uint16_t port, const std::string& path, bool connected = false) {
  if (!connected && !connect_loopback(fd, port)) return "connect";
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) return "write";
  std::string answer;
  std::array<char, 4096> piece{};
  for (;;) {
    if (const auto end = answer.find("\r\n\r\n"); end != std::string::npos) {
      const auto at = answer.find("Content-Length: ");
      if (at != std::string::npos && at < end && answer.size() >= end + 4 + std::stoul(answer.substr(at + 16)))
        return answer;
    }
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 5000) != 1) return answer.empty() ? "silence" : answer;
    const ssize_t n = ::read(fd, piece.data(), piece.size());
    if (n <= 0) return answer;
    answer.append(piece.data(), n);
  }
}

// Disabled: no sanitizer build can run it. UBSan tries an object's memory
// through a pipe of its own before it checks the object's dynamic type; with
// no descriptor left that pipe fails and UBSan reports whatever object it
// meets, and no suppression helps, since one by type needs the type it could
// not read (run by hand with --gtest_also_run_disabled_tests, it stops at
// Asio's cancellation_signal so). Connections alone never fill the table
// (ConnectionsLeaveTheTablesLastDescriptorsToTheProgram): the reserve is for
// a table that the program's own descriptors filled.
TEST_F(HttpServerTest, DISABLED_AFullDescriptorTableStillAnswersTheHealthRoute) {
  start_with_health_kept_when_full();
  // Sockets made while there is room, connected once there is none.
  const int health = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int other = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(health, 0);
  ASSERT_GE(other, 0);
  struct rlimit old_limit {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old_limit), 0);
  struct rlimit full = old_limit;
  full.rlim_cur = static_cast<rlim_t>(std::max(health, other)) + 1;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &full), 0);
  // Every number below the limit taken.
  std::vector<int> fillers;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
  const std::string health_answer = answer_on(health, port_, "/health");
  // The reserve is taken again right after the close that ended the answer.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const std::string other_answer = answer_on(other, port_, "/other");
  ::setrlimit(RLIMIT_NOFILE, &old_limit);
  for (int fd : fillers) ::close(fd);
  ::close(health);
  ::close(other);
  EXPECT_TRUE(health_answer.starts_with("HTTP/1.1 200")) << health_answer;
  EXPECT_TRUE(health_answer.ends_with("\r\n\r\nok")) << health_answer;
  EXPECT_TRUE(other_answer.starts_with("HTTP/1.1 503")) << other_answer;
  EXPECT_TRUE(other_answer.ends_with("Too many open connections; try again shortly")) << other_answer;
  hm_test::HttpClient after(port_);
  EXPECT_EQ(after.request("GET", "/other").body, "other");
}

// The table's last descriptors are the program's own: its files, a child's
// pipes, and what GLib and the sanitizers open when they must. Connections
// fill the rest; the next are told the table is full, and a flood of them
// beyond a few is closed unanswered, so that the program can still open what
// it needs while a kept connection is answered as before.
TEST_F(HttpServerTest, ConnectionsLeaveTheTablesLastDescriptorsToTheProgram) {
  start_with_health_kept_when_full();
  // Sockets made while there is room, connected once there is little: the
  // connections' server ends alone then take the table's numbers.
  std::vector<int> clients;
  for (int i = 0; i < 200; ++i) {
    clients.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_GE(clients.back(), 0);
  }
  struct rlimit old_limit {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old_limit), 0);
  struct rlimit lowered = old_limit;
  lowered.rlim_cur = static_cast<rlim_t>(*std::max_element(clients.begin(), clients.end())) + 1 + 120;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  std::size_t next = 0;
  std::size_t served = 0;
  std::string refusal;
  while (next < 150 && refusal.empty()) {
    const std::string answer = answer_on(clients[next++], port_, "/other");
    if (answer.starts_with("HTTP/1.1 200")) ++served;
    else refusal = answer;
  }
  const std::string health = answer_on(clients[next++], port_, "/health");
  // A flood that never sends a byte.
  std::vector<int> flood(clients.begin() + static_cast<std::ptrdiff_t>(next), clients.end());
  for (int fd : flood) connect_loopback(fd, port_);
  // Before the 2 s that a head on the last descriptors has: a connection
  // closed by then was never held.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  std::size_t closed_unanswered = 0;
  for (int fd : flood) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd ready{fd, POLLIN, 0};
    std::array<char, 16> piece{};
    if (::poll(&ready, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0))) == 1 &&
        ::read(fd, piece.data(), piece.size()) == 0)
      ++closed_unanswered;
  }
  std::vector<int> opened;
  for (int i = 0; i < 16; ++i)
    if (const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC); fd >= 0) opened.push_back(fd);
  std::array<int, 2> pipe_ends{-1, -1};
  const bool piped = ::pipe2(pipe_ends.data(), O_CLOEXEC) == 0;
  const std::string kept = answer_on(clients[0], port_, "/other", true);
  ::setrlimit(RLIMIT_NOFILE, &old_limit);
  for (int fd : opened) ::close(fd);
  for (int fd : pipe_ends)
    if (fd >= 0) ::close(fd);
  for (int fd : clients) ::close(fd);
  EXPECT_GT(served, 50u);
  EXPECT_TRUE(refusal.starts_with("HTTP/1.1 503")) << refusal;
  EXPECT_TRUE(refusal.ends_with("Too many open connections; try again shortly")) << refusal;
  EXPECT_TRUE(health.starts_with("HTTP/1.1 200")) << health;
  EXPECT_GE(closed_unanswered, flood.size() - 8) << "of " << flood.size();
  EXPECT_EQ(opened.size(), 16u);
  EXPECT_TRUE(piped);
  EXPECT_TRUE(kept.starts_with("HTTP/1.1 200") && kept.ends_with("other")) << kept;
  hm_test::HttpClient after(port_);
  EXPECT_EQ(after.request("GET", "/other").body, "other");
}

TEST_F(HttpServerTest, ARefusedRequestCostsNoBody) {
  RouteOptions guarded;
  guarded.guards.push_back([](const Request&) { return std::optional<Response>(empty(Status::unauthorized)); });
  router_->add({Verb::post}, "/guarded", body_size(), guarded);
  start();
  hm_test::HttpClient client(port_);
  auto reply = client.raw("POST /guarded HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000000\r\n\r\n");
  EXPECT_EQ(reply.status, 401);
  EXPECT_TRUE(client.closed_by_peer());
}

TEST_F(HttpServerTest, AHeadThatNeverEndsIsCutOff) {
  router_->add({Verb::get}, "/a", body_size());
  Limits limits;
  limits.header_time = std::chrono::milliseconds(200);
  start(limits);
  hm_test::HttpClient client(port_);
  client.send("GET /a HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  EXPECT_TRUE(client.closed_by_peer());
}

// The limits count only while the connection reads or writes: a handler
// slower than all of them is answered, on the same connection, and the wait
// for the next head is limited again after it.
TEST_F(HttpServerTest, AHandlerSlowerThanTheLimitsIsAnsweredAndTheNextWaitIsLimitedAgain) {
  router_->add({Verb::get}, "/slow", answers_late(std::chrono::milliseconds(600)));
  Limits limits;
  limits.header_time = std::chrono::milliseconds(200);
  limits.write_time = std::chrono::milliseconds(200);
  start(limits);
  hm_test::HttpClient client(port_);
  for (int i = 0; i < 2; ++i) {
    auto reply = client.request("GET", "/slow");
    EXPECT_EQ(reply.status, 200) << i;
    EXPECT_EQ(reply.body, "late") << i;
  }
  EXPECT_TRUE(client.closed_by_peer(std::chrono::seconds(5)));
}

// After a handler that waited, the client watch's wait is left pending; the
// connection's wait for its next request ends with it: on the next bytes
// (a head that comes in pieces too), on the client's close, on a stop.
TEST_F(HttpServerTest, AKeptConnectionWhoseLastHandlerWaitedEndsItsNextWaitAsAnyOther) {
  router_->add({Verb::get}, "/waited", answers_late(std::chrono::milliseconds(2)));
  router_->add({Verb::get}, "/at-once", body_size());
  start();
  const auto answered = [](hm_test::HttpClient& client) {
    const auto reply = client.request("GET", "/waited");
    return reply.status == 200 && reply.body == "late";
  };

  for (const bool split : {false, true}) {
    hm_test::HttpClient client(port_);
    ASSERT_TRUE(answered(client));
    if (split) {
      client.send("GET /at-o");
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      client.send("nce HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
      EXPECT_EQ(client.read().body, "0");
    } else {
      EXPECT_EQ(client.request("GET", "/at-once").body, "0");
    }
    ASSERT_TRUE(answered(client)) << split;
  }

  {
    hm_test::HttpClient leaving(port_);
    ASSERT_TRUE(answered(leaving));
  }
  EXPECT_TRUE(hm_test::eventually([&] { return server_->open_connections() == 0; }));

  hm_test::HttpClient idle(port_);
  ASSERT_TRUE(answered(idle));
  server_->shutdown();
  EXPECT_TRUE(idle.closed_by_peer(std::chrono::seconds(5)));
  EXPECT_TRUE(hm_test::eventually([&] { return server_->open_connections() == 0; }));
}

TEST_F(HttpServerTest, MalformedRequestsAndTargets) {
  router_->add({Verb::get}, "/a", body_size());
  start();
  for (const char* bytes : {"GET /a HTTP/9\r\n\r\n", "GET http://127.0.0.1/a HTTP/1.1\r\nHost: x\r\n\r\n",
                            "GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n"}) {
    hm_test::HttpClient client(port_);
    EXPECT_EQ(client.raw(bytes).status, 400) << bytes;
  }
}

TEST_F(HttpServerTest, HeadAnswersCarryTheLengthWithoutTheBody) {
  router_->add({Verb::get}, "/a", [](Request&) { return ready(text(Status::ok, "hello")); });
  start();
  hm_test::HttpClient client(port_);
  auto head = client.request("HEAD", "/a");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-length"), "5");
  EXPECT_TRUE(head.body.empty());
  // The connection is still in step: the next answer is the next request's.
  EXPECT_EQ(client.request("GET", "/a").body, "hello");
}

// A streamed answer that ends whole, in a framing that tells its end, keeps
// the connection: the next request may even arrive while it streams. One
// that ends short of the length it declared closes it.
// A producer waiting on a slow source stops as soon as its client goes, at
// any point of its stream, also on a connection whose earlier streams ended
// whole; the connection's socket and task come back at once.
TEST_F(HttpServerTest, AStreamsProducerStopsOnceItsClientGoes) {
  std::atomic<int> started = 0;
  std::atomic<int> ended = 0;
  router_->add({Verb::get}, "/whole", [](Request&) {
    Streamed answer;
    answer.head = empty(Status::ok);
    answer.body = [](BodyWriter& writer) -> asio::awaitable<void> { co_await writer.write("whole"); };
    return ready(Reply(std::move(answer)));
  });
  for (const int pieces : {0, 2}) {
    router_->add({Verb::get}, "/slow" + std::to_string(pieces), [&, pieces](Request&) {
      Streamed answer;
      answer.head = empty(Status::ok);
      answer.body = [&, pieces](BodyWriter& writer) -> asio::awaitable<void> {
        struct Count {
          std::atomic<int>& ended;
          ~Count() { ++ended; }
        } count{ended};
        ++started;
        for (int i = 0; i < pieces; ++i) co_await writer.write("piece");
        auto ex = co_await asio::this_coro::executor;
        asio::steady_timer source(ex, std::chrono::hours(1));
        co_await source.async_wait(asio::use_awaitable);
      };
      return ready(Reply(std::move(answer)));
    });
  }
  start();
  struct Case {
    int wholes_before;
    int pieces;
  };
  for (const auto [wholes_before, pieces] : {Case{0, 0}, Case{0, 2}, Case{2, 0}, Case{3, 2}}) {
    const int was_ended = ended;
    {
      hm_test::HttpClient client(port_);
      for (int i = 0; i < wholes_before; ++i) ASSERT_EQ(client.request("GET", "/whole").body, "whole");
      client.send("GET /slow" + std::to_string(pieces) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
      ASSERT_TRUE(hm_test::eventually([&] { return started == was_ended + 1; }));
    }
    const auto gone = std::chrono::steady_clock::now();
    ASSERT_TRUE(hm_test::eventually([&] { return ended == was_ended + 1 && server_->open_connections() == 0; }))
        << wholes_before << " before, " << pieces << " pieces";
    EXPECT_LT(std::chrono::steady_clock::now() - gone, std::chrono::seconds(1))
        << wholes_before << " before, " << pieces << " pieces";
  }
}

TEST_F(HttpServerTest, AStreamedAnswerEndedWholeKeepsTheConnection) {
  const auto streamed = [](std::optional<std::size_t> declared, std::vector<std::string> pieces) -> Handler {
    return [declared, pieces](Request&) {
      Streamed answer;
      answer.head = empty(Status::ok);
      if (declared) answer.head.content_length(*declared);
      answer.body = [pieces](BodyWriter& writer) -> asio::awaitable<void> {
        for (const auto& piece : pieces) {
          auto ex = co_await asio::this_coro::executor;
          asio::steady_timer pause(ex, std::chrono::milliseconds(50));
          co_await pause.async_wait(asio::use_awaitable);
          co_await writer.write(piece);
        }
      };
      return ready(Reply(std::move(answer)));
    };
  };
  router_->add({Verb::get}, "/chunked", streamed(std::nullopt, {"one", "two"}));
  router_->add({Verb::get}, "/sized", streamed(5, {"thr", "ee"}));
  router_->add({Verb::get}, "/short", streamed(10, {"cut"}));
  start();

  hm_test::HttpClient client(port_);
  // Both requests at once: the second waits in the socket while the first streams.
  client.send("GET /chunked HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\nGET /sized HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  const auto first = client.read();
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.header("transfer-encoding"), "chunked");
  EXPECT_EQ(first.body, "onetwo");
  const auto second = client.read();
  EXPECT_EQ(second.header("content-length"), "5");
  EXPECT_EQ(second.body, "three");
  EXPECT_EQ(client.request("GET", "/chunked").body, "onetwo");
  EXPECT_FALSE(client.closed_by_peer(std::chrono::milliseconds(200)));

  // Reads what the answer holds, byte by byte, until the close (or 5 s).
  const auto closed_after_answer = [](hm_test::HttpClient& c) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < end)
      if (c.closed_by_peer(std::chrono::milliseconds(500))) return true;
    return false;
  };
  client.send("GET /short HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_TRUE(closed_after_answer(client));

  // HTTP/1.0 without a length can only end by the close.
  hm_test::HttpClient old(port_);
  old.send("GET /chunked HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n\r\n");
  EXPECT_TRUE(closed_after_answer(old));
}

struct Taken {
  std::size_t body = 0;
  bool whole = false;
  std::chrono::steady_clock::duration took{};
};

// GETs `target`, waits `first`, then reads until the close or the whole
// answer (`whole` bytes of body), resting `rest` after each MiB. A receive
// buffer of fixed size, so that what the sockets hold does not grow with
// the reads.
Taken take_answer(std::uint16_t port, std::string_view target, std::size_t whole, std::chrono::milliseconds first,
                  std::chrono::milliseconds rest) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.open(tcp::v4());
  socket.set_option(asio::socket_base::receive_buffer_size(256 * 1024));
  socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
  const std::string request = "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  asio::write(socket, asio::buffer(request));
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(first);
  std::string head;
  std::vector<char> buffer(64 * 1024);
  std::size_t total = 0;
  std::size_t since_rest = 0;
  Taken taken;
  for (;;) {
    pollfd fd{socket.native_handle(), POLLIN, 0};
    if (::poll(&fd, 1, 10000) <= 0) break;
    const auto n = ::recv(socket.native_handle(), buffer.data(), buffer.size(), 0);
    if (n <= 0) break;
    total += static_cast<std::size_t>(n);
    if (head.size() < 4096) head.append(buffer.data(), static_cast<std::size_t>(n));
    const auto end = head.find("\r\n\r\n");
    if (end != std::string::npos) taken.body = total - end - 4;
    if (taken.body == whole) {
      taken.whole = true;
      break;
    }
    since_rest += static_cast<std::size_t>(n);
    if (since_rest >= 1024 * 1024) {
      since_rest = 0;
      std::this_thread::sleep_for(rest);
    }
  }
  taken.took = std::chrono::steady_clock::now() - start;
  return taken;
}

// The write time limit holds for each 64 KiB of a large piece, as when
// pieces went out 64 KiB a write: a client that takes nothing is cut off,
// one that keeps taking gets the whole piece however long it takes.
TEST_F(HttpServerTest, ALargePieceIsTimedByWhatTheClientTakesOfIt) {
  static constexpr std::size_t kPiece = 32u * 1024 * 1024;
  router_->add({Verb::get}, "/large", [](Request&) {
    Streamed answer;
    answer.head = empty(Status::ok);
    answer.head.content_length(kPiece);
    answer.body = [](BodyWriter& writer) -> asio::awaitable<void> {
      const std::string piece(kPiece, 'x');
      co_await writer.write(piece);
    };
    return ready(Reply(std::move(answer)));
  });
  Limits limits;
  limits.write_time = std::chrono::seconds(1);
  start(limits);

  const auto take = [this](std::chrono::milliseconds first, std::chrono::milliseconds rest) {
    return take_answer(port_, "/large", kPiece, first, rest);
  };

  const Taken stalled = take(std::chrono::milliseconds(2500), std::chrono::milliseconds(0));
  EXPECT_FALSE(stalled.whole) << stalled.body;
  const Taken steady = take(std::chrono::milliseconds(0), std::chrono::milliseconds(100));
  EXPECT_TRUE(steady.whole) << steady.body;
  // Else the piece went within one limit and the case shows nothing.
  EXPECT_GT(steady.took, 2 * limits.write_time);
}

// An answer goes out at once as far as the client's socket takes it and the
// rest as the client drains it: whole or in chunks, read at once or late
// through a small receive buffer, every byte arrives in order.
TEST_F(HttpServerTest, AnAnswerLargerThanTheSocketTakesAtOnceArrivesWholeAndInOrder) {
  static constexpr std::size_t kMiB = 1024 * 1024;
  auto large = std::make_shared<std::string>(6 * kMiB, '\0');
  for (std::size_t i = 0; i < large->size(); ++i) (*large)[i] = static_cast<char>('a' + (i * 7 + i / 4093) % 26);
  auto small = std::make_shared<std::string>("a short answer");
  router_->add({Verb::get}, "/small", [small](Request&) { return ready(Reply(text(Status::ok, *small))); });
  router_->add({Verb::get}, "/large", [large](Request&) { return ready(Reply(text(Status::ok, *large))); });
  router_->add({Verb::get}, "/chunked", [large](Request&) {
    Streamed answer;
    answer.head = empty(Status::ok);
    answer.body = [large](BodyWriter& writer) -> asio::awaitable<void> {
      const std::string_view all(*large);
      co_await writer.write(all.substr(0, all.size() / 2));
      co_await writer.write(all.substr(all.size() / 2));
    };
    return ready(Reply(std::move(answer)));
  });
  start();
  struct Case {
    const char* target;
    std::shared_ptr<std::string> body;
    std::chrono::milliseconds first;
  };
  const Case cases[] = {{"/small", small, std::chrono::milliseconds(0)},
                        {"/large", large, std::chrono::milliseconds(0)},
                        {"/large", large, std::chrono::milliseconds(300)},
                        {"/chunked", large, std::chrono::milliseconds(300)}};
  for (const auto& c : cases) {
    asio::io_context io;
    tcp::socket socket(io);
    socket.open(tcp::v4());
    socket.set_option(asio::socket_base::receive_buffer_size(64 * 1024));
    socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port_));
    const std::string request = "GET " + std::string(c.target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    asio::write(socket, asio::buffer(request));
    std::this_thread::sleep_for(c.first);
    beast::flat_buffer buffer;
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(boost::none);
    bhttp::read(socket, buffer, parser);
    EXPECT_EQ(parser.get().result(), Status::ok) << c.target;
    EXPECT_TRUE(parser.get().body() == *c.body)
        << c.target << " read after " << c.first.count() << " ms: " << parser.get().body().size() << " bytes";
  }
}

// A loopback connection whose far end sends `bytes`, then closes.
asio::awaitable<tcp::socket> feeding_socket(common::TaskGroup& tasks, std::shared_ptr<const std::string> bytes) {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket near(ex);
  co_await near.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
  auto far = std::make_shared<tcp::socket>(co_await acceptor.async_accept(asio::use_awaitable));
  tasks.spawn(
      ex, [](std::shared_ptr<tcp::socket> socket, std::shared_ptr<const std::string> sent) -> asio::awaitable<void> {
        auto [ec, n] = co_await asio::async_write(*socket, asio::buffer(*sent), asio::as_tuple(asio::use_awaitable));
        (void)ec;
        (void)n;
      }(far, std::move(bytes)));
  co_return near;
}

// Bytes passed from a socket to the client in the kernel go out as they came,
// in a sized answer only; a source that ends short ends the connection, and
// the client is timed per 64 KiB it takes, as for written pieces.
TEST_F(HttpServerTest, ASocketsBytesPassOnToTheClientAsTheyCame) {
  static constexpr std::size_t kMiB = 1024 * 1024;
  std::string pattern(24 * kMiB, '\0');
  for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<char>(i * 131 % 251);
  const auto all = std::make_shared<const std::string>(std::move(pattern));
  // Declares `declared` bytes (none: chunked) and passes them from a source
  // that sends `sent`; without a pass for the answer, says so.
  const auto passing = [this, all](std::optional<std::size_t> declared, std::size_t sent) -> Handler {
    return [this, all, declared, sent](Request&) {
      Streamed answer;
      answer.head = empty(Status::ok);
      if (declared) answer.head.content_length(*declared);
      answer.body = [this, all, declared, sent](BodyWriter& writer) -> asio::awaitable<void> {
        auto* pass = socket_pass(writer);
        if (!pass) {
          co_await writer.write("no pass");
          co_return;
        }
        tcp::socket source = co_await feeding_socket(tasks_, std::make_shared<const std::string>(all->substr(0, sent)));
        co_await pass->pass(source, *declared);
      };
      return ready(Reply(std::move(answer)));
    };
  };
  router_->add({Verb::get}, "/whole", passing(3 * kMiB, 3 * kMiB));
  router_->add({Verb::get}, "/short", passing(3 * kMiB, kMiB + 7));
  router_->add({Verb::get}, "/chunked", passing(std::nullopt, 0));
  router_->add({Verb::get}, "/large", passing(all->size(), all->size()));
  Limits limits;
  limits.write_time = std::chrono::seconds(1);
  start(limits);

  hm_test::HttpClient client(port_);
  const auto whole = client.request("GET", "/whole");
  EXPECT_EQ(whole.status, 200);
  EXPECT_TRUE(whole.body == all->substr(0, 3 * kMiB)) << whole.body.size();
  const auto chunked = client.request("GET", "/chunked");
  EXPECT_EQ(chunked.header("transfer-encoding"), "chunked");
  EXPECT_EQ(chunked.body, "no pass");
  EXPECT_FALSE(client.closed_by_peer(std::chrono::milliseconds(200)));

  const Taken cut = take_answer(port_, "/short", 3 * kMiB, std::chrono::milliseconds(0), std::chrono::milliseconds(0));
  EXPECT_FALSE(cut.whole);
  EXPECT_EQ(cut.body, kMiB + 7);

  const Taken stalled =
      take_answer(port_, "/large", all->size(), std::chrono::milliseconds(2500), std::chrono::milliseconds(0));
  EXPECT_FALSE(stalled.whole) << stalled.body;
  const Taken steady =
      take_answer(port_, "/large", all->size(), std::chrono::milliseconds(0), std::chrono::milliseconds(100));
  EXPECT_TRUE(steady.whole) << steady.body;
  EXPECT_GT(steady.took, 2 * limits.write_time);
}

TEST_F(HttpServerTest, AStopClosesIdleConnectionsAndLetsARequestInFlightFinish) {
  common::Cancellation release;
  std::atomic<bool> in_handler{false};
  router_->add({Verb::get}, "/slow", [release, &in_handler](Request&) -> asio::awaitable<Reply> {
    in_handler = true;
    co_await release.raised();
    co_return text(Status::ok, "done");
  });
  router_->add({Verb::get}, "/a", body_size());
  start();

  hm_test::HttpClient idle(port_);
  EXPECT_EQ(idle.request("GET", "/a").status, 200);
  hm_test::HttpClient busy(port_);
  busy.send("GET /slow HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  ASSERT_TRUE(hm_test::eventually([&] { return in_handler.load(); }));

  server_->shutdown();
  EXPECT_TRUE(idle.closed_by_peer());
  EXPECT_TRUE(hm_test::eventually([&] { return !hm_test::accepts(port_); }));

  release.cancel();
  auto reply = busy.read();
  EXPECT_EQ(reply.body, "done");
  EXPECT_EQ(reply.header("connection"), "close");
  EXPECT_TRUE(busy.closed_by_peer());
  run(server_->stop(std::chrono::seconds(20)));
  EXPECT_EQ(server_->open_connections(), 0u);
}

Handler echo_socket() {
  return [](Request&) {
    return ready(Upgrade{[](WebSocket& socket) -> asio::awaitable<void> {
      while (auto message = co_await socket.read()) {
        if (!co_await socket.write(message->data)) break;
      }
    }});
  };
}

// Messages of every size about the piece a read starts with, in one frame
// and in several (with a ping between two of them), text and binary: each
// reaches the session whole, of its kind, and in order.
TEST_F(HttpServerTest, SocketMessagesReachTheSessionWholeWhateverTheirSizeAndFrames) {
  router_->add({Verb::get}, "/ws", [](Request&) {
    return ready(Upgrade{[](WebSocket& socket) -> asio::awaitable<void> {
      while (auto message = co_await socket.read()) {
        if (!co_await socket.write(message->data, message->text)) break;
      }
    }});
  });
  start();
  struct Case {
    std::size_t size;
    std::size_t frames;
    bool text;
  };
  const std::vector<Case> cases = {{1, 1, true},   {14, 1, true},   {15, 1, false},  {16, 1, true},
                                   {17, 1, false}, {1500, 1, true}, {1537, 1, true}, {100000, 1, false},
                                   {16, 2, true},  {40, 3, false},  {5000, 4, true}, {300000, 5, true}};
  asio::io_context client_io;
  boost::beast::websocket::stream<tcp::socket> client(client_io);
  client.next_layer().connect(tcp::endpoint(asio::ip::address_v4::loopback(), port_));
  client.handshake("127.0.0.1", "/ws");
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.size << " bytes in " << c.frames << " frames");
    std::string sent(c.size, '\0');
    for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>('a' + (i * 7 + c.size) % 26);
    client.text(c.text);
    const std::size_t piece = (c.size + c.frames - 1) / c.frames;
    for (std::size_t at = 0, frame = 0; at < sent.size(); at += piece, ++frame) {
      const std::size_t n = std::min(piece, sent.size() - at);
      if (frame == 1) client.ping({});
      client.write_some(at + n == sent.size(), asio::buffer(sent.data() + at, n));
    }
    boost::beast::flat_buffer got;
    client.read(got);
    EXPECT_EQ(client.got_text(), c.text);
    EXPECT_EQ(boost::beast::buffers_to_string(got.data()), sent);
  }
  client.close(boost::beast::websocket::close_code::normal);
}

// Message `i` of a batch: `size` bytes of a pattern of its own, text when
// `i` is even.
std::string batch_message(std::size_t i, std::size_t size) {
  std::string data(size, '\0');
  for (std::size_t at = 0; at < size; ++at) data[at] = static_cast<char>('a' + (at * 5 + i) % 26);
  return data;
}

// A batch is framed by hand beside Beast: every length form of the frame
// header (up to 125, up to 65,535, more), text and binary, comes whole and in
// order, and a ping that comes while a batch larger than the socket's
// buffers is on its way is answered after the batch, not inside one of its
// frames.
TEST_F(HttpServerTest, ABatchOfSocketMessagesComesAsSeparateMessagesInOrderWithPongsBetweenThem) {
  // The batch goes out while the session reads on, as a chat socket's
  // writer does: the read answers the ping meanwhile.
  router_->add({Verb::get}, "/ws", [this](Request&) {
    return ready(Upgrade{[this](WebSocket& socket) -> asio::awaitable<void> {
      while (auto message = co_await socket.read()) {
        std::size_t count = 0;
        std::size_t size = 0;
        if (std::sscanf(message->data.c_str(), "%zu %zu", &count, &size) != 2) break;
        auto batch = std::make_shared<MessageBatch>();
        for (std::size_t i = 0; i < count; ++i) batch->add(batch_message(i, size), i % 2 == 0);
        EXPECT_EQ(batch->messages(), count);
        tasks_.spawn(socket.executor(),
                     [](WebSocket socket, std::shared_ptr<MessageBatch> batch) -> asio::awaitable<void> {
                       if (co_await socket.write(*batch)) co_await socket.write("end");
                     }(socket, batch));
      }
    }});
  });
  start();
  struct Case {
    std::size_t count;
    std::size_t size;
  };
  const std::vector<Case> cases = {{1, 0}, {3, 125}, {3, 126}, {2, 65535}, {2, 65536}, {200, 150}, {64, 70000}};
  asio::io_context client_io;
  boost::beast::websocket::stream<tcp::socket> client(client_io);
  client.next_layer().connect(tcp::endpoint(asio::ip::address_v4::loopback(), port_));
  client.handshake("127.0.0.1", "/ws");
  std::size_t pongs = 0;
  client.control_callback([&pongs](boost::beast::websocket::frame_type kind, boost::beast::string_view) {
    if (kind == boost::beast::websocket::frame_type::pong) ++pongs;
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.count << " messages of " << c.size << " bytes");
    client.text(true);
    client.write(asio::buffer(std::to_string(c.count) + " " + std::to_string(c.size)));
    client.ping({});
    for (std::size_t i = 0; i < c.count; ++i) {
      boost::beast::flat_buffer got;
      client.read(got);
      ASSERT_EQ(client.got_text(), i % 2 == 0) << "message " << i;
      ASSERT_EQ(boost::beast::buffers_to_string(got.data()), batch_message(i, c.size)) << "message " << i;
    }
    boost::beast::flat_buffer end;
    client.read(end);
    EXPECT_EQ(boost::beast::buffers_to_string(end.data()), "end");
  }
  EXPECT_EQ(pongs, cases.size());
  client.close(boost::beast::websocket::close_code::normal);
}

TEST_F(HttpServerTest, AStopGivesAWebSocketTheCloseHandshake) {
  router_->add({Verb::get}, "/ws", echo_socket());
  start();
  hm_test::WsClient client;
  ASSERT_EQ(client.connect(port_, "/ws"), 101);
  client.write("ping");
  EXPECT_EQ(client.read(), "ping");

  std::thread reader([&] { EXPECT_FALSE(client.read()); });
  run(server_->stop(std::chrono::seconds(20)));
  reader.join();
  EXPECT_EQ(client.close_code(), 1001);
  EXPECT_FALSE(hm_test::accepts(port_));
}

TEST_F(HttpServerTest, WhatOutlivesTheGraceIsEndedHard) {
  router_->add({Verb::get}, "/forever", [](Request&) -> asio::awaitable<Reply> {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, std::chrono::hours(1));
    co_await timer.async_wait(asio::use_awaitable);
    co_return empty(Status::ok);
  });
  router_->add({Verb::get}, "/ws", echo_socket());
  start();

  hm_test::HttpClient stuck(port_);
  stuck.send("GET /forever HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  // A WebSocket peer that never answers the close handshake.
  hm_test::HttpClient mute(port_);
  auto upgraded = mute.raw(
      "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
  ASSERT_EQ(upgraded.status, 101);
  ASSERT_TRUE(hm_test::eventually([&] { return server_->open_connections() == 2; }));

  run(server_->stop(std::chrono::milliseconds(100)));
  EXPECT_EQ(server_->open_connections(), 0u);
  EXPECT_TRUE(stuck.closed_by_peer());
}

// With a lane, fresh connections take turns between the server's own
// context and the lane, each one's requests staying where it landed; a
// connection that becomes a WebSocket runs its session on the server's own
// context wherever it was accepted (unless its route keeps it in place), and
// a stop reaches sockets and connections on both.
TEST_F(HttpServerTest, ConnectionsTakeTurnsOnTheLanesAndEverySocketRunsOnTheServersOwnContext) {
  router_->add({Verb::get}, "/where", [this](Request&) { return ready(text(Status::ok, where())); });
  const auto where_socket = [this](bool stays) {
    return [this, stays](Request&) {
      Upgrade upgrade{[this](WebSocket& socket) -> asio::awaitable<void> {
        while (auto message = co_await socket.read()) {
          if (!co_await socket.write(message->data + " " + where())) break;
        }
      }};
      upgrade.stays_in_place = stays;
      return ready(std::move(upgrade));
    };
  };
  router_->add({Verb::get}, "/ws", where_socket(false));
  router_->add({Verb::get}, "/stays", where_socket(true));
  start({}, {lane_.get_executor()});

  std::vector<std::string> landed;
  std::vector<std::unique_ptr<hm_test::HttpClient>> kept;
  for (int i = 0; i < 4; ++i) {
    kept.push_back(std::make_unique<hm_test::HttpClient>(port_));
    landed.push_back(kept.back()->request("GET", "/where").body);
  }
  EXPECT_EQ(landed, (std::vector<std::string>{"runtime", "lane", "runtime", "lane"}));
  for (std::size_t i = 0; i < kept.size(); ++i)
    EXPECT_EQ(kept[i]->request("GET", "/where").body, landed[i]) << "connection " << i;

  // Sockets accepted on either side; the next fresh connection goes on.
  std::vector<std::unique_ptr<hm_test::WsClient>> sockets;
  for (int i = 0; i < 3; ++i) {
    sockets.push_back(std::make_unique<hm_test::WsClient>());
    ASSERT_EQ(sockets.back()->connect(port_, "/ws"), 101);
    sockets.back()->write("socket " + std::to_string(i));
    EXPECT_EQ(sockets.back()->read(), "socket " + std::to_string(i) + " runtime");
  }
  // A WebSocket peer that never answers the close handshake, accepted on
  // the lane (the eighth connection): a stop ends it hard after the grace.
  hm_test::HttpClient mute(port_);
  auto upgraded = mute.raw(
      "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
  ASSERT_EQ(upgraded.status, 101);
  hm_test::HttpClient after(port_);
  EXPECT_EQ(after.request("GET", "/where").body, "runtime");
  // A socket whose route talks to none of the owners stays where it landed.
  for (const char* expected : {"lane", "runtime"}) {
    sockets.push_back(std::make_unique<hm_test::WsClient>());
    ASSERT_EQ(sockets.back()->connect(port_, "/stays"), 101);
    sockets.back()->write("stays");
    EXPECT_EQ(sockets.back()->read(), std::string("stays ") + expected);
  }
  ASSERT_TRUE(hm_test::eventually([&] { return server_->open_connections() == 11; }));

  std::vector<std::thread> readers;
  for (auto& socket : sockets) readers.emplace_back([&socket] { EXPECT_FALSE(socket->read()); });
  run(server_->stop(std::chrono::milliseconds(300)));
  for (auto& reader : readers) reader.join();
  for (auto& socket : sockets) EXPECT_EQ(socket->close_code(), 1001);
  EXPECT_EQ(server_->open_connections(), 0u);
  for (auto& client : kept) EXPECT_TRUE(client->closed_by_peer());
  EXPECT_FALSE(hm_test::accepts(port_));
}

}  // namespace
}  // namespace server::http
