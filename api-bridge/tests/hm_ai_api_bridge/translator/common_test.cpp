#include "hm_ai_api_bridge/translator/common.hpp"

#include "describe.hpp"

#include <gtest/gtest.h>

namespace {

namespace json = hm_ai_api_bridge::json;
namespace hs = hm_ai_api_bridge::stream;
namespace um = hm_ai_api_bridge::universal::model;
namespace translator_common = hm_ai_api_bridge::translator::common;
namespace events = translator_common::events;
using hm_test_bridge::describe;
using Strings = std::vector<std::string>;

TEST(StreamHelpers, StartEventsAreEmittedOncePerStreamAndKeepTheFirstValues) {
  hs::EncodeState state;
  translator_common::Events out;
  events::ensure_response_start(out, state, "r1", "m");
  events::ensure_response_start(out, state, "r2", "n");
  events::ensure_message_start(out, state, "A", um::Role::Assistant);
  events::ensure_message_start(out, state, "A", um::Role::User);
  events::ensure_message_start(out, state, "", um::Role::User);
  events::ensure_message_start(out, state, "B", um::Role::Tool);
  events::ensure_content_start(out, state, 0, um::block::Text{"x"});
  events::ensure_content_start(out, state, 0, um::block::Text{"y"});
  EXPECT_EQ(describe(out), (Strings{"ResponseStart(r1,m)", "MessageStart(assistant,A)", "MessageStart(user,)",
                                    "MessageStart(tool,B)", R"(ContentStart(0,{"type":"text","text":"x"}))"}));
}

TEST(StreamHelpers, OnlyExactlyTrueCountsAsAFlagAndTheCounterReadsOnlyUnsignedNumbers) {
  hs::EncodeState state;
  state.insert("k", json::Value(false));
  EXPECT_TRUE(events::mark_once(state, "k"));
  EXPECT_FALSE(events::mark_once(state, "k"));
  state.insert("k2", json::Value("true"));
  EXPECT_TRUE(events::mark_once(state, "k2"));

  EXPECT_EQ(events::encode_state_index(state), 0u);
  EXPECT_EQ(state.get("nextIndex")->as_u64(), 1u);
  state.insert("nextIndex", json::Value("7"));
  EXPECT_EQ(events::encode_state_index(state), 0u);
  EXPECT_EQ(state.get("nextIndex")->as_u64(), 1u);
  state.insert("nextIndex", json::Value(uint64_t{7}));
  EXPECT_EQ(events::encode_state_index(state), 7u);
  EXPECT_EQ(state.get("nextIndex")->as_u64(), 8u);
  state.insert("nextIndex", json::Value(int64_t{-3}));
  EXPECT_EQ(events::encode_state_index(state), 0u);
}

TEST(StreamHelpers, AWholeBlockGivesItsStartAtMostOneDeltaAndItsStop) {
  struct Case {
    um::ContentBlock block;
    Strings events;
  };
  std::vector<Case> cases = {
      {um::block::Text{""},
       {R"(ContentStart(2,{"type":"text","text":""}))", R"(ContentStop(2,{"type":"text","text":""}))"}},
      {um::block::ToolCall{"c", "f", json::Raw::null(), {}},
       {R"(ContentStart(2,{"type":"tool_call","id":"c","name":"f","arguments":null}))", "ToolCallDelta(f,c,)",
        R"(ContentStop(2,{"type":"tool_call","id":"c","name":"f","arguments":null}))"}},
      {um::block::Image{std::nullopt, "u", std::nullopt, {}},
       {R"(ContentStart(2,{"type":"image","url":"u"}))", R"(ContentStop(2,{"type":"image","url":"u"}))"}},
      {um::block::Reasoning{std::nullopt, "sig", {}},
       {R"(ContentStart(2,{"type":"reasoning","encrypted":"sig"}))",
        R"(ContentStop(2,{"type":"reasoning","encrypted":"sig"}))"}},
  };
  for (auto& c : cases) {
    translator_common::Events out;
    events::push_block_events(out, 2, c.block);
    EXPECT_EQ(describe(out), c.events);
  }
}

TEST(StreamHelpers, ArgumentsTextAndRoles) {
  struct Case {
    std::optional<std::string_view> text;
    const char* value;
  };
  for (const auto& c : std::vector<Case>{{std::nullopt, "null"},
                                         {"  ", "null"},
                                         {" [1, 2] ", "[1,2]"},
                                         {R"({"a":1} word)", "null"},
                                         {"not json", "null"},
                                         {R"("s")", R"("s")"}})
    EXPECT_EQ(translator_common::parse_arguments(c.text).text, c.value) << (c.text ? *c.text : "absent");
  EXPECT_EQ(translator_common::stringify_arguments(json::Raw::parse(R"("abc")")), "abc");
  EXPECT_EQ(translator_common::stringify_arguments(json::Raw::parse(R"({ "a" : [1, 2] })")), R"({"a":[1,2]})");
  EXPECT_EQ(translator_common::stringify_arguments(json::Raw::null()), "");
  EXPECT_EQ(translator_common::role_from_wire("tool"), um::Role::Tool);
  EXPECT_EQ(translator_common::role_from_wire("Tool"), std::nullopt);
  EXPECT_EQ(translator_common::role_from_wire("model"), std::nullopt);
}

}  // namespace
