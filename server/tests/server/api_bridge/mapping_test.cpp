// Which upstream model a bridged call asks for, what it is taken to handle,
// and the rules on what a caller presents (key, scope).

#include "server/web_server/api_bridge/caller.hpp"
#include "server/web_server/api_bridge/model.hpp"
#include "support/result.hpp"

#include <gtest/gtest.h>

namespace {

namespace api_bridge = server::web_server::api_bridge;
namespace schema = common::profiles::schema;
using common::Json;
using common::agent_state::ProfileBridgeModelPreference;
using common::agent_state::ProfileBridgePreference;

// The caps default to all false, so a route adds no capability unless a test asks for one. The
// upstream name goes to the provider, the fake one is what the client asks for.
ProfileBridgeModelPreference route(std::string upstream, std::string fake,
                                   common::profiles::catalog::ContentCapabilities caps = {}) {
  ProfileBridgeModelPreference m;
  m.upstream_model = std::move(upstream);
  m.fake_model_id = std::move(fake);
  m.capabilities = caps;
  return m;
}

// Z.ai's chat endpoint knows "glm-5.2" with the alias "glm-5.2[1m]".
schema::ProfileDef zai_profile() {
  // "glm-5.2" is not among the models set here: tests that resolve its alias depend on the catalog
  // entry picked by the provider and endpoint. Changing either id breaks them, while "my-model"
  // needs only the custom entry below.
  schema::ProfileDef p;
  p.id = "p1";
  p.provider = "zai";
  schema::ProfileApiConfig chat;
  chat.enabled = true;
  chat.endpoint_id = "global";
  schema::ProfileModelConfig custom;
  custom.id = "my-model";
  custom.custom = true;
  chat.models.push_back(custom);
  p.api_configs["openai-chat"] = chat;
  return p;
}

// The order of the models matters, since the first is the fallback when a request names none or
// matches none. The target API type keeps its default, which the lookup tests below accept for
// "openai-chat".
ProfileBridgePreference preference(std::vector<ProfileBridgeModelPreference> models) {
  ProfileBridgePreference pref;
  pref.enabled = true;
  pref.models = std::move(models);
  return pref;
}

TEST(BridgeModelMapping, ClaudeFamilies) {
  // A bare family word counts, and so does one with more after it; case, outer blanks and a
  // bracket group do not matter. With "claude-" in front, a family at the very end gives nothing.
  const std::pair<const char*, std::optional<std::string_view>> cases[] = {
      {"claude-opus-4-1", "opus"},       {"opus", "opus"},        {"claude-3-5-sonnet-20241022", "sonnet"},
      {"claude-3-haiku", std::nullopt},  // the family word ends the name
      {"CLAUDE-SONNET-4[1m]", "sonnet"}, {"  haiku-4 ", "haiku"}, {"gpt-5", std::nullopt},
  };
  for (const auto& [model, family] : cases) EXPECT_EQ(api_bridge::claude_model_family(model), family) << model;
}

TEST(BridgeModelMapping, RequestedNamesPickRoutes) {
  const auto profile = zai_profile();
  // In both lists the route expected from a family match comes second, so a correct result cannot
  // be mistaken for the first-route fallback.
  const auto claude = preference({route("glm-5.2", "claude-sonnet-4-5"), route("glm-4.7", "claude-opus-4-1")});
  const auto suffixed = preference({route("glm-5.2", "glm-5.2[1m]"), route("glm-4.7", "claude-sonnet-4[1m]")});
  struct Case {
    // Borrowed from the locals above, which must outlive the table.
    const ProfileBridgePreference* pref;
    std::optional<std::string> requested;
    std::string upstream;
    std::string fake;
  };
  // The cases cover one order of choice. For "claude-sonnet-4-5" on the suffixed routes no name is
  // equal, but the request has no bracket group, so the sonnet route matches although its own name
  // ends in "[1m]". With "[200k]" the groups differ and the first route is taken. Names outside
  // the Claude families, such as "gpt-5", never take that fallback.
  const Case cases[] = {
      // No model, or "default" in any case: the first route.
      {&claude, std::nullopt, "glm-5.2", "claude-sonnet-4-5"},
      {&claude, "  ", "glm-5.2", "claude-sonnet-4-5"},
      {&claude, "DeFault", "glm-5.2", "claude-sonnet-4-5"},
      // Same family, no bracket group: the route of that family.
      {&claude, "claude-opus-4-1-20250805", "glm-4.7", "claude-opus-4-1"},
      // A family no route has: the first route.
      {&claude, "claude-haiku-4-5", "glm-5.2", "claude-sonnet-4-5"},
      // The bracket group compared ignoring case, or left off the request.
      {&suffixed, "glm-5.2", "glm-5.2", "glm-5.2[1m]"},
      {&suffixed, "GLM-5.2[1M]", "glm-5.2", "glm-5.2[1m]"},
      {&suffixed, "claude-sonnet-4-5", "glm-4.7", "claude-sonnet-4[1m]"},
      // Another group does not match by family: the family fallback takes the first route.
      {&suffixed, "claude-sonnet-4-5[200k]", "glm-5.2", "glm-5.2[1m]"},
      // No route: a custom model of the profile, a catalog alias, or the name as sent (trimmed).
      {&claude, "my-model", "my-model", "my-model"},
      {&claude, "my-model[1m]", "my-model", "my-model[1m]"},
      {&claude, "glm-5.2[1m]", "glm-5.2", "glm-5.2[1m]"},
      {&claude, " gpt-5 ", "gpt-5", "gpt-5"},
  };
  for (const auto& c : cases) {
    auto mapped = api_bridge::bridge_model_mapping(profile, c.pref, "openai-chat", c.requested);
    // Stops before the result is read, as an empty optional must not be dereferenced.
    ASSERT_TRUE(mapped) << c.requested.value_or("<none>");
    EXPECT_EQ(mapped->upstream_model, c.upstream) << c.requested.value_or("<none>");
    EXPECT_EQ(mapped->fake_model_id, c.fake) << c.requested.value_or("<none>");
  }
  // Without a preference nothing is mapped: the client's model goes as sent.
  EXPECT_FALSE(api_bridge::bridge_model_mapping(profile, nullptr, "openai-chat", "claude-opus-4-1"));
}

// With no first route to stand for it, "default" passes through like any other name, and the
// unknown provider keeps a catalog alias from changing it. When no model is named either, there is
// nothing to map and the result is empty.
TEST(BridgeModelMapping, DefaultWithoutRoutesIsAnOrdinaryName) {
  schema::ProfileDef p;
  p.id = "p1";
  p.provider = "no-such-provider";
  const auto empty = preference({});
  auto mapped = api_bridge::bridge_model_mapping(p, &empty, "anthropic", "default");
  ASSERT_TRUE(mapped);
  EXPECT_EQ(mapped->upstream_model, "default");
  EXPECT_EQ(mapped->fake_model_id, "default");
  EXPECT_FALSE(api_bridge::bridge_model_mapping(p, &empty, "anthropic", std::nullopt));
}

TEST(BridgeModelMapping, PreferenceFollowsScopeEnabledAndTarget) {
  auto profile = zai_profile();
  auto pref = preference({route("glm-5.2", "claude-sonnet-4-5")});
  // The outer key is the client and the inner one the API type it speaks; joined by a hyphen they
  // give the scope, here "claude-anthropic".
  profile.connections["claude"].bridge["anthropic"] = pref;
  auto desktop = pref;
  // A different route from the one under "claude" shows which entry was found.
  // "claude-desktop-anthropic" must reach this one and not be read as client "claude" with the
  // rest as its type.
  desktop.models = {route("glm-4.7", "claude-opus-4-1")};
  profile.connections["claude-desktop"].bridge["anthropic"] = desktop;

  auto found = api_bridge::bridge_route_preference(profile, "claude-anthropic", "anthropic", "openai-chat");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->models.front().fake_model_id, "claude-sonnet-4-5");
  found = api_bridge::bridge_route_preference(profile, "claude-desktop-anthropic", "anthropic", "openai-chat");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->models.front().fake_model_id, "claude-opus-4-1");
  // A scope ending in another API type than the call's finds nothing, and neither does a call
  // without a scope.
  EXPECT_FALSE(api_bridge::bridge_route_preference(profile, "claude-openai-chat", "anthropic", "openai-chat"));
  EXPECT_FALSE(api_bridge::bridge_route_preference(profile, std::nullopt, "anthropic", "openai-chat"));

  profile.connections["claude"].bridge["anthropic"].target_api_type = "gemini";
  EXPECT_FALSE(api_bridge::bridge_route_preference(profile, "claude-anthropic", "anthropic", "openai-chat"));
  // Set back to a matching target and checked, so that the miss after the next change can come
  // only from the enabled flag.
  profile.connections["claude"].bridge["anthropic"].target_api_type = "openai-chat";
  EXPECT_TRUE(api_bridge::bridge_route_preference(profile, "claude-anthropic", "anthropic", "openai-chat"));
  profile.connections["claude"].bridge["anthropic"].enabled = false;
  EXPECT_FALSE(api_bridge::bridge_route_preference(profile, "claude-anthropic", "anthropic", "openai-chat"));
}

