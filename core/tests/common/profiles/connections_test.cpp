/*
 * Checks how an agent is connected to a profile: which API kinds it may use, how a stored
 * preference is cleaned or refused, and which route results. A route is either direct, where the
 * profile serves the agent's own kind, or goes through a bridge to another kind the profile has
 * enabled. Most tests build profile "p" in memory with profile_with, wrap a preference for it with
 * merged, and hand both to the resolver. Bridged routes also carry models, whose selection and
 * listing entries are tested separately. The last test takes the same path from profile files and
 * settings in a temporary home.
 */
#include "common/profiles/connections.hpp"

#include "common/config.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

namespace {

namespace connections = common::profiles::connections;
using common::agent_state::ProfileConnectionPreference;
using common::profiles::schema::ProfileDef;
using common::record::from_text;
using common::record::to_compact;

// The id "p" has to match the id given to merged, or the stored preference does not apply.
// Indexing api_configs creates a missing entry and leaves an existing one alone, so "gemini" stays
// enabled when the caller listed it.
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
  // begin() and end() come from two separate calls, so the function must return a view of storage
  // that both calls share. Containers returned by value would give iterators into two different
  // objects.
  EXPECT_EQ(std::vector<std::string_view>(connections::agent_client_api_types("opencode").begin(),
                                          connections::agent_client_api_types("opencode").end()),
            (std::vector<std::string_view>{"openai-responses", "openai-chat", "anthropic"}));
  EXPECT_TRUE(connections::agent_client_api_types("Claude").empty()) << "ids are exact";
  EXPECT_EQ(std::vector<std::string_view>(connections::agent_client_api_types("qwen-code").begin(),
                                          connections::agent_client_api_types("qwen-code").end()),
            (std::vector<std::string_view>{"openai-chat"}));
  EXPECT_EQ(connections::recommended_client_api_type(profile_with({"openai-chat"}), "pi"), "openai-chat");
  // A recommendation does not promise that the profile can serve the kind: "anthropic" is named
  // here although only "gemini" is enabled.
  EXPECT_EQ(connections::recommended_client_api_type(profile_with({"gemini"}), "pi"), "anthropic");
  EXPECT_EQ(connections::recommended_client_api_type(profile_with({}), "kiro"), std::nullopt);

  // The agent's own kind is passed over, so claude gets "gemini" although "anthropic" is listed
  // first.
  const std::vector<std::string> kinds{"anthropic", "gemini", "openai-chat"};
  EXPECT_EQ(connections::recommended_bridge_target(kinds, "claude", "anthropic"), "gemini");
  EXPECT_EQ(connections::recommended_bridge_target(kinds, "codex", "openai-responses"), "anthropic");
  // The choice is not simply the first other kind in the list: "anthropic" comes earlier, yet
  // "openai-chat" is picked.
  EXPECT_EQ(connections::recommended_bridge_target(kinds, "gemini", "gemini"), "openai-chat");
  EXPECT_EQ(connections::recommended_bridge_target(kinds, "qwen-code", "openai-chat"), "anthropic");
  EXPECT_EQ(connections::recommended_bridge_target({}, "claude", "anthropic"), std::nullopt);
  // The built-in agent gets no recommendation even though other kinds are available. The claude
  // line below gets none because claude does not speak "openai-chat".
  EXPECT_EQ(connections::recommended_bridge_target(kinds, "hm-agent", "anthropic"), std::nullopt);
  EXPECT_EQ(connections::recommended_bridge_target(kinds, "claude", "openai-chat"), std::nullopt);
}

