#include "common/process/json_rpc.hpp"

#include "common/json_text.hpp"

#include "pipes.hpp"
#include "support/mock_time.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <unistd.h>

#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace rpc = common::process::json_rpc;
namespace transport = common::process::acp_transport;
using common::Json;
using common::process::spawn::Fd;
using namespace std::chrono_literals;

using hm_process_test::make_pipe;

template <class T>
bool ready(std::future<T>& f) {
  return f.wait_for(0s) == std::future_status::ready;
}

template <class T>
std::string rpc_error_of(std::future<T>& f) {
  try {
    f.get();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no error>";
}

// The test plays the peer on the raw lines: what it writes is what the
// connection reads, and it reads every line the connection writes.
class Wire {
 public:
  // {connection's transport, the peer's ends}
  static std::pair<transport::NotifyingTransport, Wire> make(asio::any_io_executor ex) {
    auto [to_peer_r, to_peer_w] = make_pipe();
    auto [from_peer_r, from_peer_w] = make_pipe();
    Wire wire;
    wire.in = std::move(to_peer_r);
    wire.out = std::move(from_peer_w);
    return {transport::notifying_stdio_transport(ex, std::move(to_peer_w), std::move(from_peer_r)), std::move(wire)};
  }
  void send(const std::string& line) const {
    const std::string bytes = line + "\n";
    ASSERT_EQ(::write(out.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  std::string receive() const {
    std::string line;
    EXPECT_TRUE(hm_test::read_line(in.get(), line, 20000)) << "no line from the connection";
    return line;
  }
  // True when nothing more comes within a short while.
  bool quiet() const {
    std::string line;
    return !hm_test::read_line(in.get(), line, 100);
  }
  Fd in;   // what the connection wrote
  Fd out;  // what the connection reads
};

// Handlers whose behaviour shows what the connection does with each outcome.
struct Served {
  std::mutex mutex;
  std::vector<Json> notes;
  std::optional<common::sync::Reply<int>> gate;
  std::optional<common::sync::ReplySender<int>> release;

  Served() {
    auto [tx, rx] = common::sync::reply<int>();
    gate.emplace(std::move(rx));
    release.emplace(std::move(tx));
  }
  std::vector<Json> seen() {
    std::lock_guard lock(mutex);
    return notes;
  }

  static asio::awaitable<Json> echo(Json params) { co_return params; }
  static asio::awaitable<Json> fail(Json) {
    throw rpc::RpcError(-32002, "Resource not found", Json::parse(R"({"uri":"x"})"));
    co_return Json();
  }
  static asio::awaitable<Json> crash(Json) {
    throw std::runtime_error("boom");
    co_return Json();
  }
  static asio::awaitable<Json> not_utf8(Json) { co_return Json(std::string("\xff")); }
  static asio::awaitable<Json> wait(Served* self, Json) {
    int value = co_await self->gate->get();
    co_return Json(value);
  }
  static asio::awaitable<void> note(Served* self, Json params) {
    std::lock_guard lock(self->mutex);
    self->notes.push_back(std::move(params));
    co_return;
  }

  rpc::Handlers handlers() {
    rpc::Handlers h;
    h.requests["echo"] = echo;
    h.requests["fail"] = fail;
    h.requests["crash"] = crash;
    h.requests["not-utf8"] = not_utf8;
    h.requests["wait"] = [this](Json p) { return wait(this, std::move(p)); };
    h.notifications["note"] = [this](Json p) { return note(this, std::move(p)); };
    return h;
  }
};

// A connection on an io_context of its own thread, with the test as its peer.
class JsonRpcTest : public ::testing::Test {
 protected:
  JsonRpcTest() : work_(asio::make_work_guard(io_)) {
    auto [io, peer] = Wire::make(io_.get_executor());
    wire = std::move(peer);
    end.emplace(std::move(io.end));
    connection = rpc::Connection::create("peer", std::move(io.transport), served.handlers());
    run = asio::co_spawn(io_, connection->run(), asio::use_future);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~JsonRpcTest() override {
    wire.out.reset();
    if (run.valid()) run.wait();
    work_.reset();
    thread_.join();
  }

  std::future<Json> request(std::string method, Json params) {
    return asio::co_spawn(io_, connection->request(std::move(method), std::move(params)), asio::use_future);
  }

  Served served;
  Wire wire;
  std::optional<transport::EndSignal> end;
  std::shared_ptr<rpc::Connection> connection;
  std::future<void> run;

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

TEST_F(JsonRpcTest, IncomingMessagesAreAnsweredAsTheProtocolSays) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: no answer
  };
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":0,"method":"echo","params":{"a":1}})", R"({"jsonrpc":"2.0","id":0,"result":{"a":1}})"},
      {R"({"jsonrpc":"2.0","id":"x-1","method":"echo","params":[]})", R"({"jsonrpc":"2.0","id":"x-1","result":[]})"},
      {R"({"jsonrpc":"2.0","id":null,"method":"echo"})", R"({"jsonrpc":"2.0","id":null,"result":null})"},
      {"{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"echo\",\"params\":1}\r", R"({"jsonrpc":"2.0","id":7,"result":1})"},
      {R"({"jsonrpc":"2.0","id":5,"method":"fs/read_text_file","params":{"path":"/etc/hostname"}})",
       R"({"jsonrpc":"2.0","id":5,"error":{"code":-32601,"message":"Method not found","data":{"method":"fs/read_text_file"}}})"},
      {R"({"jsonrpc":"2.0","id":6,"method":"fail"})",
       R"({"jsonrpc":"2.0","id":6,"error":{"code":-32002,"message":"Resource not found","data":{"uri":"x"}}})"},
      {R"({"jsonrpc":"2.0","id":8,"method":"crash"})",
       R"({"jsonrpc":"2.0","id":8,"error":{"code":-32603,"message":"Internal error","data":"boom"}})"},
      {R"({"jsonrpc":"2.0","id":9,"method":"not-utf8"})",
       R"({"jsonrpc":"2.0","id":9,"error":{"code":-32603,"message":"Internal error","data":"[json.exception.type_error.316] invalid UTF-8 byte at index 0: 0xFF"}})"},
      {"not json", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})"},
      {"[1,2]", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid request"}})"},
      {R"({"jsonrpc":"2.0","id":{"a":1},"method":"echo"})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid request"}})"},
      {R"({"jsonrpc":"2.0","id":3})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid request"}})"},
      {R"({"jsonrpc":"2.0","method":"note","params":"n"})", nullptr},
      {R"({"jsonrpc":"2.0","method":"unknown-note"})", nullptr},
      // An answer to nothing we asked is dropped.
      {R"({"jsonrpc":"2.0","id":41,"result":{}})", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    wire.send(c.in);
    if (c.out) EXPECT_EQ(wire.receive(), c.out) << c.in;
    else EXPECT_TRUE(wire.quiet()) << c.in;
  }
  EXPECT_EQ(served.seen(), std::vector<Json>{Json("n")});
}

