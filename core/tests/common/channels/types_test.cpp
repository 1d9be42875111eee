#include "common/channels/types.hpp"
#include "common/channels/transport_websocket.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace common::channels::types {
namespace {

using common::Json;

struct GoldenCase {
  const char* name;
  std::function<Json()> make;
  const char* expected;
};

const GoldenCase kGolden[] = {
    {"user_message_chunk_echo",
     [] {
       auto outputs = common::channels::transport_websocket::user_message_outputs(
           RouteKey::make("web", "c1"), "sess-2", "m-1", {Json::parse(R"({"type":"text","text":"hi"})")});
       return std::get<output::RawAcp>(outputs.at(0)).payload;
     },
     R"({"sessionId":"sess-2","update":{"sessionUpdate":"user_message_chunk","messageId":"m-1",)"
     R"("content":{"type":"text","text":"hi"}}})"},
};

class GoldenJson : public testing::TestWithParam<GoldenCase> {};

TEST_P(GoldenJson, WritesKeysInWireOrderWithOmissions) {
  EXPECT_EQ(common::json::compact(GetParam().make()), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Records, GoldenJson, testing::ValuesIn(kGolden),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ChannelOutputCopy, SharesNothingWithItsSource) {
  ChannelOutput original =
      output::PermissionRequest{RouteKey::make("web", "c"), "r1", std::nullopt, Json::parse(R"({"options":[1]})")};
  ChannelOutput copy = original;
  std::get<output::PermissionRequest>(copy).request["options"].push_back(2);
  EXPECT_EQ(std::get<output::PermissionRequest>(original).request.dump(), R"({"options":[1]})");
  EXPECT_EQ(route_of(copy).chat_id, "c");
}

TEST(CallbackPrompt, TypedTextWinsThenDataThenEmpty) {
  struct Case {
    std::string text;
    std::optional<std::string> data;
    std::string expected;
  };
  const Case cases[] = {{"", "approve", "approve"}, {"", std::nullopt, ""}, {"typed", "approve", "typed"}};
  for (const auto& c : cases) {
    input::Callback callback{ChannelEnvelope{RouteKey::make("tg", "1"), "m", c.text, "u", {}, std::nullopt}, c.data};
    EXPECT_EQ(callback_prompt_text(callback), c.expected) << c.text;
  }
}

}  // namespace

}  // namespace common::channels::types