TEST(Connections, SanitizedPreferences) {
  ProfileDef profile = profile_with({"anthropic", "openai-chat"});
  // An enabled kind that cannot serve as a bridge target. The recommendation in the cases below
  // must pass it over.
  profile.api_configs["odd-kind"].enabled = true;
  struct Case {
    const char* agent;
    const char* input;
    // Compared as compact JSON, so the order of the fields and the absence of empty ones count as
    // well.
    const char* stored;
  };
  // A blank selection counts as none and is replaced by the recommended kind, which for codex is
  // "openai-responses" although the profile does not enable it. In the long codex case just one
  // model and one header survive: " m " is trimmed and loses its blank exposed name, the models
  // without an upstream name go, and so do the headers with blank names. In the last case the
  // target "gemini" is not enabled and is dropped, but the model keeps the entry alive.
  const Case cases[] = {
      {"claude", "{}", R"({"selectedApiType":"anthropic"})"},
      {"codex", R"({"selectedApiType":"  "})", R"({"selectedApiType":"openai-responses"})"},
      {"pi", R"({"selectedApiType":" openai-chat "})", R"({"selectedApiType":"openai-chat"})"},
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
  // Enabled on purpose: the refusal of "odd-kind" below then comes from its being no bridge
  // target, not from the profile lacking it.
  profile.api_configs["odd-kind"].enabled = true;
  struct Case {
    const char* agent;
    const char* input;
    const char* error;
  };
  // The agent is checked even for an empty preference. A bridge key must be a kind the agent
  // speaks even if the bridge is disabled, and it is trimmed before it appears in the message. An
  // unusable target is an error on an enabled bridge, whereas a disabled bridge just loses it.
  const Case cases[] = {
      {"kiro", "{}", "unsupported connection target: 'kiro'"},
      {"claude", R"({"selectedApiType":"openai"})", "claude does not support api kind 'openai'"},
      {"claude", R"({"selectedApiType":"gemini"})", "claude does not support api kind 'gemini'"},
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
      // Reached when nothing was thrown; without it an accepted preference would pass unnoticed.
      ADD_FAILURE() << c.input;
    } catch (const common::Error& e) {
      // The std::string makes this a comparison of text; two const char pointers would be compared
      // by address.
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
}

// ---- routes ----

using connections::MergedConnections;
using connections::ProfileAgentRoute;
using connections::ProfileBridgeModelRoute;

// Builds the nested map the resolver reads, from profile id to agent id to preference, with a
// single entry.
MergedConnections merged(const char* profile_id, const char* agent, const char* preference) {
  MergedConnections out;
  out[profile_id][agent] = from_text<ProfileConnectionPreference>(preference);
  return out;
}

TEST(Routes, ProfileWithOnlyAnthropicAndNoPreferences) {
  ProfileDef profile = profile_with({"anthropic"});
  std::vector<std::string> ids;
  for (const auto& target : connections::launch_targets_for_profile_with_connections(profile, {})) {
    ids.push_back(target.id);
    EXPECT_EQ(target.api_type, "anthropic");
    EXPECT_EQ(target.bridge_target_api_type, std::nullopt);
  }
  // Agents without a route are left out of the list. Codex is missing because it speaks
  // "openai-responses", which this profile neither enables nor bridges.
  EXPECT_EQ(ids, (std::vector<std::string>{"claude", "claude-desktop", "hm-agent", "pi", "opencode"}));
  // With the bridge, codex appears at index 2, between "claude-desktop" and "hm-agent", so targets
  // keep a fixed agent order whatever kind of route they have.
  EXPECT_EQ(common::json::compact(connections::write_record(connections::launch_targets_for_profile_with_connections(
                profile, merged("p", "codex", R"({"bridge":{"openai-responses":{"enabled":true}}})"))[2])),
            R"({"id":"codex","label":"Codex","api_type":"openai-responses","bridge_target_api_type":"anthropic"})");
}

TEST(Routes, PreferencesChooseBetweenDirectAndBridge) {
  struct Case {
    std::string note;
    std::initializer_list<const char*> enabled;
    const char* agent;
    const char* preference;  // nullptr: none stored
    // The kind the agent itself speaks on this route. Empty means that there is no route.
    std::optional<std::string> api_type;
    // The profile's kind behind the bridge. Empty together with a set api_type means a direct
    // connection.
    std::optional<std::string> target;
  };
  // Resolving is more lenient than sanitizing: a stored target or selection that no longer fits is
  // passed over here, where the sanitizer would throw. An enabled bridge for which no target can
  // be recommended is different. It leaves hm-agent without a route, although the profile enables
  // "anthropic" directly.
  const Case cases[] = {
      {"a bridge without target takes the recommended one",
       {"anthropic"},
       "codex",
       R"({"bridge":{"openai-responses":{"enabled":true}}})",
       "openai-responses",
       "anthropic"},
      {"an enabled bridge wins over a direct connection",
       {"anthropic", "openai-chat"},
       "claude",
       R"({"bridge":{"anthropic":{"enabled":true,"targetApiType":"openai-chat"}}})",
       "anthropic",
       "openai-chat"},
      {"a stored target no longer enabled falls back to direct",
       {"anthropic"},
       "claude",
       R"({"bridge":{"anthropic":{"enabled":true,"targetApiType":"openai-chat"}}})",
       "anthropic",
       std::nullopt},
      {"... and to nothing when the kind is not enabled either",
       {"openai-chat"},
       "codex",
       R"({"bridge":{"openai-responses":{"enabled":true,"targetApiType":"gemini"}}})",
       std::nullopt,
       std::nullopt},
      {"no recommendation for the built-in agent: no route at all",
       {"anthropic"},
       "hm-agent",
       R"({"bridge":{"anthropic":{"enabled":true}}})",
       std::nullopt,
       std::nullopt},
      {"a selected kind the agent does not speak is ignored",
       {"anthropic", "openai-chat"},
       "claude",
       R"({"selectedApiType":"openai-chat"})",
       "anthropic",
       std::nullopt},
      {"a selected kind reachable only through the bridge",
       {"openai-chat"},
       "pi",
       R"({"selectedApiType":"openai-responses","bridge":{"openai-responses":{"enabled":true}}})",
       "openai-responses",
       "openai-chat"},
      {"a selected kind that nothing serves gives way to the recommended one",
       {"openai-chat"},
       "pi",
       R"({"selectedApiType":"anthropic"})",
       "openai-chat",
       std::nullopt},
      {"a disabled bridge entry is not used",
       {"anthropic"},
       "codex",
       R"({"bridge":{"openai-responses":{"targetApiType":"anthropic"}}})",
       std::nullopt,
       std::nullopt},
      {"an unknown agent has no route", {"anthropic"}, "kiro", nullptr, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    ProfileDef profile = profile_with(c.enabled);
    // Without a preference the map is empty, not a map holding an empty preference.
    const MergedConnections stored = c.preference ? merged("p", c.agent, c.preference) : MergedConnections{};
    auto route = connections::resolve_profile_agent_route_with_connections(profile, c.agent, stored);
    EXPECT_EQ(route ? std::optional(route->api_type) : std::nullopt, c.api_type) << c.note;
    EXPECT_EQ(route ? route->bridge_target_api_type : std::nullopt, c.target) << c.note;
    // A preference stored for another profile changes nothing.
    if (c.preference && !c.target) {
      // Both sides are whole optional routes, so their bridge models are compared too.
      EXPECT_EQ(connections::resolve_profile_agent_route_with_connections(profile, c.agent,
                                                                          merged("other", c.agent, c.preference)),
                connections::resolve_profile_agent_route_with_connections(profile, c.agent, {}))
          << c.note;
    }
  }
}

// The name sent to the provider comes first, then the one shown to the client. Capabilities left
// out are all false.
ProfileBridgeModelRoute model(std::string upstream, std::string exposed,
                              common::profiles::catalog::ContentCapabilities caps = {}) {
  return {std::move(upstream), std::move(exposed), caps};
}

TEST(Routes, BridgeModelsFromPreferencesConfigurationOrCatalog) {
  using common::agent_state::ProfileBridgePreference;
  struct Case {
    std::string note;
    // May be empty, and calling an empty std::function throws, so the loop tests it first.
    std::function<void(ProfileDef&)> configure;
    const char* bridge;  // a ProfileBridgePreference, or nullptr
    std::vector<ProfileBridgeModelRoute> routes;
  };
  // In the first case "a" and "b" are both exposed as "x". The first one's upstream name is kept
  // and the flags are joined, giving image input from "a" and web search from "b". "c" has no
  // exposed name and uses its own, entries without an upstream name are skipped, and the
  // configured "not-listed" is ignored because the preference names models.
  const Case cases[] = {
      {"the preference's models alone; exposed ids kept once with the flags of both",
       [](ProfileDef& p) { p.api_configs["anthropic"].model = "not-listed"; },
       R"({"enabled":true,"models":[{"upstreamModel":" a ","fakeModelId":"x","capabilities":{"image_input":true}},
          {"upstreamModel":"b","fakeModelId":" x ","capabilities":{"web_search":true}},{"upstreamModel":"  "},
          {"fakeModelId":"y"},{"upstreamModel":"c"}]})",
       {model("a", "x", {.image_input = true, .web_search = true}), model("c", "c")}},
      {"a suffixed name finds the configured base model",
       [](ProfileDef& p) { p.api_configs["anthropic"].models = {{.id = "model-x"}}; },
       R"({"enabled":true,"models":[{"upstreamModel":"model-x [1m]"}]})",
       {model("model-x", "model-x [1m]")}},
      {"... and stays as it is when nothing knows it",
       {},
       R"({"enabled":true,"models":[{"upstreamModel":"model-x [1m]"}]})",
       {model("model-x [1m]", "model-x [1m]")}},
      {"the configured default first, then the enabled entries",
       [](ProfileDef& p) {
         auto& c = p.api_configs["anthropic"];
         // Trimmed to "m1", which matches the first entry below. The model is therefore listed
         // once and takes its file input flag from that entry.
         c.model = " m1 ";
         c.models = {{.id = "m1", .capabilities = {.file_input = true}}, {.id = "off", .enabled = false}, {.id = "m2"}};
       },
       nullptr,
       {model("m1", "m1", {.file_input = true}), model("m2", "m2")}},
      {"without configured models, the catalog's, canonical names first",
       [](ProfileDef& p) {
         p.provider = "zai";
         // The suffixed default leads the list under its own exposed name with "glm-5.2" as
         // upstream. The plain "glm-5.2" still follows, because duplicates are judged by the
         // exposed name.
         p.api_configs["anthropic"].model = "glm-5.2[1m]";
       },
       R"({"enabled":true})",
       {model("glm-5.2", "glm-5.2[1m]"), model("glm-5.2", "glm-5.2"), model("glm-5-turbo", "glm-5-turbo"),
        model("glm-4.7", "glm-4.7"), model("glm-4.5-air", "glm-4.5-air")}},
  };
  for (const auto& c : cases) {
    ProfileDef profile = profile_with({"anthropic"});
    if (c.configure) c.configure(profile);
    std::optional<ProfileBridgePreference> bridge;
    if (c.bridge) bridge = from_text<ProfileBridgePreference>(c.bridge);
    // A null pointer stands for no stored bridge preference, in which case the models come from
    // the profile's configuration.
    EXPECT_EQ(connections::bridge_model_routes(profile, bridge ? &*bridge : nullptr, "anthropic"), c.routes) << c.note;
  }
}

