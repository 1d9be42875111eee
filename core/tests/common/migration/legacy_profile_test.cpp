#include "common/migration/legacy_profile.hpp"

#include "common/error.hpp"
#include "common/json_text.hpp"
#include "support/error_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

namespace lp = common::migration::legacy_profile;
namespace schema = common::profiles::schema;
using common::Json;

lp::MigrationProfile read(std::string_view text) {
  return lp::read_migration_profile(common::json_text::parse_json(text));
}

const char* const kCurrentProfile = R"({
  "id": "work",
  "label": "Work",
  "provider": "deepseek",
  "auth_mode": "api_key",
  "credentials": {"api_key": "sk-1"},
  "api_configs": {
    "anthropic": {"enabled": true, "endpoint_id": "anthropic", "model": "deepseek-v4-pro",
                  "models": [{"id": "deepseek-v4-pro", "label": "Pro"}]}
  },
  "use_settings_proxy": true,
  "provider_settings": {"deepseek": {"thinking": true}},
  "connections": {
    "claude": {"selectedApiType": "anthropic",
               "bridge": {"anthropic": {"enabled": true, "targetApiType": "openai-chat",
                                        "models": [{"upstreamModel": "m", "fakeModelId": "f"}],
                                        "headers": {"x-a": "1"}}}}
  }
})";

TEST(LegacyProfile, CurrentFileConvertsToTheSameProfile) {
  lp::MigrationProfile legacy = read(kCurrentProfile);
  EXPECT_TRUE(legacy.api_types.empty());
  EXPECT_TRUE(legacy.overrides.empty());
  schema::ProfileDef converted = std::move(legacy).into_profile();
  EXPECT_EQ(converted, common::record::from_text<schema::ProfileDef>(kCurrentProfile));
}

TEST(LegacyProfile, OlderKeysAndDefaults) {
  lp::MigrationProfile legacy = read(R"({
    "id": "old", "label": "Old", "provider": "kimi", "auth_mode": "oauth_via_cli",
    "api_types": ["openai-chat", "anthropic", "openai-chat"],
    "overrides": {"anthropic": {"endpoint_id": "kimi-coding", "base_url": null, "model": "k2",
                                "capabilities": {"image_input": true}}},
    "connections": {"codex": {"selectedApiType": null,
                              "bridge": {"openai-responses": {"upstreamModel": " m ", "fakeModelId": "f"}}}},
    "unknown": [1, 2]
  })");
  EXPECT_EQ(legacy.api_types, (std::vector<std::string>{"openai-chat", "anthropic", "openai-chat"}));
  EXPECT_EQ(legacy.overrides.at("anthropic"),
            (lp::LegacyApiTypeOverrides{
                .endpoint_id = "kimi-coding",
                .base_url = std::nullopt,
                .model = "k2",
                .reasoning_effort = std::nullopt,
                .capabilities = common::profiles::catalog::ContentCapabilities{.image_input = true}}));
  EXPECT_FALSE(legacy.use_settings_proxy);
  EXPECT_TRUE(legacy.credentials.empty());
  const auto& connection = legacy.connections.at("codex");
  EXPECT_FALSE(connection.selected_api_type);
  const auto& bridge = connection.bridge.at("openai-responses");
  EXPECT_FALSE(bridge.enabled);
  EXPECT_EQ(bridge.upstream_model, " m ");
  EXPECT_EQ(bridge.fake_model_id, "f");
}

TEST(LegacyProfile, ConversionDropsTheSingleModelKeys) {
  lp::MigrationProfile legacy = read(R"({
    "id": "p", "label": "P", "provider": "xai", "auth_mode": "api_key", "api_types": ["openai-chat"],
    "connections": {"codex": {"bridge": {"openai-responses": {"enabled": true, "upstreamModel": "old",
                                                              "models": [{"upstreamModel": "new"}]}}}}
  })");
  schema::ProfileDef converted = std::move(legacy).into_profile();
  EXPECT_EQ(common::json::compact(common::record::write(converted.connections)),
            R"({"codex":{"bridge":{"openai-responses":{"enabled":true,"models":[{"upstreamModel":"new"}]}}}})");
}

TEST(LegacyProfile, ReadingErrors) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {R"({"id": "p", "label": "P", "provider": "xai"})", "missing field `auth_mode`"},
      {R"({"id": "p", "label": "P", "provider": "xai", "auth_mode": "api_key",
           "connections": {"codex": {"bridge": {"anthropic": {"models": null}}}}})",
       "invalid type: null, expected a sequence"},
      {R"({"id": "p", "label": "P", "provider": "xai", "auth_mode": "api_key", "overrides": {"anthropic": 1}})",
       "invalid type: integer `1`, expected struct LegacyApiTypeOverrides"},
      {R"({"id": "p", "label": "P", "provider": "xai", "auth_mode": "api_key", "connections": {"codex": "x"}})",
       "invalid type: string \"x\", expected struct MigrationProfileConnectionPreference"},
      {R"({"id": "p", "label": "P", "provider": "xai", "auth_mode": "api_key",
           "connections": {"codex": {"bridge": {"anthropic": true}}}})",
       "invalid type: boolean `true`, expected struct MigrationProfileBridgePreference"},
      {"5", "invalid type: integer `5`, expected struct MigrationProfile"},
  };
  for (const Case& c : cases) EXPECT_EQ(hm_test::error_of([&] { read(c.text); }), c.error) << c.text;
}

}  // namespace
