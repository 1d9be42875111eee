/*
 * Checks how an error with nested causes becomes an RPC error, and that a system text keeps the
 * route and the optional reply id of its target. For the second check a queue stands in for the
 * "web" plug-in, and the outputs read from it are compared whole and in sending order.
 */
#include "common/channels/prompt/system_text.hpp"

#include "common/error.hpp"

#include "common/channels/transport_websocket.hpp"
#include "common/task_group.hpp"
#include "support/async.hpp"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include <stdexcept>

namespace {

using common::channels::prompt::handler::internal_error;

TEST(InternalError, IsMinus32603WithTheWholeChainOfCauses) {
  const common::Error alone("start agent");
  EXPECT_EQ(internal_error(alone).code(), -32603);
  EXPECT_EQ(internal_error(alone).rpc_message(), "start agent");
  EXPECT_EQ(internal_error(alone).data(), std::nullopt);

  // The outermost message comes first and its causes follow, each behind a colon, down to a
  // std::runtime_error that is no common::Error.
  const common::Error chained(
      "start agent", std::make_exception_ptr(
                         common::Error("spawn node", std::make_exception_ptr(std::runtime_error("No such file")))));
  EXPECT_EQ(internal_error(chained).rpc_message(), "start agent: spawn node: No such file");
}

namespace asio = boost::asio;
namespace ch = common::channels;

TEST(SystemText, CarriesTheTargetsRouteAndReplyToIdWhenItHasOne) {
  hm_test::run_async([]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    common::TaskGroup tasks(executor, "system-text");
    {
      auto [input, input_rx] = common::sync::channel<ch::types::ChannelInput>();
      auto host = ch::plugin_host::PluginHost::create(tasks, input);
      auto [tx, rx] = ch::transport_websocket::WebChannelManager::sender();
      host.register_websocket_plugin("web", tx);
      const auto route = ch::types::RouteKey::make("web", "chat-1");
      ch::prompt::send_system_text_to_target(host, {route, "m-7"}, "with id");
      ch::prompt::send_system_text_to_target(host, {route, std::nullopt}, "without");
      const ch::types::output::SystemText expected[] = {{route, "with id", "m-7"}, {route, "without", std::nullopt}};
      for (const auto& want : expected) {
        auto got = co_await rx.recv();
        EXPECT_TRUE(got && *got == ch::types::ChannelOutput(want));
      }
    }
    // The inner block has already destroyed the host and the channel ends, so this test keeps none
    // of them open while it waits for the group.
    co_await tasks.wait_empty();
  }());
}

}  // namespace