TEST(Routes, ClaudeUsableModelIds) {
  // Case is ignored, a family name may stand alone or be followed by a hyphen, and a "[1m]" suffix
  // does no harm.
  for (const char* id : {"Sonnet", "haiku-3", "x-claude-y", "claude-opus [1m]", "opus", "Anthropic/model"})
    EXPECT_TRUE(connections::is_claude_usable_model_id(id)) << id;
  // Near misses of the names above: "sonnet4" has no separator after the family name, and "[1m]"
  // leaves nothing once the suffix is taken off. Containing "claude" is not enough, as
  // "gpt-claude" and "claude-glm" show.
  for (const char* id : {"sonnet4", "gpt-claude", "", "  ", "claude-glm", "mythical", "[1m]"})
    EXPECT_FALSE(connections::is_claude_usable_model_id(id)) << id;
}

TEST(Routes, ListingEntryOfOneBridgeModel) {
  ProfileDef profile = profile_with({"anthropic"});
  const auto route = model("up", "shown");
  // The client sees just the exposed name; the upstream name "up" appears nowhere in the entry. An
  // unknown window is null under each spelling, and owned_by is the profile's provider.
  EXPECT_EQ(
      common::json::compact(connections::bridge_model_listing_entry(profile, route, {}, false)),
      R"({"id":"shown","model":"shown","type":"model","object":"model","display_name":"shown",)"
      R"("displayName":"shown","owned_by":"custom","created":0,"created_at":null,"context_window":null,)"
      R"("contextWindow":null,"max_context_window":null,"maxContextWindow":null,"input_modalities":["text"],)"
      R"("inputModalities":["text"],"capabilities":{"image_input":false,"file_input":false,"web_search":false}})");
  // The capabilities passed here lack image input, so the true in the result comes from the last
  // argument. This listing does name "file" as a modality, which the JSON catalog for Codex must
  // not do.
  const auto rich =
      connections::bridge_model_listing_entry(profile, route, {128000, {.file_input = true, .web_search = true}}, true);
  EXPECT_EQ(rich["maxContextWindow"], 128000);
  EXPECT_EQ(rich["inputModalities"], common::Json::array({"text", "image", "file"}));
  EXPECT_EQ(rich["capabilities"], (common::Json{{"image_input", true}, {"file_input", true}, {"web_search", true}}));
}

