// What an agent's session updates become in a local-agent answer, how the
// model option is found, and the models a session offers.

#include "server/web_server/api_bridge/errors.hpp"
#include "server/web_server/api_bridge/local_agent/models.hpp"
#include "server/web_server/api_bridge/local_agent/turn.hpp"
#include "support/async.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace server::web_server::api_bridge::local_agent {
namespace {

using common::Json;
namespace hs = hm_ai_api_bridge::stream;

// Each event as "text:0:..." or "reasoning:1:...".
std::vector<std::string> described(const std::vector<UniversalEvent>& events) {
  // Kinds that have no description of their own become "other", so an unexpected event shows up as
  // a mismatch and does not vanish from the comparison.
  std::vector<std::string> out;
  for (const auto& event : events) {
    if (const auto* text = event.get<hs::event::TextDelta>())
      out.push_back("text:" + std::to_string(text->index) + ":" + text->text);
    else if (const auto* thought = event.get<hs::event::ReasoningDelta>())
      out.push_back("reasoning:" + std::to_string(thought->index) + ":" + thought->text);
    else if (const auto* start = event.get<hs::event::ContentStart>())
      out.push_back("start:" + std::to_string(start->index));
    else out.push_back("other");
  }
  return out;
}

// Each update is converted on its own, with no state from earlier ones. Answer text goes to block
// 0, while thoughts, tool progress and plans share reasoning block 1. An empty expectation means
// that the update produces no event at all, as for user echoes, mode changes and usage.
TEST(LocalAgentEvents, SessionUpdatesAsStreamEvents) {
  struct Case {
    const char* update;
    std::vector<std::string> expected;
  };
  // The edge cases are in the fallbacks. A tool title of blanks, or none, is replaced by the tool
  // call id; a tool update without a status says nothing; a plan step in progress is drawn
  // unchecked like a pending one, and only a completed one gets its x.
  const Case cases[] = {
      {R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"hi"}})", {"text:0:hi"}},
      {R"({"sessionUpdate":"agent_message_chunk","content":{"type":"image","mimeType":"image/png","data":"x"}})",
       {"text:0:[image: image/png]"}},
      {R"({"sessionUpdate":"agent_message_chunk","content":{"type":"resource_link","uri":"file:///a","name":"a"}})",
       {"text:0:[resource: file:///a]"}},
      {R"({"sessionUpdate":"agent_message_chunk","content":{"type":"mystery"}})", {}},
      {R"({"sessionUpdate":"user_message_chunk","content":{"type":"text","text":"echo"}})", {}},
      {R"({"sessionUpdate":"agent_thought_chunk","content":{"type":"text","text":"hmm"}})", {"reasoning:1:hmm"}},
      {R"({"sessionUpdate":"tool_call","toolCallId":"t1","title":"Read a.txt","status":"pending"})",
       {"reasoning:1:[tool] Read a.txt \u2026\n"}},
      {R"({"sessionUpdate":"tool_call","toolCallId":"t1","title":"   "})", {"reasoning:1:[tool] t1 \u2026\n"}},
      {R"({"sessionUpdate":"tool_call_update","toolCallId":"t1","status":"completed"})",
       {"reasoning:1:[tool] t1 \u2713\n"}},
      {R"({"sessionUpdate":"tool_call_update","toolCallId":"t1","title":"Write","status":"failed"})",
       {"reasoning:1:[tool] Write \u2717 failed\n"}},
      {R"({"sessionUpdate":"tool_call_update","toolCallId":"t1","content":[]})", {}},
      {R"({"sessionUpdate":"plan","entries":[]})", {}},
      {R"({"sessionUpdate":"plan","entries":[{"content":"a","status":"pending","priority":"high"},)"
       R"({"content":"b","status":"in_progress","priority":"low"},{"content":"c","status":"completed","priority":"low"}]})",
       {"reasoning:1:[plan]\n- [ ] a\n- [ ] b\n- [x] c\n"}},
      {R"({"sessionUpdate":"current_mode_update","currentModeId":"x"})", {}},
      {R"({"sessionUpdate":"usage_update","used":1,"size":2})", {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(described(acp_notification_to_events(Json::parse(c.update))), c.expected) << c.update;
}

// Follows one turn through the forwarder: install gives it a sender, notifications become events
// in the channel, and clear ends the turn. Unlike the plain conversion, the forwarder keeps state,
// namely whether the reasoning block is open.
TEST(LocalAgentEvents, TheForwarderOpensTheReasoningBlockOncePerTurn) {
  auto forwarder = TurnEventForwarder::create();
  auto [sender, receiver] = common::sync::channel<LocalAgentTurnEvent>();
  const auto thought = Json::parse(
      R"({"sessionId":"s","update":{"sessionUpdate":"agent_thought_chunk","content":{"type":"text","text":"t"}}})");
  const auto text = Json::parse(
      R"({"sessionId":"s","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"a"}}})");
  // Runs each notification to its end before the next one starts, so the order in the channel is
  // the order of the calls.
  const auto run = [&](const Json& update) { hm_test::run_async(forwarder->session_notification(update)); };
  run(text);  // nobody listens yet: dropped
  forwarder->install(sender);
  run(text);
  // The first thought has to open block 1 before its delta; the second finds it open and sends
  // only the delta.
  run(thought);
  run(thought);
  EXPECT_TRUE(forwarder->reasoning_open());
  // Detaches the sender and closes the reasoning state, so the text sent next is dropped and a
  // later turn would open its block afresh.
  forwarder->clear();
  run(text);
  std::vector<std::string> seen;
  // The three forwarded notifications make four events, so the limit of 10 cuts nothing off.
  // std::get throws if a message is anything other than TurnEvents.
  for (auto& message : receiver.take_ready(10))
    for (auto& d : described(std::get<TurnEvents>(message).events)) seen.push_back(d);
  // One text, then the start of block 1, then two thoughts. The texts sent before install and
  // after clear are absent.
  EXPECT_EQ(seen, (std::vector<std::string>{"text:0:a", "start:1", "reasoning:1:t", "reasoning:1:t"}));
  EXPECT_FALSE(forwarder->reasoning_open());
  EXPECT_EQ(forwarder->mcp_server(), nullptr);
}