// Nesting deeper than the reader takes is a parse error, however deep, and
// the link goes on.
TEST_F(JsonRpcTest, NestingPastTheReadersLimitIsAParseError) {
  const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // The message's own object is the first level.
  for (int depth : {common::json_text::kMaxDepth - 1, 200'000}) {
    wire.send(R"({"jsonrpc":"2.0","id":1,"method":"echo","params":)" + nested(depth) + "}");
    EXPECT_EQ(wire.receive(), R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})");
  }
  wire.send(R"({"jsonrpc":"2.0","id":2,"method":"echo","params":)" + nested(common::json_text::kMaxDepth - 2) + "}");
  EXPECT_EQ(wire.receive(), R"({"jsonrpc":"2.0","id":2,"result":)" + nested(common::json_text::kMaxDepth - 2) + "}");
}

// A request that waits (a permission question, say) holds back neither the
// notifications after it nor other requests.
TEST_F(JsonRpcTest, WaitingRequestHoldsBackNothingAndNotificationsKeepTheirOrder) {
  wire.send(R"({"jsonrpc":"2.0","id":1,"method":"wait"})");
  for (int i = 1; i <= 3; ++i) wire.send(R"({"jsonrpc":"2.0","method":"note","params":)" + std::to_string(i) + "}");
  wire.send(R"({"jsonrpc":"2.0","id":2,"method":"echo","params":"second"})");
  EXPECT_EQ(wire.receive(), R"({"jsonrpc":"2.0","id":2,"result":"second"})");
  EXPECT_EQ(served.seen(), (std::vector<Json>{1, 2, 3}));
  served.release->send(42);
  EXPECT_EQ(wire.receive(), R"({"jsonrpc":"2.0","id":1,"result":42})");
}