TEST(BridgeModelMapping, WireModelReadAndWritten) {
  // The name is returned trimmed. "__hm_model" is read only when the body has no "model" key at
  // all.
  EXPECT_EQ(api_bridge::wire_model(Json{{"model", " m1 "}}), "m1");
  EXPECT_EQ(api_bridge::wire_model(Json{{"__hm_model", "g1"}}), "g1");
  // A present "model" decides, even blank or not a string.
  EXPECT_EQ(api_bridge::wire_model(Json{{"model", "  "}, {"__hm_model", "g1"}}), std::nullopt);
  EXPECT_EQ(api_bridge::wire_model(Json{{"model", 3}, {"__hm_model", "g1"}}), std::nullopt);
  // A body that is not an object has no model; it must not throw.
  EXPECT_EQ(api_bridge::wire_model(Json::array()), std::nullopt);

  // The name is written to whichever of the two keys are present, so they cannot disagree
  // afterwards, and "model" is added only when both are absent. Comparing dumps also needs Json to
  // keep insertion order: sorted keys would put "__hm_model" before "contents".
  Json gemini = {{"contents", Json::array()}, {"__hm_model", "a"}, {"__hm_stream", true}};
  api_bridge::apply_wire_model(gemini, "b");
  EXPECT_EQ(gemini.dump(), R"({"contents":[],"__hm_model":"b","__hm_stream":true})");
  Json both = {{"model", "a"}, {"__hm_model", "a"}};
  api_bridge::apply_wire_model(both, "b");
  EXPECT_EQ(both.dump(), R"({"model":"b","__hm_model":"b"})");
  Json none = {{"messages", Json::array()}};
  api_bridge::apply_wire_model(none, "b");
  EXPECT_EQ(none.dump(), R"({"messages":[],"model":"b"})");
}