TEST(LocalAgentEvents, TheModelOption) {
  EXPECT_EQ(model_config_option_id(std::nullopt), std::nullopt);
  EXPECT_EQ(model_config_option_id(Json::array()), std::nullopt);
  // The id is matched without regard to case but returned as the session spelled it, so that it
  // can be sent back unchanged.
  EXPECT_EQ(model_config_option_id(Json::parse(R"([{"id":"effort"},{"id":"MODEL"}])")), "MODEL");
  // An option can qualify by its category under another id: m2 is chosen although an option with
  // the id "model" follows.
  EXPECT_EQ(model_config_option_id(Json::parse(R"([{"id":"m2","category":"model"},{"id":"model"}])")), "m2");
}

// The list holds trimmed values without blanks or duplicates, in the order offered. A current
// value that is not offered is added at the end: with "a" offered and "z" current the result is a,
// z.
TEST(LocalAgentEvents, TheModelsOfASession) {
  struct Case {
    const char* options;
    std::vector<std::string> expected;
  };
  // Further cases: " a " repeats "a" once trimmed, grouped options are flattened in group order,
  // and an option that is not a select or does not concern the model gives nothing.
  const Case cases[] = {
      {R"([{"id":"model","type":"select","currentValue":"b","options":[{"value":"a"},{"value":"b"}]}])", {"a", "b"}},
      {R"([{"id":"model","type":"select","currentValue":"z","options":[{"value":"a"},{"value":" a "}]}])", {"a", "z"}},
      {R"([{"id":"m","category":"model","type":"select","currentValue":"a","options":[{"value":"a"}]},)"
       R"({"id":"Model","type":"select","currentValue":"c","options":[{"value":"a"},{"value":"c"}]}])",
       {"a", "c"}},
      {R"([{"id":"model","type":"select","currentValue":"x","options":[{"group":"g1","name":"G1","options":[{"value":"x"}]},)"
       R"({"group":"g2","name":"G2","options":[{"value":"y"}]}]}])",
       {"x", "y"}},
      {R"([{"id":"model","type":"boolean","currentValue":true}])", {}},
      {R"([{"id":"effort","type":"select","currentValue":"hi","options":[{"value":"hi"}]}])", {}},
      {R"([{"id":"model","type":"select","currentValue":"  ","options":[{"value":""}]}])", {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(models_from_acp_config_options(Json::parse(c.options)), c.expected) << c.options;
}

// JSON-RPC error codes decide the HTTP status. -32602, invalid params, is the caller's mistake and
// becomes 400; -32603, an internal error, becomes 502 because the agent failed behind the bridge.
TEST(LocalAgentEvents, TurnStartErrorsAnswerWithTheirStatus) {
  using common::process::json_rpc::RpcError;
  const auto invalid = turn_start_error_from_acp(RpcError(-32602, "bad mode"));
  EXPECT_EQ(invalid.status(), http::Status::bad_request);
  // The agent's own message reaches the client unchanged inside the bridge's error object.
  EXPECT_EQ(json_error(invalid).body(), R"({"error":{"message":"bad mode","type":"hollowmere_bridge_error"}})");
  EXPECT_EQ(turn_start_error_from_acp(RpcError(-32603, "boom")).status(), http::Status::bad_gateway);
}

}  // namespace
}  // namespace server::web_server::api_bridge::local_agent
