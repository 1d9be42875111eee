// The lane work of a chat route through the real ingress, plug-in host and
// thread manager; the thread's own turn is a scripted stand-in (starting a
// host agent for a route is not part of this work yet).

#include "common/channels/prompt/turns.hpp"

#include "common/channels/prompt/command_texts.hpp"

#include "common/channels/transport_websocket.hpp"
#include "common/task_group.hpp"
#include "support/async.hpp"
#include "support/log_capture.hpp"
#include "support/result.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

namespace {

namespace asio = boost::asio;
namespace ch = common::channels;
namespace ingress = ch::prompt::ingress;
using common::Json;
using common::process::json_rpc::RpcError;
using common::routing::RouteKey;
using namespace std::chrono_literals;

const RouteKey kRoute = RouteKey::make("web", "chat-1");
using Manager = std::shared_ptr<common::workspace::manager::WorkspaceThreadManager>;

// `prompts` grows by one block array for each turn that reaches the thread; `answer` is what every
// turn returns until a test replaces it.
struct ScriptedThread {
  std::vector<Json> prompts;
  ingress::PromptOutcome answer{Json::parse(R"({"stopReason":"end_turn"})")};
};

// Set `thread.answer` before calling run, since the turns happen inside it, and read
// `thread.prompts` after it has returned.
class PromptTurnsStubbedThread : public hm_test::TempHomeTest {
 protected:
  // Runs `body` with an ingress over PromptTurns; outputs are what the
  // browser-chat queue received, once everything has finished.
  template <class Body>
  std::vector<ch::types::ChannelOutput> run(Body body) {
    std::vector<ch::types::ChannelOutput> outputs;
    hm_test::run_async([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      common::TaskGroup tasks(ex, "turns test");
      {
        auto [input_tx, input_rx] = common::sync::channel<ch::types::ChannelInput>();
        auto host = ch::plugin_host::PluginHost::create(tasks, input_tx);
        auto [out_tx, out_rx] = ch::transport_websocket::WebChannelManager::sender();
        host.register_websocket_plugin("web", out_tx);
        auto manager = common::workspace::manager::WorkspaceThreadManager::new_default(tasks, {home() / "state", {}});
        // Capturing `this` is fine because run returns only after the loop has finished, so the
        // fixture outlives every turn.
        auto turn = [this](common::routing::ChannelTarget, Json blocks,
                           common::Cancellation) -> asio::awaitable<ingress::PromptOutcome> {
          thread.prompts.push_back(std::move(blocks));
          co_return thread.answer;
        };
        auto handle = ingress::start_ingress(
            tasks, host,
            std::make_shared<ingress::PromptTurns>(host, manager, ch::prompt::handler::CommandServices{}, turn));
        // The handle and the manager are by-value parameters of the body, so they live in its
        // coroutine frame until it ends, and the body itself stays alive as a parameter of run.
        auto running = body(handle, manager);
        co_await std::move(running);
        // Dispatched messages are not awaited by the body, so their work may still be under way
        // here; reading the queue before the shutdown is done could miss their texts.
        co_await handle.shutdown();
        // Turn status outputs are dropped, which lets a test compare the entire list with the
        // system texts it expects.
        for (auto& o : out_rx.take_ready(100))
          if (!std::holds_alternative<ch::types::output::TurnStatus>(o)) outputs.push_back(std::move(o));
      }
      // Stopping, unlike waiting for the group to empty, does not depend on every task ending by
      // itself.
      co_await tasks.stop(1s);
    }());
    return outputs;
  }