TEST(BridgeModelMapping, CapabilitiesOnlyRise) {
  using Caps = common::profiles::catalog::ContentCapabilities;
  auto profile = zai_profile();
  // The catalog model's image and file input, the route's web search.
  const Caps route_web{false, false, true};
  // The flags are image, file and web search, joined by OR: {1,1,0} from the catalog with {0,0,1}
  // from the route gives {1,1,1}. A route can add a flag but not clear one.
  auto caps = api_bridge::resolved_bridge_model_capabilities(profile, "openai-chat", "glm-5v-turbo", &route_web);
  EXPECT_EQ(caps, (Caps{true, true, true}));
  caps = api_bridge::resolved_bridge_model_capabilities(profile, "openai-chat", "glm-5.2", nullptr);
  EXPECT_EQ(caps, Caps{});
  // The profile's own declaration replaces the catalog's; the route still adds.
  profile.api_configs["openai-chat"].capabilities = Caps{false, false, true};
  // Declared {0,0,1} with the route's {1,0,0} gives {1,0,1}. The file flag stays false although
  // the catalog has it for this model, which proves the catalog was not consulted.
  const Caps route_image{true, false, false};
  caps = api_bridge::resolved_bridge_model_capabilities(profile, "openai-chat", "glm-5v-turbo", &route_image);
  EXPECT_EQ(caps, (Caps{true, false, true}));
  // A provider the catalog does not know: the route's alone.
  profile.api_configs["openai-chat"].capabilities.reset();
  // The declaration had to be reset first, or its web search flag would still be added to the
  // route's.
  profile.provider = "nobody";
  caps = api_bridge::resolved_bridge_model_capabilities(profile, "openai-chat", "x", &route_image);
  EXPECT_EQ(caps, route_image);
}

