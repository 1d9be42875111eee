// One answer's universal events assembled into the whole answer of each
// client format, and Google's Code Assist envelope taken off an answer.

#include "server/web_server/api_bridge/completion.hpp"

#include "common/json.hpp"
#include "hm_ai_api_bridge/translator/common.hpp"

#include <gtest/gtest.h>

namespace {

namespace completion = server::web_server::api_bridge::completion;
namespace ev = hm_ai_api_bridge::stream::event;
namespace json = hm_ai_api_bridge::json;
namespace um = hm_ai_api_bridge::universal::model;
using common::Json;

// An answer of one assistant message with these blocks.
completion::Events answer(std::vector<um::ContentBlock> blocks, std::optional<um::Usage> usage = std::nullopt,
                          std::optional<um::FinishReason> finish = um::FinishReason::Stop) {
  // Events go in the order a stream would bring them: response start, message start, the blocks,
  // message stop, response stop. The usage is handed to both stop events, while the finish reason
  // travels only with the message stop.
  completion::Events out;
  out.emplace_back(ev::ResponseStart{{}, "r1", "up"});
  out.emplace_back(ev::MessageStart{um::Role::Assistant, {}, "m1"});
  uint64_t index = 0;
  // Each block takes the next index, counted from 0, so the events of one block can be told from
  // those of another.
  for (auto& block : blocks) hm_ai_api_bridge::translator::common::events::push_block_events(out, index++, block);
  out.emplace_back(ev::MessageStop{finish, {}, usage});
  out.emplace_back(ev::ResponseStop{{}, usage});
  return out;
}

// The arguments are given as JSON text, not as a plain string. An object is written {"a":1}, while
// a string holding JSON needs its own quotes and escapes, which lets a test hand over either form.
um::ContentBlock call(std::string id, std::string name, std::string arguments) {
  return um::block::ToolCall{std::move(id), std::move(name), json::Raw::parse(arguments), {}};
}

struct Bodies {
  Json chat, responses, anthropic;
};

// The events are collected once and the same parts go to all three writers, so a difference
// between the bodies comes from the writers and not from the collecting. Parsing the text again
// also shows that each writer gives valid JSON.
Bodies bodies(const completion::Events& events) {
  const auto parts = completion::collect_response_parts(events);
  return {Json::parse(completion::events_to_openai_chat_response(parts)),
          Json::parse(completion::events_to_openai_response(parts)),
          Json::parse(completion::events_to_anthropic_response(parts))};
}

TEST(CompletionAssembly, DefaultsOfAnEmptyAnswer) {
  // This is a list with no events at all, not even the start and stop that answer() would add, so
  // every value checked below is a fallback.
  const auto b = bodies({});
  EXPECT_EQ(b.chat["id"], "chatcmpl_bridge");
  EXPECT_TRUE(b.chat["model"].is_null());
  // With neither text nor calls the chat content is an empty string and not null. It becomes null
  // only once there are calls, as the next test shows.
  EXPECT_EQ(b.chat["choices"], Json::parse(R"([{"index":0,"message":{"role":"assistant","content":""},)"
                                           R"("finish_reason":"stop"}])"));
  EXPECT_TRUE(b.chat["usage"].is_null());
  EXPECT_EQ(b.responses["id"], "resp_bridge");
  EXPECT_EQ(b.responses["status"], "completed");
  // The output still holds one message with an empty text, so a client that reads the first item
  // finds one.
  EXPECT_EQ(b.responses["output"], Json::parse(R"([{"type":"message","id":"msg_bridge","status":"completed",)"
                                               R"("role":"assistant","content":[{"type":"output_text","text":"",)"
                                               R"("annotations":[]}]}])"));
  // Comparing the dumped text holds the writer to the order of the members too. Unknown usage is
  // counted as zeros here, where the chat body has null.
  EXPECT_EQ(b.anthropic.dump(), Json::parse(R"({"id":"msg_bridge","type":"message","role":"assistant","model":null,)"
                                            R"("content":[{"type":"text","text":""}],"stop_reason":"end_turn",)"
                                            R"("stop_sequence":null,"usage":{"input_tokens":0,"output_tokens":0}})")
                                    .dump());
}

TEST(CompletionAssembly, ToolCallsTheirIdsNamesAndArguments) {
  // The calls cover the gaps one by one: the first has an id and no name, the second a name and no
  // id, the third no id and null arguments. The second's arguments are a JSON string that itself
  // contains an object.
  const auto b = bodies(answer({um::block::Text{"Looking."}, call("fc_7", "", R"({"a": [1, 2]})"),
                                call("", "b", R"("{\"x\":1}")"), call("", "c", "null")},
                               um::Usage{5, std::nullopt, std::nullopt}, um::FinishReason::Length));
  const auto& message = b.chat["choices"][0]["message"];
  EXPECT_EQ(message["content"], "Looking.");
  // A missing name becomes "function". Missing ids become call_bridge and then call_bridge_1, so
  // two calls without ids stay distinct. Object arguments are written as compact text, a string is
  // passed on without its outer quotes, and null turns into empty text.
  EXPECT_EQ(message["tool_calls"], Json::parse(R"([
    {"id":"fc_7","type":"function","function":{"name":"function","arguments":"{\"a\":[1,2]}"}},
    {"id":"call_bridge","type":"function","function":{"name":"b","arguments":"{\"x\":1}"}},
    {"id":"call_bridge_1","type":"function","function":{"name":"c","arguments":""}}])"));
  EXPECT_EQ(b.chat["choices"][0]["finish_reason"], "tool_calls");  // a call outweighs the length
  // Only the input count is known, so the output count is null, and so is the total, which cannot
  // be summed from one of its halves.
  EXPECT_EQ(b.chat["usage"], Json::parse(R"({"prompt_tokens":5,"completion_tokens":null,"total_tokens":null})"));

  const auto& output = b.responses["output"];
  ASSERT_EQ(output.size(), 4u);
  EXPECT_EQ(output[0]["content"][0]["text"], "Looking.");
  // An id that already begins with fc_ serves as both item id and call_id. The made-up call_bridge
  // gets the prefix for its item id, giving fc_call_bridge.
  EXPECT_EQ(output[1]["id"], "fc_7");
  EXPECT_EQ(output[1]["call_id"], "fc_7");
  EXPECT_EQ(output[2]["id"], "fc_call_bridge");
  EXPECT_EQ(output[3]["call_id"], "call_bridge_1");
  EXPECT_EQ(output[3]["arguments"], "");

  const auto& content = b.anthropic["content"];
  ASSERT_EQ(content.size(), 4u);
  EXPECT_EQ(content[0], Json::parse(R"({"type":"text","text":"Looking."})"));
  // Input is a JSON value in this format, not text: the string holding {"x":1} is parsed into an
  // object, so the first two calls both end up with objects. The null arguments come out as an
  // empty string.
  EXPECT_EQ(content[1]["input"], Json::parse(R"({"a":[1,2]})"));
  EXPECT_EQ(content[2]["input"], Json::parse(R"({"x":1})"));
  EXPECT_EQ(content[3]["input"], "");
  EXPECT_EQ(b.anthropic["stop_reason"], "tool_use");
  // The unknown output count becomes 0 here, unlike the null in the chat usage.
  EXPECT_EQ(b.anthropic["usage"], Json::parse(R"({"input_tokens":5,"output_tokens":0})"));

  // Without calls, no empty text beside them either way.
  const auto only_calls = bodies(answer({call("t1", "a", "{}")}));
  EXPECT_EQ(only_calls.responses["output"].size(), 1u);
  EXPECT_EQ(only_calls.anthropic["content"].size(), 1u);
  EXPECT_TRUE(only_calls.chat["choices"][0]["message"]["content"].is_null());
}

TEST(CompletionAssembly, ReasoningFinishReasonsAndTheAgentModel) {
  auto events = answer({um::block::Reasoning{"think", std::nullopt, {}}}, std::nullopt, um::FinishReason::Length);
  const auto b = bodies(events);
  EXPECT_EQ(b.chat["choices"][0]["message"]["reasoning_content"], "think");
  EXPECT_EQ(b.chat["choices"][0]["finish_reason"], "length");
  // A reasoning item does not stand in for the message: an item with empty text still follows it.
  EXPECT_EQ(b.responses["output"][0], Json::parse(R"({"type":"reasoning","id":"rs_bridge",)"
                                                  R"("content":[{"type":"reasoning_text","text":"think"}]})"));
  EXPECT_EQ(b.responses["output"][1]["content"][0]["text"], "");
  // Thinking without a signature is left out of the Anthropic body, which leaves only the empty
  // text block.
  EXPECT_EQ(b.anthropic["content"], Json::parse(R"([{"type":"text","text":""}])"));
  EXPECT_EQ(b.anthropic["stop_reason"], "max_tokens");

  // The events are changed in place, so each step builds on the one before. No model keeps the
  // name already set, while an empty string is a value and replaces it.
  completion::apply_agent_model(events, "claude-sonnet-4-5");
  EXPECT_EQ(bodies(events).chat["model"], "claude-sonnet-4-5");
  completion::apply_agent_model(events, std::nullopt);
  EXPECT_EQ(bodies(events).chat["model"], "claude-sonnet-4-5");
  completion::apply_agent_model(events, "");
  EXPECT_EQ(bodies(events).anthropic["model"], "");
  // Without events there is nothing to carry the name, so the model stays null.
  completion::Events none;
  completion::apply_agent_model(none, "m");
  EXPECT_TRUE(bodies(none).chat["model"].is_null());
}

TEST(CompletionAssembly, SignedThinkingReachesAResponsesClientItemByItem) {
  // Each signature signs its own block's text, so signed thinking is not
  // joined: one reasoning item a block, unsigned ones among them kept bare.
  const auto b = bodies(
      answer({um::block::Reasoning{"first", "sig-1", {}}, call("t1", "read", "{}"),
              um::block::Reasoning{"second", std::nullopt, {}}, um::block::Reasoning{std::nullopt, "sig-3", {}}}));
  // The reasoning items come first and the call last, although the call stood second in the
  // answer. Items after the first are numbered rs_bridge_1 and rs_bridge_2.
  const auto& output = b.responses["output"];
  ASSERT_EQ(output.size(), 4u);
  EXPECT_EQ(output[0],
            Json::parse(R"({"type":"reasoning","id":"rs_bridge",)"
                        R"("content":[{"type":"reasoning_text","text":"first"}],"encrypted_content":"sig-1"})"));
  EXPECT_EQ(output[1], Json::parse(R"({"type":"reasoning","id":"rs_bridge_1",)"
                                   R"("content":[{"type":"reasoning_text","text":"second"}]})"));
  // A block with a signature but no text keeps its place with an empty text, so the signature is
  // not lost.
  EXPECT_EQ(output[2], Json::parse(R"({"type":"reasoning","id":"rs_bridge_2",)"
                                   R"("content":[{"type":"reasoning_text","text":""}],"encrypted_content":"sig-3"})"));
  EXPECT_EQ(output[3]["call_id"], "t1");
  // The chat format has one field for all thinking, so the texts are joined with nothing between
  // them, signed or not.
  EXPECT_EQ(b.chat["choices"][0]["message"]["reasoning_content"], "firstsecond");

  // Unsigned thinking stays one item, as before.
  const auto unsigned_only =
      bodies(answer({um::block::Reasoning{"a", std::nullopt, {}}, um::block::Reasoning{"b", "", {}}}));
  // An empty signature counts as none: the blocks "a" and "b" become a single item with "ab".
  EXPECT_EQ(unsigned_only.responses["output"][0]["content"][0]["text"], "ab");
  EXPECT_FALSE(unsigned_only.responses["output"][0].contains("encrypted_content"));
  EXPECT_EQ(unsigned_only.responses["output"][1]["type"], "message");
}

TEST(CompletionAssembly, CodeAssistEnvelopes) {
  struct Case {
    const char* given;
    const char* result;  // or the message
    bool fails = false;
  };
  // The trace id becomes responseId only if it is a string and the inner answer has no id of its
  // own, so "own" stays and 7 is dropped. Missing candidates are filled in as an empty list, even
  // where the response itself is absent. An object that has candidates but no response is taken as
  // already bare and keeps its traceId.
  const Case cases[] = {
      {R"({"response":{"candidates":[1]},"traceId":"t"})", R"({"candidates":[1],"responseId":"t"})"},
      {R"({"response":{"candidates":[],"responseId":"own"},"traceId":"t"})", R"({"candidates":[],"responseId":"own"})"},
      {R"({"traceId":"t"})", R"({"candidates":[],"responseId":"t"})"},
      {R"({"response":{"x":1},"traceId":7})", R"({"x":1,"candidates":[]})"},
      {R"({"candidates":[],"traceId":"t","other":1})", R"({"candidates":[],"traceId":"t","other":1})"},
      {R"({"response":5})", "Google Code Assist response field must be a JSON object", true},
      {R"([1])", "Google Code Assist response must be a JSON object", true},
  };
  for (const auto& c : cases) {
    auto out = completion::transform_upstream_response(json::Value::parse(c.given), true);
    if (c.fails) {
      ASSERT_FALSE(out) << c.given;
      EXPECT_EQ(out.error().message(), c.result) << c.given;
    } else {
      ASSERT_TRUE(out) << c.given;
      // The text itself is compared, so the order of the members counts: an added responseId comes
      // after what was there.
      EXPECT_EQ(out->text(), c.result) << c.given;
    }
  }
  // Without the flag nothing is touched, an envelope included.
  auto plain = completion::transform_upstream_response(json::Value::parse(R"({"response":5})"), false);
  // The same input is refused above when the flag is set.
  EXPECT_EQ(plain.value().text(), R"({"response":5})");
}

}  // namespace