TEST_F(JsonRpcTest, OurRequestsGetTheirOwnAnswersAndFailOnceThePeerCloses) {
  auto first = request("ask", Json::parse(R"({"n":1})"));
  EXPECT_EQ(wire.receive(), R"({"jsonrpc":"2.0","id":0,"method":"ask","params":{"n":1}})");
  auto second = request("ask", Json::parse(R"({"n":2})"));
  EXPECT_EQ(wire.receive(), R"({"jsonrpc":"2.0","id":1,"method":"ask","params":{"n":2}})");
  wire.send(R"({"jsonrpc":"2.0","id":1,"error":{"code":-32002,"message":"Resource not found","data":{"uri":"x"}}})");
  wire.send(R"({"jsonrpc":"2.0","id":0,"result":{"answer":1}})");
  EXPECT_EQ(first.get(), Json::parse(R"({"answer":1})"));
  try {
    second.get();
    ADD_FAILURE() << "the error answer was not thrown";
  } catch (const rpc::RpcError& e) {
    EXPECT_EQ(e.code(), -32002);
    EXPECT_STREQ(e.what(), R"(Resource not found: {"uri":"x"})");
  }

  auto slow = request("slow", Json::object());
  EXPECT_EQ(wire.receive(), R"({"jsonrpc":"2.0","id":2,"method":"slow","params":{}})");
  wire.out.reset();
  EXPECT_EQ(rpc_error_of(slow), "response to `slow` never received: the peer closed the connection");
  run.get();
  auto late = request("late", Json::object());
  EXPECT_EQ(rpc_error_of(late), "failed to send `late`: the peer closed the connection");
  EXPECT_THROW(connection->notify("note", Json()), rpc::RpcError);
  EXPECT_TRUE(connection->closed());
}

// Writing fails once nobody reads: the run ends with that error, and so do
// the requests that wait.
TEST_F(JsonRpcTest, FailedWriteEndsTheRunAndTheWaitingRequests) {
  common::process::spawn::init_signals();
  auto waiting = request("ask", Json::object());
  EXPECT_EQ(wire.receive(), R"({"jsonrpc":"2.0","id":0,"method":"ask","params":{}})");
  wire.in.reset();
  auto next = request("ask", Json::object());
  EXPECT_EQ(rpc_error_of(run), "Broken pipe");
  EXPECT_EQ(rpc_error_of(waiting), "response to `ask` never received: Broken pipe");
  EXPECT_EQ(rpc_error_of(next), "response to `ask` never received: Broken pipe");
}

TEST(JsonRpcTimeout, RequestWithALimitGivesUpAtTheLimitAndDropsTheLateAnswer) {
  hm_test::MockTime time;
  auto [io, wire] = Wire::make(time.executor());
  auto connection = rpc::Connection::create("peer", std::move(io.transport), {});
  auto run = time.start(connection->run());
  auto asked = time.start(connection->request("initialize", Json::object(), 60s));
  time.run_until_idle();
  EXPECT_EQ(wire.receive(), R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{}})");
  time.advance(59s);
  EXPECT_FALSE(ready(asked));
  time.advance(1s);
  ASSERT_TRUE(ready(asked));
  try {
    asked.get();
    ADD_FAILURE() << "no time-out";
  } catch (const rpc::TimedOut& e) {
    EXPECT_STREQ(e.what(), "no response to `initialize` within 60 s");
  }
  wire.send(R"({"jsonrpc":"2.0","id":0,"result":{}})");
  auto again = time.start(connection->request("again", Json::object(), 60s));
  time.run_until_idle();
  EXPECT_EQ(wire.receive(), R"({"jsonrpc":"2.0","id":1,"method":"again","params":{}})");
  wire.send(R"({"jsonrpc":"2.0","id":1,"result":"fine"})");
  EXPECT_TRUE(time.run_until([&] { return ready(again); }));
  EXPECT_EQ(again.get(), Json("fine"));
  wire.out.reset();
  EXPECT_TRUE(time.run_until([&] { return ready(run); }));
}

}  // namespace

TEST(JsonRpcError, AnErrorInAnothersPlaceAnswersItsWholeTextAndKeepsItsCause) {
  const common::Error other("read x", std::make_exception_ptr(common::OsError(2)));
  const auto error = rpc::RpcError::in_place_of(other);
  EXPECT_EQ(error.code(), rpc::kInternalError);
  EXPECT_EQ(error.rpc_message(), "read x: No such file or directory");
  EXPECT_STREQ(error.what(), other.what());
  EXPECT_EQ(error.message(), "read x");
  EXPECT_EQ(error.to_json(), Json::parse(R"({"code":-32603,"message":"read x: No such file or directory"})"));
  try {
    std::rethrow_exception(error.cause());
  } catch (const common::OsError& cause) {
    EXPECT_EQ(cause.code(), 2);
  }
}