TEST(BridgeModelMapping, WhatChoosesTheAdapter) {
  // Three outcomes: false for "disabled" or "none", compared trimmed and ignoring case; true for
  // any other text tried, the empty string included; and no value when the effort is unset.
  // Callers must keep unset apart from off.
  const auto switched = [](std::optional<std::string> effort) {
    auto profile = zai_profile();
    profile.api_configs["openai-chat"].reasoning_effort = std::move(effort);
    return api_bridge::reasoning_switch(profile);
  };
  EXPECT_EQ(switched("Disabled "), false);
  EXPECT_EQ(switched("none"), false);
  EXPECT_EQ(switched("high"), true);
  EXPECT_EQ(switched(""), true);
  EXPECT_EQ(switched(std::nullopt), std::nullopt);

  schema::ProfileDef kimi;
  kimi.provider = "moonshot";
  // The adapter follows the endpoint of the API type asked for, not the provider alone.
  // "openai-chat" has no config here, so that lookup keeps the provider's own id.
  kimi.api_configs["anthropic"].endpoint_id = "kimi-coding";
  EXPECT_EQ(api_bridge::adapter_provider_id(kimi, "anthropic"), "kimi");
  EXPECT_EQ(api_bridge::adapter_provider_id(kimi, "openai-chat"), "moonshot");
}

TEST(BridgeCallerChecks, ManualScopes) {
  const std::string long_text =
      "manual bridge scope must be 1-128 characters and contain only ASCII letters, digits, '.', '_' or '-'";
  // 128 is the longest length accepted; the first bad case below is one character over. The
  // "\xc3\xa9" case is a UTF-8 letter, refused because its bytes are not ASCII.
  EXPECT_TRUE(api_bridge::validate_manual_scope(std::string(128, 'a')));
  EXPECT_TRUE(api_bridge::validate_manual_scope("Claude-anthropic_1.x"));
  for (std::string bad : {std::string(129, 'a'), std::string("a b"), std::string("a/b"), std::string("caf\xc3\xa9")}) {
    auto checked = api_bridge::validate_manual_scope(bad);
    const auto* failed = hm_test::error_as<server::http::Refusal>(checked);
    ASSERT_TRUE(failed) << bad;
    EXPECT_EQ(failed->status(), server::http::Status::bad_request);
    EXPECT_EQ(failed->message(), long_text) << bad;
  }
  // Empty input has its own message, so it must be told apart before the general length and
  // character rule.
  auto empty = api_bridge::validate_manual_scope("");
  const auto* failed = hm_test::error_as<server::http::Refusal>(empty);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->message(), "manual bridge scope must not be empty");
}