  ScriptedThread thread;
};

ch::types::ChannelInput message(std::string text, std::string id = "m-1") {
  return ch::types::input::Message{ch::types::ChannelEnvelope{kRoute, std::move(id), std::move(text), "u1", {}, {}}};
}

// The default reply id equals the default id of message(), so leaving out both means a reply to
// that very message. Pass std::nullopt for a text that answers no message.
ch::types::ChannelOutput text_to_route(std::string text, std::optional<std::string> reply_to = "m-1") {
  return ch::types::output::SystemText{kRoute, std::move(text), std::move(reply_to)};
}

TEST_F(PromptTurnsStubbedThread, CommandsAreAnsweredBySystemAndNeverReachTheThread) {
  const auto outputs = run([](ingress::ConversationIngress handle, Manager) -> asio::awaitable<void> {
    handle.dispatch(message("/STATUS"));
    // The message id is empty here, and the text expected for this callback has no reply id at
    // all, not an empty one.
    ch::types::ChannelEnvelope envelope{kRoute, "", "", "u1", {}, {}};
    handle.dispatch(ch::types::input::Callback{envelope, "/frobnicate"});
    // The doubled space must not matter: "hm  help" still brings the help text, as a reply to p-1.
    // The prompt then ends like a normal turn although no thread ran.
    Json blocks = Json::parse(R"([{"type":"text","text":"hm  help"}])");
    auto answered = co_await handle.prompt(kRoute, blocks, "p-1");
    EXPECT_EQ(answered->value("stopReason", ""), "end_turn");
  });
  EXPECT_TRUE(thread.prompts.empty());
  // An unknown command is quoted as it was typed, upper case included.
  const std::vector<ch::types::ChannelOutput> want = {
      text_to_route("Unknown command: /STATUS"), text_to_route("Unknown command: /frobnicate", std::nullopt),
      text_to_route(std::string(ch::prompt::handler::kHelpText), "p-1")};
  EXPECT_EQ(outputs, want);
}

TEST_F(PromptTurnsStubbedThread, EmptyMessagesEndWithoutTheThreadTextsReachItAsBlocks) {
  const auto outputs = run([](ingress::ConversationIngress handle, Manager) -> asio::awaitable<void> {
    // An empty text and an empty block array are both treated as nothing to do: no turn, no
    // output, and the prompt's caller still gets end_turn.
    handle.dispatch(message(""));
    auto answered = co_await handle.prompt(kRoute, Json::array(), std::nullopt);
    EXPECT_EQ(answered->value("stopReason", ""), "end_turn");
    handle.dispatch(message("hello"));
    // Queued behind the message: it has run once this is answered.
    auto after = co_await handle.prompt(kRoute, Json::array(), std::nullopt);
    (void)after;
  });
  EXPECT_TRUE(outputs.empty());
  // Of the four inputs just the "hello" message became a turn, with its plain text wrapped in a
  // single text block.
  ASSERT_EQ(thread.prompts.size(), 1U);
  EXPECT_EQ(thread.prompts[0], Json::parse(R"([{"type":"text","text":"hello"}])"));
}

TEST_F(PromptTurnsStubbedThread, AChatFailureIsOneTextAPluginPromptGetsTheErrorItself) {
  // Both inputs below fail with this error, so the difference in what comes out is due to the way
  // each came in.
  thread.answer = common::failure(RpcError(-32603, "agent crashed", Json::parse(R"({"exit": 1})")));
  const auto outputs = run([](ingress::ConversationIngress handle, Manager) -> asio::awaitable<void> {
    handle.dispatch(message("hello"));
    auto answered = co_await handle.prompt(kRoute, Json::parse(R"([{"type":"text","text":"again"}])"), "p-2");
    const auto* error = hm_test::error_as<RpcError>(answered);
    EXPECT_TRUE(error && error->rpc_message() == "agent crashed" && error->data() == Json::parse(R"({"exit":1})"));
  });
  // The dispatched message has no caller to tell, so its failure turns into a chat text with the
  // error data appended as compact JSON. The failure of p-2 went back to its caller and adds
  // nothing here.
  EXPECT_EQ(outputs, std::vector<ch::types::ChannelOutput>{text_to_route(R"(❌ agent crashed: {"exit":1})")});
}

TEST_F(PromptTurnsStubbedThread, AuthenticationRequiredClosesTheRoutesThreadAndTheErrorStands) {
  thread.answer = common::failure(RpcError(-32000, "Authentication required"));
  run([](ingress::ConversationIngress handle, Manager manager) -> asio::awaitable<void> {
    // Opens a runtime for the route first; without it the last check would pass with nothing ever
    // closed.
    auto resolved = co_await manager->resolve_route_runtime(kRoute);
    EXPECT_TRUE(resolved.ok());
    auto answered = co_await handle.prompt(kRoute, Json::parse(R"([{"type":"text","text":"hi"}])"), std::nullopt);
    const auto* error = hm_test::error_as<RpcError>(answered);
    EXPECT_TRUE(error && error->code() == -32000 && error->rpc_message() == "Authentication required");
    // The lookup itself succeeds and yields an empty value: a route without a running thread is
    // not an error.
    auto active = co_await manager->active_runtime_for_route(kRoute);
    EXPECT_TRUE(active.ok() && !*active);
  });
}

}  // namespace
