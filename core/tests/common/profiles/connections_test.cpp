#include "common/profiles/connections.hpp"

#include "common/error.hpp"

#include <gtest/gtest.h>

namespace {

namespace connections = common::profiles::connections;
using common::agent_state::ProfileConnectionPreference;
using common::profiles::schema::ProfileDef;
using common::record::from_text;
using common::record::to_compact;

ProfileDef profile_with(std::initializer_list<const char*> enabled) {
  ProfileDef p;
  p.id = "p";
  p.label = "P";
  p.provider = "custom";
  for (const char* kind : enabled) p.api_configs[kind].enabled = true;
  p.api_configs["gemini"];  // present, not enabled
  return p;
}

TEST(Connections, ClientKindsAndRecommendations) {
  EXPECT_EQ(std::vector<std::string_view>(connections::agent_client_api_types("opencode").begin(),
                                          connections::agent_client_api_types("opencode").end()),
            (std::vector<std::string_view>{"openai-responses", "openai-chat", "anthropic"}));
  EXPECT_TRUE(connections::agent_client_api_types("Claude").empty()) << "ids are exact";
  EXPECT_EQ(connections::recommended_client_api_type(profile_with({"openai-chat"}), "pi"), "openai-chat");
  EXPECT_EQ(connections::recommended_client_api_type(profile_with({"gemini"}), "pi"), "anthropic");
  EXPECT_EQ(connections::recommended_client_api_type(profile_with({}), "kiro"), std::nullopt);

  const std::vector<std::string> kinds{"anthropic", "gemini", "openai-chat"};
  EXPECT_EQ(connections::recommended_bridge_target(kinds, "claude", "anthropic"), "gemini");
  EXPECT_EQ(connections::recommended_bridge_target(kinds, "codex", "openai-responses"), "anthropic");
  EXPECT_EQ(connections::recommended_bridge_target(kinds, "gemini", "gemini"), "openai-chat");
  EXPECT_EQ(connections::recommended_bridge_target({}, "claude", "anthropic"), std::nullopt);
  EXPECT_EQ(connections::recommended_bridge_target(kinds, "hm-agent", "anthropic"), std::nullopt);
  EXPECT_EQ(connections::recommended_bridge_target(kinds, "claude", "openai-chat"), std::nullopt);
}

TEST(Connections, SanitizedPreferences) {
  ProfileDef profile = profile_with({"anthropic", "openai-chat"});
  profile.api_configs["odd-kind"].enabled = true;
  struct Case {
    const char* agent;
    const char* input;
    const char* stored;
  };
  const Case cases[] = {
      {"claude", "{}", R"({"selectedApiType":"anthropic"})"},
      {"codex", R"({"selectedApiType":"  "})", R"({"selectedApiType":"openai-responses"})"},
      // An enabled bridge without a target gets the recommended one; headers pruned.
      {"codex",
       R"({"bridge":{" openai-responses ":{"enabled":true,"headers":{" X-A ":"1","":"2"," ":"3"},
          "models":[{"upstreamModel":" m ","fakeModelId":" "},{"fakeModelId":"f"},{"upstreamModel":" "}]}}})",
       R"({"selectedApiType":"openai-responses","bridge":{"openai-responses":{"enabled":true,"targetApiType":"anthropic","models":[{"upstreamModel":"m"}],"headers":{"X-A":"1"}}}})"},
      // A disabled bridge keeps a usable target and no headers; without target
      // or models it is dropped; a blank key is dropped.
      {"pi",
       R"({"selectedApiType":"openai-chat","bridge":{"anthropic":{"targetApiType":" openai-chat ","headers":{"a":"b"}},
          "openai-responses":{"targetApiType":"gemini"},"  ":{"enabled":true}}})",
       R"({"selectedApiType":"openai-chat","bridge":{"anthropic":{"enabled":false,"targetApiType":"openai-chat"}}})"},
      {"pi", R"({"bridge":{"openai-chat":{"targetApiType":"gemini","models":[{"upstreamModel":"x"}]}}})",
       R"({"selectedApiType":"anthropic","bridge":{"openai-chat":{"enabled":false,"models":[{"upstreamModel":"x"}]}}})"},
  };
  for (const Case& c : cases) {
    auto clean = connections::sanitize_profile_connection_preference(profile, c.agent,
                                                                     from_text<ProfileConnectionPreference>(c.input));
    EXPECT_EQ(to_compact(clean), c.stored) << c.input;
  }
}

TEST(Connections, RefusedPreferences) {
  ProfileDef profile = profile_with({"anthropic"});
  profile.api_configs["odd-kind"].enabled = true;
  struct Case {
    const char* agent;
    const char* input;
    const char* error;
  };
  const Case cases[] = {
      {"kiro", "{}", "unsupported connection target: 'kiro'"},
      {"claude", R"({"selectedApiType":"openai"})", "claude does not support api kind 'openai'"},
      {"claude", R"({"bridge":{" gemini ":{}}})", "claude does not support api kind 'gemini'"},
      {"claude", R"({"bridge":{"anthropic":{"enabled":true,"targetApiType":"gemini"}}})",
       "profile 'p' does not expose api kind 'gemini'"},
      {"claude", R"({"bridge":{"anthropic":{"enabled":true,"targetApiType":"odd-kind"}}})",
       "api kind 'odd-kind' cannot be used as a bridge target"},
      {"hm-agent", R"({"bridge":{"anthropic":{"enabled":true}}})",
       "profile 'p' has no API kind that can be used as a bridge target"},
  };
  for (const Case& c : cases) {
    try {
      connections::sanitize_profile_connection_preference(profile, c.agent,
                                                          from_text<ProfileConnectionPreference>(c.input));
      ADD_FAILURE() << c.input;
    } catch (const common::Error& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
}

}  // namespace