TEST(BridgeCallerChecks, ClientKindOfAScope) {
  // The longer client name is tried before "claude", so the first case gives "anthropic" and not
  // "desktop-anthropic". "claude-desktop" has no hyphen after that longer name and so falls to
  // "claude" with "desktop" left over. The remainder is returned unchecked, even empty; only an
  // unknown client, compared by case, gives no value.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"claude-desktop-anthropic", "anthropic"},
      {"claude-anthropic", "anthropic"},
      {"claude-desktop", "desktop"},
      {"codex-", ""},
      {"Claude-anthropic", std::nullopt},
      {"my-scope", std::nullopt},
      {"pi-openai-chat", "openai-chat"},
  };
  for (const auto& [scope, kind] : cases) EXPECT_EQ(api_bridge::client_api_type_from_scope(scope), kind) << scope;
}

TEST(BridgeCallerChecks, CredentialHeaderNames) {
  // Names are trimmed and compared ignoring case, but as a whole: a longer name that merely starts
  // with a known one does not count.
  EXPECT_TRUE(api_bridge::has_auth_header({{" Authorization ", "x"}}));
  EXPECT_TRUE(api_bridge::has_auth_header({{"X-API-KEY", "x"}}));
  EXPECT_FALSE(api_bridge::has_auth_header({{"x-api-key2", "x"}}));
  EXPECT_FALSE(api_bridge::has_auth_header({}));
}

TEST(BridgeCallerChecks, KeysReadAndCompared) {
  const std::string token(64, 'b');
  server::web_server::AppState state;
  state.bridge_token = std::make_shared<const common::auth::token::AuthToken>(token);
  // Turns the outcome into one string: an empty result from the check means accepted, otherwise
  // the message is taken from the refusal's JSON body.
  const auto check = [&](std::vector<std::pair<std::string, std::string>> headers) -> std::string {
    server::http::Fields fields;
    for (auto& [n, v] : headers) fields.insert(n, v);
    auto refused = api_bridge::validate_local_bridge_client(state, fields);
    return refused ? Json::parse(refused->body())["error"]["message"].get<std::string>() : "accepted";
  };
  const std::string missing = "missing local API bridge client key";
  const std::string invalid = "invalid local API bridge client key";
  EXPECT_EQ(check({{"x-api-key", token}}), "accepted");
  EXPECT_EQ(check({{"x-goog-api-key", token}}), "accepted");
  EXPECT_EQ(check({{"Authorization", "Bearer " + token}}), "accepted");
  EXPECT_EQ(check({{"Authorization", "bearer  " + token + " "}}), "accepted");
  // A blank "x-api-key" does not fall back to "x-goog-api-key", only to Authorization.
  EXPECT_EQ(check({{"x-api-key", " "}, {"x-goog-api-key", token}}), missing);
  EXPECT_EQ(check({{"x-api-key", " "}, {"x-goog-api-key", token}, {"authorization", "Bearer " + token}}), "accepted");
  // "Bearer" and "bearer" are both read, with extra blanks around the key dropped, but this
  // spelling yields no key and so counts as missing, not invalid.
  EXPECT_EQ(check({{"Authorization", "BEARER " + token}}), missing);
  EXPECT_EQ(check({{"Authorization", "Bearer    "}}), missing);
  // A byte outside ASCII makes the header unreadable as a key, so the answer is the one for no
  // key.
  EXPECT_EQ(check({{"x-api-key", token + "\x80"}}), missing);
  EXPECT_EQ(check({}), missing);
  // 63 and 65 characters against a key of 64: neither a part of the key nor the key with more
  // after it may match.
  EXPECT_EQ(check({{"x-api-key", token.substr(1)}}), invalid);
  EXPECT_EQ(check({{"x-api-key", token + "b"}}), invalid);
  EXPECT_EQ(check({{"x-api-key", "anything-non-empty"}}), invalid);
}

}  // namespace
