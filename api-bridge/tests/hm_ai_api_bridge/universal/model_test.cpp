/*
 * Pins down, character by character, the JSON that the universal model writes and the messages its
 * errors carry, so member order, spacing and left-out members all count as behaviour. Most block
 * tests build a value in code, turn it into text and compare it with a literal; the table of block
 * kinds also goes through the value form. The finish reason tests run the other way as well,
 * reading back what the writer gave and comparing refusals by their full message. The tests share
 * no state, only the helper that builds extension maps, so they can run in any order.
 */
#include "hm_ai_api_bridge/universal/model.hpp"

#include "hm_ai_api_bridge/error.hpp"

#include <gtest/gtest.h>

namespace {

namespace json = hm_ai_api_bridge::json;
namespace um = hm_ai_api_bridge::universal::model;
using hm_ai_api_bridge::error::ApiBridgeError;

// Each value is JSON text and is parsed, so {"k", "1"} stores the number 1 and a string value
// would need its own quotes. When a key is repeated, the later entry wins.
json::Map map_of(std::initializer_list<std::pair<std::string, std::string>> entries) {
  json::Map m;
  for (const auto& [k, v] : entries) m.insert_or_assign(k, json::Raw::parse(v));
  return m;
}

TEST(ContentBlockJson, EachKindWritesItsMembersInOrderAndLeavesOutWhatIsAbsent) {
  struct Case {
    const char* name;
    um::ContentBlock block;
    const char* json;
  };
  // The inner image has data but no url, which shows that blocks inside a tool result leave out
  // absent members too.
  um::block::ToolResult nested{"t1",
                               {um::block::Text{"out"}, um::block::Image{"image/png", std::nullopt, "AA==", {}}},
                               map_of({{"k", "1"}}),
                               true};
  // Absent and empty differ here: a text block writes "text":"" for an empty string, while an
  // unset optional writes nothing. Tool arguments are written even when null, and string arguments
  // stay one escaped JSON string. The unknown block loses the blank after its comma, so raw JSON
  // is kept by content and not by spacing.
  std::vector<Case> cases = {
      {"text", um::block::Text{""}, R"({"type":"text","text":""})"},
      {"empty image", um::block::Image{}, R"({"type":"image"})"},
      {"image", um::block::Image{"image/png", "http://x/a.png", "AA==", map_of({{"b", "2"}, {"a", "1"}})},
       R"({"type":"image","mediaType":"image/png","url":"http://x/a.png","data":"AA==","extensions":{"a":1,"b":2}})"},
      {"file", um::block::File{"application/pdf", "a.pdf", std::nullopt, "JVBE", {}},
       R"({"type":"file","mediaType":"application/pdf","filename":"a.pdf","data":"JVBE"})"},
      {"tool call with string arguments", um::block::ToolCall{"c1", "f", json::Raw::string(R"({"a":1})"), {}},
       R"({"type":"tool_call","id":"c1","name":"f","arguments":"{\"a\":1}"})"},
      {"tool call with null arguments", um::block::ToolCall{"c1", "f", json::Raw::null(), {}},
       R"({"type":"tool_call","id":"c1","name":"f","arguments":null})"},
      {"empty tool result", um::block::ToolResult{"a", {}, {}, false}, R"({"type":"tool_result","toolCallId":"a"})"},
      {"failed empty tool result", um::block::ToolResult{"a", {}, {}, true},
       R"({"type":"tool_result","toolCallId":"a","isError":true})"},
      {"nested tool result", nested,
       R"({"type":"tool_result","toolCallId":"t1","content":[{"type":"text","text":"out"},{"type":"image","mediaType":"image/png","data":"AA=="}],"isError":true,"extensions":{"k":1}})"},
      {"empty reasoning", um::block::Reasoning{}, R"({"type":"reasoning"})"},
      {"reasoning", um::block::Reasoning{"why", "enc", {}}, R"({"type":"reasoning","text":"why","encrypted":"enc"})"},
      {"unknown", um::block::Unknown{json::Raw::parse(R"({"type":"x", "y":[1]})")},
       R"({"type":"unknown","raw":{"type":"x","y":[1]}})"},
  };
  for (const auto& c : cases) {
    // EXPECT lets the loop go on after a mismatch, and the case name tells which row failed.
    EXPECT_EQ(um::to_text(c.block), c.json) << c.name;
    // The value form has the same members in the same order.
    EXPECT_EQ(um::to_value(c.block).text(), c.json) << c.name;
  }
}

// An empty list at the top level still gives [], unlike the empty content of a tool result, whose
// member is left out.
TEST(ContentBlockJson, AListIsAnArrayWithNoBlankBetweenElements) {
  std::vector<um::ContentBlock> blocks{um::block::Text{"a"}, um::block::Reasoning{}};
  EXPECT_EQ(um::to_text(blocks), R"([{"type":"text","text":"a"},{"type":"reasoning"}])");
  EXPECT_EQ(um::to_text(std::vector<um::ContentBlock>{}), "[]");
}

// Upper case sorts before lower case in byte order, so "Alpha" comes before "a", and "a" comes
// before the longer "alpha" that it begins.
TEST(ContentBlockJson, ExtensionsAreWrittenInByteOrderWhateverTheOrderAdded) {
  json::Map m;
  for (const char* key : {"zeta", "Alpha", "alpha", "a"}) m.insert_or_assign(key, json::Raw::string(key));
  m.insert_or_assign("zeta", json::Raw::parse("5"));  // replaces in place
  um::block::Reasoning r{std::nullopt, std::nullopt, m};
  EXPECT_EQ(um::to_text(r), R"({"type":"reasoning","extensions":{"Alpha":"Alpha","a":"a","alpha":"alpha","zeta":5}})");
}

// Changes the copy at two depths, the text of a nested block and an extension value. If the copy
// shared either one, the original would print "changed" or null.
TEST(ContentBlockCopy, SharesNothingWithTheOriginal) {
  um::ContentBlock original = um::block::ToolResult{"t", {um::block::Text{"a"}}, map_of({{"k", "[1]"}}), false};
  um::ContentBlock copy = original;
  std::get<um::block::Text>(std::get<um::block::ToolResult>(copy.value).content[0].value).text = "changed";
  std::get<um::block::ToolResult>(copy.value).extensions.insert_or_assign("k", json::Raw::null());
  EXPECT_EQ(um::to_text(original),
            R"({"type":"tool_result","toolCallId":"t","content":[{"type":"text","text":"a"}],"extensions":{"k":[1]}})");
}

// A count of zero is written, since only an absent count is left out: {1, 0, 1} keeps
// "outputTokens":0.
TEST(UsageJson, WritesOnlyTheCountsItHas) {
  EXPECT_EQ(um::to_text(um::Usage{}), "{}");
  EXPECT_EQ(um::to_text(um::Usage{std::nullopt, std::nullopt, 7}), R"({"totalTokens":7})");
  EXPECT_EQ(um::to_text(um::Usage{1, 0, 1}), R"({"inputTokens":1,"outputTokens":0,"totalTokens":1})");
}

TEST(FinishReasonJson, ReadsTheSixTextsAndTheSingleKeyObjectForm) {
  for (auto reason : {um::FinishReason::Stop, um::FinishReason::Length, um::FinishReason::ToolCall,
                      um::FinishReason::ContentFilter, um::FinishReason::Error, um::FinishReason::Unknown}) {
    std::string text;
    json::Writer w(text);
    um::write(w, reason);
    EXPECT_EQ(um::read_finish_reason(json::Value::parse(text)), reason) << text;
    // The written text already has its quotes, so it can serve as the object key: "stop" becomes
    // {"stop":null}.
    std::string object = "{" + text + ":null}";
    EXPECT_EQ(um::read_finish_reason(json::Value::parse(object)), reason) << object;
  }
  EXPECT_EQ(um::finish_reason_text(um::FinishReason::ContentFilter), "content_filter");
}

// The rows also fix which check comes first. An object is refused for its number of keys before
// the names are looked at, so two valid keys still fail; a single known key fails when its value
// is not null. Names are matched by exact case, so "STOP" is unknown.
TEST(FinishReasonJson, RefusesEverythingElseWithTheReadersText) {
  const std::string variants = "expected one of `stop`, `length`, `tool_call`, `content_filter`, `error`, `unknown`";
  struct Case {
    const char* json;
    std::string error;
  };
  std::vector<Case> cases = {
      {R"("tool_calls")", "unknown variant `tool_calls`, " + variants},
      {R"("STOP")", "unknown variant `STOP`, " + variants},
      {R"("")", "unknown variant ``, " + variants},
      {R"({"stop":null,"length":null})", "invalid value: map, expected map with a single key"},
      {R"({})", "invalid value: map, expected map with a single key"},
      {R"({"stopped":null})", "unknown variant `stopped`, " + variants},
      {R"({"stop":1})", "invalid type: integer `1`, expected unit variant"},
      {"5", "invalid type: integer `5`, expected enum FinishReason"},
      {"null", "invalid type: null, expected enum FinishReason"},
  };
  for (const auto& c : cases) {
    // Reaching ADD_FAILURE means that the bad value was accepted. An exception of an unrelated
    // type is not caught here and fails the test through the framework.
    try {
      um::read_finish_reason(json::Value::parse(c.json));
      ADD_FAILURE() << c.json << " was read";
    } catch (const common::Error& e) {
      EXPECT_EQ(std::string(e.what()), c.error) << c.json;
    }
  }
}

// An empty message leaves the prefix with its trailing blank, and a blank at the end of a message
// is kept.
TEST(ApiBridgeErrorText, IsThePrefixAndTheMessageUnchanged) {
  EXPECT_STREQ(ApiBridgeError::invalid_request("").what(), "invalid request: ");
  EXPECT_STREQ(ApiBridgeError::unsupported_protocol("gopher").what(), "unsupported protocol: gopher");
  EXPECT_STREQ(ApiBridgeError::invalid_response("missing field `role`").what(),
               "invalid response: missing field `role`");
  EXPECT_STREQ(ApiBridgeError::conversion_failed("x ").what(), "conversion failed: x ");
  auto e = ApiBridgeError::adapter_failed("m");
  EXPECT_STREQ(e.what(), "adapter failed: m");
  EXPECT_EQ(e.kind(), ApiBridgeError::Kind::AdapterFailed);
  // The detail is the message without the prefix that what() puts before it.
  EXPECT_EQ(e.detail(), "m");
}

}  // namespace
