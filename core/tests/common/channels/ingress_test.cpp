#include "common/channels/ingress.hpp"

#include "common/task_group.hpp"
#include "support/async.hpp"
#include "support/log_capture.hpp"
#include "support/result.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

namespace {

namespace asio = boost::asio;
namespace ingress = common::channels::ingress;
using common::Json;
using common::process::json_rpc::RpcError;
using common::routing::RouteKey;
using namespace std::chrono_literals;

const RouteKey kIngressRoute{"testchat", "testchat", "chat-1", std::nullopt, std::nullopt};

void expect_error(const ingress::PromptOutcome& outcome, std::int64_t code, const std::string& message) {
  const auto* error = hm_test::error_as<RpcError>(outcome);
  ASSERT_TRUE(error) << "answered with a result";
  EXPECT_EQ(error->code(), code);
  EXPECT_EQ(error->rpc_message(), message);
}

TEST(IngressStandIn, RefusesPromptsLogsLogInputsAndAcknowledgesShutdown) {
  hm_test::LogCapture log("common::channels::ingress");
  hm_test::run_async([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    common::TaskGroup tasks(ex, "ingress test");
    auto stand_in = ingress::ConversationIngress::stand_in(tasks);
    auto outcome = co_await stand_in.prompt(kIngressRoute, Json::array(), std::nullopt);
    expect_error(outcome, -32000, "conversation route stopped");
    stand_in.dispatch(common::channels::types::input::Log{"plugin says hi", std::nullopt});
    stand_in.cancel(kIngressRoute);
    // In order: the Log input has been handled once shutdown is acknowledged.
    co_await stand_in.shutdown();
    EXPECT_EQ(log.lines(), std::vector<std::string>{"channel log level=info message=plugin says hi"});
    co_await tasks.stop(1s);
  }());
}

asio::awaitable<void> drop_next(common::sync::Receiver<ingress::IngressCommand>& commands) {
  auto command = co_await commands.recv();
  (void)command;  // its reply goes unanswered
}

TEST(IngressHandle, StoppedQueueAndDroppedReply) {
  hm_test::run_async([]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    auto [tx, rx] = common::sync::channel<ingress::IngressCommand>();
    ingress::ConversationIngress handle(std::move(tx));
    auto dropped = co_await (handle.prompt(kIngressRoute, Json::array(), std::nullopt) && drop_next(rx));
    expect_error(dropped, -32603, "conversation route stopped");
    auto unsent = rx.close();
    auto closed = co_await handle.prompt(kIngressRoute, Json::array(), std::nullopt);
    expect_error(closed, -32000, "conversation route stopped");
  }());
}

}  // namespace