class StoredRoutes : public hm_test::TempHomeTest {};

// Stored profiles' connections steer the route, and the service-side image
// input gives every bridged model image input.
TEST_F(StoredRoutes, FromTheProfileFilesAndSettings) {
  std::filesystem::create_directories(common::profiles::schema::profiles_dir());
  // No profile "v" is stored in this test, so the setting by itself has to be enough for the flag.
  hm_test::write_file(
      common::config::settings_path(),
      R"({"service_side":{"image_input":{"enabled":true,"profile_id":"v","api_type":"anthropic","model":"m"}}})");
  ProfileDef profile = profile_with({"anthropic"});
  // The profile names no models and neither does its bridge, so the route's models have to come
  // from the catalog of this provider.
  profile.provider = "deepseek";
  profile.connections["codex"] =
      from_text<ProfileConnectionPreference>(R"({"bridge":{"openai-responses":{"enabled":true}}})");
  hm_test::write_file(common::profiles::schema::profile_path("p"),
                      common::profiles::schema::serialize_profile(profile));
  // Copied after the codex connection was set, which is why the connections have to be cleared.
  // Apart from its id, "q" then differs from "p" just by lacking the bridge.
  ProfileDef other = profile;
  other.id = "q";
  other.connections.clear();
  hm_test::write_file(common::profiles::schema::profile_path("q"), common::profiles::schema::serialize_profile(other));

  const auto stored = connections::merged_profile_connections();
  // A profile without connections gets no entry, so the second stored profile does not count.
  EXPECT_EQ(stored.size(), 1u);
  EXPECT_TRUE(stored.contains("p"));
  EXPECT_TRUE(connections::profile_can_launch_agent(profile, "codex"));
  // With "anthropic" alone and no bridge there is nothing that codex can speak to.
  EXPECT_FALSE(connections::profile_can_launch_agent(other, "codex"));

  const auto route = connections::resolve_profile_agent_route(profile, "codex");
  ASSERT_TRUE(route);
  EXPECT_EQ(route->bridge_target_api_type, "anthropic");
  // The loop below would pass without checking anything if the list were empty.
  ASSERT_FALSE(route->bridge_model_routes.empty());
  for (const auto& m : route->bridge_model_routes) EXPECT_TRUE(m.capabilities.image_input) << m.fake_model_id;
}

}  // namespace
