/*
 * Tests how a provider id selects an adapter and which hooks that adapter acts on. Selection is
 * observed through the index of the adapter's variant, settings through the fields of the selected
 * alternative. Request and response hooks are checked by comparing the body's text before and
 * after, event hooks by comparing descriptions of the events. The last test interleaves two
 * adapters of one id to show that stream state belongs to the adapter object.
 */
#include "hm_ai_api_bridge/providers.hpp"

#include "../translator/describe.hpp"

#include <gtest/gtest.h>

namespace {

namespace pr = hm_ai_api_bridge::providers;
namespace um = hm_ai_api_bridge::universal::model;
namespace hs = hm_ai_api_bridge::stream;
namespace ev = hs::event;
using hm_ai_api_bridge::json::Value;
using hm_test_bridge::describe;

// The index is the alternative's position in the variant, so reordering the alternatives changes
// the numbers expected below.
size_t variant_of(std::string_view id, const pr::ProviderBridgeAdapterConfig& config = {}) {
  return pr::ProviderBridgeAdapter::for_provider(id, config).variant().index();
}

TEST(ProviderDispatch, IdsMatchExactly) {
  const size_t none = variant_of("");
  struct Case {
    const char* id;
    size_t variant;
  };
  // The two ids with variant 5 are aliases of one adapter. Different case, a leading blank or a
  // suffix is enough to miss, and such ids get the same variant as an unknown one, with no attempt
  // at the nearest name.
  const Case cases[] = {
      {"deepseek", 1},
      {"kimi", 2},
      {"mimo", 3},
      {"minimax", 4},
      {"qwen", 5},
      {"dashscope", 5},
      {"xai", 6},
      {"zai", 7},
      {"DeepSeek", none},
      {" deepseek", none},
      {"deepseek-chat", none},
      {"moonshot", none},
      {"kimi-coding", none},
      {"", none},
  };
  EXPECT_EQ(none, 0u);
  for (const auto& c : cases) EXPECT_EQ(variant_of(c.id), c.variant) << c.id;
}

TEST(ProviderDispatch, SettingsReachTheirAdapters) {
  pr::ProviderBridgeAdapterConfig config;
  config.deepseek = {true, true};
  auto deepseek = pr::ProviderBridgeAdapter::for_provider("deepseek", config);
  // The reference points into the named adapter, which therefore has to outlive it. The checks
  // further down read a bool from a temporary adapter within one expression instead.
  const auto& d = std::get<pr::deepseek::DeepSeekBridgeAdapter>(deepseek.variant());
  EXPECT_TRUE(d.thinking && d.replay_reasoning_content);
  EXPECT_FALSE(
      std::get<pr::deepseek::DeepSeekBridgeAdapter>(pr::ProviderBridgeAdapter::for_provider("deepseek", {}).variant())
          .thinking);

  // An absent switch is on; only an explicit off turns DashScope and Z.ai off.
  for (std::optional<bool> thinking : {std::optional<bool>(), std::optional<bool>(true), std::optional<bool>(false)}) {
    pr::ProviderBridgeAdapterConfig c;
    c.thinking = thinking;
    // Gives true for absent and for true, and false only for an explicit false, the rule both
    // adapters are held to.
    bool want = thinking.value_or(true);
    EXPECT_EQ(
        std::get<pr::dashscope::DashScopeBridgeAdapter>(pr::ProviderBridgeAdapter::for_provider("qwen", c).variant())
            .thinking,
        want);
    EXPECT_EQ(std::get<pr::zai::ZaiBridgeAdapter>(pr::ProviderBridgeAdapter::for_provider("zai", c).variant()).thinking,
              want);
  }
}

TEST(ProviderDispatch, HooksOfOtherAdaptersChangeNothing) {
  // The three bodies are written compactly, so a body that no hook touched prints back as the
  // identical text and plain string comparison is enough.
  const std::string responses = R"({"model":"m","external_web_access":true,"input":[{"type":"reasoning"}]})";
  const std::string anthropic = R"({"model":"kimi-code","tool_choice":{"type":"any"},"thinking":{"type":"enabled"}})";
  const std::string answer = R"({"choices":[{"message":{"tool_calls":null}}]})";
  for (const char* id : {"", "deepseek", "kimi", "mimo", "minimax", "qwen", "xai", "zai"}) {
    auto adapter = pr::ProviderBridgeAdapter::for_provider(id, {});
    Value body = Value::parse(responses);
    adapter.prepare_responses_request(body);
    // Comparing two bools checks both directions: the test fails if another adapter changes the
    // body, and also if xai leaves it as it was.
    EXPECT_EQ(body.text() == responses, std::string_view(id) != "xai") << id;

    body = Value::parse(anthropic);
    adapter.prepare_anthropic_request(um::WireFormat::OpenAiChat, body);
    bool anthropic_hook = std::string_view(id) == "kimi" || std::string_view(id) == "deepseek";
    EXPECT_EQ(body.text() == anthropic, !anthropic_hook) << id;

    body = Value::parse(answer);
    adapter.normalize_chat_response(body);
    EXPECT_EQ(body.text() == answer, std::string_view(id) != "mimo") << id;
    // The flag has to agree with the hook: it is true just for the adapter that changes the
    // response above.
    EXPECT_EQ(adapter.normalizes_chat_responses(), std::string_view(id) == "mimo") << id;
  }
}

// Built afresh for each use because the hooks edit the list in place. The think tags sit inside
// ordinary text, which gives an adapter that splits out reasoning something to act on.
std::vector<hs::UniversalEvent> text_answer() {
  std::vector<hs::UniversalEvent> events;
  events.emplace_back(ev::ResponseStart{{}, "r", "m"});
  events.emplace_back(ev::ContentStart{0, um::block::Text{}});
  events.emplace_back(ev::TextDelta{0, "<think>x</think>y"});
  events.emplace_back(ev::ContentStop{0, std::nullopt});
  events.emplace_back(ev::MessageStop{um::FinishReason::Stop, {}, std::nullopt});
  return events;
}

TEST(ProviderDispatch, OnlyKimiAndMiniMaxTransformEvents) {
  const auto plain = describe(text_answer());
  for (const char* id : {"", "deepseek", "mimo", "qwen", "xai", "zai"}) {
    auto adapter = pr::ProviderBridgeAdapter::for_provider(id, {});
    auto events = text_answer();
    adapter.transform_upstream_events(events);
    // The end hook is run as well, since an adapter could leave the events alone and still append
    // some when the stream closes.
    adapter.end_upstream_stream(events);
    EXPECT_EQ(describe(events), plain) << id;
  }
  auto minimax = pr::ProviderBridgeAdapter::for_provider("minimax", {});
  auto events = text_answer();
  minimax.transform_upstream_events(events);
  EXPECT_NE(describe(events), plain);
}

// Two exchanges of one profile hold their stream state apart.
TEST(ProviderDispatch, ExchangesDoNotShareStreamState) {
  for (const char* id : {"kimi", "minimax"}) {
    auto first = pr::ProviderBridgeAdapter::for_provider(id, {});
    auto second = pr::ProviderBridgeAdapter::for_provider(id, {});
    std::vector<hs::UniversalEvent> a;
    a.emplace_back(ev::ContentStart{0, um::block::Text{}});
    // The text stops in the middle of a tag, so the adapter cannot yet tell whether a tag follows
    // and has to keep something back.
    a.emplace_back(ev::TextDelta{0, "first <thi"});
    first.transform_upstream_events(a);
    std::vector<hs::UniversalEvent> b;
    b.emplace_back(ev::MessageStop{um::FinishReason::Stop, {}, std::nullopt});
    second.transform_upstream_events(b);
    // If the state were shared, the text kept back by the first adapter would come out here ahead
    // of the stop.
    EXPECT_EQ(describe(b), std::vector<std::string>{"MessageStop(stop,-)"}) << id;
    std::vector<hs::UniversalEvent> end;
    // Runs after the second adapter has seen its stop, so it also shows that this stop did not
    // clear what the first one was holding.
    first.end_upstream_stream(end);
    EXPECT_FALSE(end.empty()) << id;
  }
}

}  // namespace
