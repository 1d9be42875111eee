// Launches through the local model-API bridge, with the TOML quoting and
// file-name slugs the renderers share.
#include "common/profiles/bridge_launch.hpp"
#include "common/profiles/bridge_url.hpp"

#include "common/auth/token.hpp"
#include "common/crypto.hpp"
#include "common/json.hpp"
#include "fixture_profiles.hpp"
#include "support/error_text.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>
#include <toml++/toml.h>

namespace {

namespace fs = std::filesystem;
namespace bl = common::profiles::bridge_launch;
namespace catalog = common::profiles::catalog;
using common::Json;
using common::auth::token::AuthToken;
using common::profiles::connections::ProfileBridgeModelRoute;
using common::profiles::render::EnvList;
using common::profiles::schema::AuthMode;
using common::profiles::schema::ProfileDef;
using hm_test::error_of;

// A TOML literal string, in single quotes, has no escapes, so it cannot hold a single quote, a
// line break or a control character other than a tab. Text with one of these goes into double
// quotes with escapes; the rest stays as it is, backslashes and double quotes included.
TEST(TomlString, LiteralWhenItCanHoldTheTextElseEscaped) {
  struct Case {
    std::string text;
    std::string quoted;
  };
  // The tab shows the two forms apart: in "tab\there" it stays raw inside single quotes, while in
  // the last case the apostrophe forces double quotes and the same tab is written as a backslash
  // and a "t". DEL (0x7f) counts as a control character just as 0x01 does.
  const Case cases[] = {
      {"", "''"},
      {"plain path/x", "'plain path/x'"},
      {"back\\slash \"q\"", "'back\\slash \"q\"'"},
      {"tab\there", "'tab\there'"},
      {"caf\u00e9", "'caf\u00e9'"},
      {"it's", "\"it's\""},
      {"line\nbreak", "\"line\\nbreak\""},
      {"ctl\x01", "\"ctl\\u0001\""},
      {"del\x7f", "\"del\\u007f\""},
      {"it's \"\\\t\r", "\"it's \\\"\\\\\\t\\r\""},
  };
  for (const auto& c : cases) {
    const std::string quoted = bl::toml_string(c.text);
    EXPECT_EQ(quoted, c.quoted);
    // Each is one TOML value that reads back as the text.
    toml::table doc = toml::parse("v = " + quoted);
    // The lookup gives an empty optional when "v" is not a string, so text that parsed as another
    // TOML type would fail here too.
    EXPECT_EQ(doc["v"].value<std::string>(), c.text) << quoted;
  }
}

// The slug keeps ASCII letters, digits, "-" and "_", and puts one "_" for any other character,
// however many bytes it takes. Different texts can therefore share a slug: "a.b" and "a/b" both
// give "a_b".
TEST(FileSlug, KeepsTheSafeAsciiAndCutsCharactersNotBytes) {
  struct Case {
    std::string text;
    std::string slug;
  };
  // The fourth text is 2 + 3 + 4 = 9 bytes of UTF-8 but three characters, hence three "_". A byte
  // that is not valid UTF-8 counts as a character of its own: 120 lone 0xe2 lead bytes become 120
  // "_", cut to 96. Empty text falls back to "profile", so a slug is not empty.
  const Case cases[] = {
      {"", "profile"},
      {"Gpt-5_mini", "Gpt-5_mini"},
      {"a.b/c d", "a_b_c_d"},
      {"\u00fc\u20ac\U0001F600", "___"},
      {"bad\xff", "bad_"},
      {std::string(100, 'x'), std::string(96, 'x')},
      {std::string(120, '\xe2'), std::string(96, '_')},
  };
  for (const auto& c : cases) EXPECT_EQ(bl::file_slug(c.text), c.slug) << c.text;
  // 96 characters of two bytes each give 96 "_".
  std::string umlauts;
  // This makes 200 bytes. A cut at 96 bytes before the replacement would leave 48 characters and
  // so only 48 "_".
  for (int i = 0; i < 100; ++i) umlauts += "\u00fc";
  EXPECT_EQ(bl::file_slug(umlauts), std::string(96, '_'));
}

// PATH points at a directory that does not exist while a test runs, so a program installed on the
// machine cannot be found through it and change what is rendered.
class BridgeLaunch : public hm_test::TempHomeTest {
 protected:
  BridgeLaunch() : no_codex_("PATH", "/nonexistent") {}

  // The service on another port than its default, as the auth file says.
  static void write_auth(uint16_t port = 23456) {
    // The four tokens differ, so one taken from the wrong place shows up as a wrong value. The
    // bridge's is the third; the spaces around it must be gone from what is rendered, which the
    // tests expect as "bridge-token".
    common::auth::token::write_auth_file(port, AuthToken("service"), AuthToken("mcp"), AuthToken(" bridge-token "),
                                         AuthToken("agent"));
  }

  // Each call returns a profile of its own, so a test may change it without touching what the next
  // call gives.
  static ProfileDef deepseek() { return hm_test::fixture_profiles::load("deepseek"); }

  // Gives a nested braced list its element type, which `auto` could not deduce. Each route holds
  // the upstream model name, the name exposed to the agent, and the capabilities, in that order.
  static std::vector<ProfileBridgeModelRoute> routes(std::initializer_list<ProfileBridgeModelRoute> list) {
    return list;
  }

 private:
  hm_test::ScopedEnv no_codex_;
};

TEST_F(BridgeLaunch, ResolutionFailures) {
  // With a usable token in place, the missing-token error cannot stand in for the ones expected
  // below.
  write_auth();
  struct Case {
    // May be left empty, for a failure that the unchanged profile gives by itself; calling an
    // empty std::function would throw, so the loop checks it first.
    std::function<void(ProfileDef&)> change;
    std::string target;
    std::string error;
  };
  // The word that opens the message tells which side refused. A target that is absent or disabled
  // in the profile is the profile's error; enabling "openai-responses" there gets past that check
  // and fails on the provider, which has no such endpoint. A key of blanks counts as no key.
  const Case cases[] = {
      {[](ProfileDef& p) { p.provider = "nope"; }, "anthropic", "unknown provider 'nope'"},
      {{}, "openai-chat", "profile 'deepseek' does not expose bridge target 'openai-chat'"},
      {[](ProfileDef& p) { p.api_configs["anthropic"].enabled = false; }, "anthropic",
       "profile 'deepseek' does not expose bridge target 'anthropic'"},
      {[](ProfileDef& p) { p.api_configs["openai-responses"].enabled = true; }, "openai-responses",
       "provider 'deepseek' does not expose bridge target 'openai-responses'"},
      {[](ProfileDef& p) { p.api_configs["anthropic"].endpoint_id = "gone"; }, "anthropic",
       "provider 'deepseek' does not expose bridge target 'anthropic' endpoint_id 'gone'"},
      {[](ProfileDef& p) { p.credentials["api_key"] = " "; }, "anthropic",
       "profile 'deepseek' has no api_key credential"},
      // An empty model is an error, whatever the other entries say.
      {[](ProfileDef& p) {
         p.api_configs["anthropic"].model = "";
         p.api_configs["anthropic"].models = {{.id = "deepseek-v4-pro"}};
       },
       "anthropic", "profile 'deepseek' has no model configured for bridge target 'anthropic'"},
  };
  for (const auto& c : cases) {
    // Loaded afresh for each case, so that one case's change cannot cause the next one's error.
    ProfileDef profile = deepseek();
    if (c.change) c.change(profile);
    EXPECT_EQ(error_of([&] { bl::resolve_bridge_settings(profile, "codex", "openai-responses", c.target, {}); }),
              c.error);
  }
  // Routes whose names are all blank leave no model.
  const auto blank = routes({{" ", "x", {}}, {"y", "  ", {}}});
  // One blank name of the two is enough to drop a route: the first lacks its upstream name, the
  // second its exposed one. Once routes are given, losing them all is an error and does not fall
  // back to the profile's default model, as an empty list does.
  EXPECT_EQ(error_of([&] { bl::resolve_bridge_settings(deepseek(), "codex", "openai-responses", "anthropic", blank); }),
            "profile 'deepseek' has no models configured for bridge target 'anthropic'");
  // The same profile and target resolve for other agents, so the agent's name alone causes this
  // error.
  EXPECT_EQ(error_of([&] { bl::render_bridge_launch(deepseek(), "hm-agent", "anthropic", "anthropic", {}); }),
            "bridge launch is not wired for 'hm-agent'");
}

TEST_F(BridgeLaunch, WithoutABridgeTokenNothingRenders) {
  EXPECT_EQ(error_of([&] { bl::resolve_bridge_settings(deepseek(), "codex", "openai-responses", "anthropic", {}); }),
            "local API bridge auth token is unavailable; restart Hollowmere");
  write_auth();
  // Replaces the good file just written, so the error also shows that the earlier "bridge-token"
  // is not used any more. A bridge token of blanks counts as missing, and none of the other three
  // tokens takes its place.
  common::auth::token::write_auth_file(23456, AuthToken("s"), AuthToken("m"), AuthToken("  "), AuthToken("a"));
  EXPECT_EQ(error_of([&] { bl::resolve_bridge_settings(deepseek(), "codex", "openai-responses", "anthropic", {}); }),
            "local API bridge auth token is unavailable; restart Hollowmere");
}

TEST_F(BridgeLaunch, SettingsComeFromTheProfileTheRoutesAndTheAuthFile) {
  write_auth();
  // No routes: the default model alone, with the catalog's window and the endpoint's capabilities.
  auto settings = bl::resolve_bridge_settings(deepseek(), "claude", "anthropic", "anthropic", {});
  EXPECT_EQ(settings.token, "bridge-token");
  EXPECT_EQ(settings.port, 23456);
  // The scope is the agent's name, "-", and the API the agent speaks, which is the third argument.
  // The fourth, the API of the provider's endpoint, is not part of it.
  EXPECT_EQ(settings.scope, "claude-anthropic");
  EXPECT_EQ(settings.provider_label, "DeepSeek");
  EXPECT_EQ(settings.reasoning_effort, "medium");
  EXPECT_EQ(settings.models,
            (std::vector<bl::BridgeModelSettings>{{1000000, "deepseek-v4-pro", {.web_search = true}}}));

  // A Google account or a CLI sign-in needs no key of the profile's own.
  ProfileDef oauth = deepseek();
  // An API-key profile without its key is refused, as ResolutionFailures shows with a blank one.
  // Here the key is gone altogether, and the auth mode is what lets the profile through.
  oauth.credentials.clear();
  oauth.auth_mode = AuthMode::GoogleOauth;
  EXPECT_NO_THROW(bl::resolve_bridge_settings(oauth, "claude", "anthropic", "anthropic", {}));
  oauth.auth_mode = AuthMode::OauthViaCli;
  EXPECT_NO_THROW(bl::resolve_bridge_settings(oauth, "claude", "anthropic", "anthropic", {}));

  // A legacy bridge token file serves when auth.json has no bridge token.
  fs::remove(common::auth::token::auth_file_path());
  // The port differs from the 23456 of auth.json, so the checks below show that the port comes
  // from this file along with the token.
  hm_test::write_file(common::auth::token::legacy_local_api_token_file_path(), R"({"port":4000,"token":"legacy"})");
  settings = bl::resolve_bridge_settings(deepseek(), "claude", "anthropic", "anthropic", {});
  EXPECT_EQ(settings.token, "legacy");
  EXPECT_EQ(settings.port, 4000);
}

TEST(BridgeModelSettings, UpstreamNamesResolveThroughTheCatalog) {
  // The test relies on the catalog having this provider with an "anthropic" endpoint; no endpoint
  // id is asked for.
  const catalog::EndpointDef& zai = *catalog::find_endpoint(*catalog::get("zai"), "anthropic", std::nullopt);
  struct Case {
    ProfileBridgeModelRoute route;
    // Empty when the route is dropped because one of its names is blank.
    std::optional<bl::BridgeModelSettings> settings;
  };
  // Both names are trimmed, and the upstream one still resolves with "[1m]" after it. The window
  // comes from the catalog entry, so an unknown model is kept with its capabilities but has no
  // window, rather than being dropped or given a guessed one.
  const Case cases[] = {
      {{" glm-5.2 [1m] ", " exposed ", {.file_input = true}},
       bl::BridgeModelSettings{1000000, "exposed", {.file_input = true}}},
      {{"glm-4.7", "glm-4.7", {}}, bl::BridgeModelSettings{200000, "glm-4.7", {}}},
      {{"unknown-model", "u", {.image_input = true}},
       bl::BridgeModelSettings{std::nullopt, "u", {.image_input = true}}},
      {{"  ", "x", {}}, std::nullopt},
      {{"glm-4.7", "", {}}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(bl::bridge_model_settings(zai, c.route), c.settings) << c.route.upstream_model;
}

TEST_F(BridgeLaunch, ClaudeCodeSeesTheBridgeAndItsModel) {
  write_auth();
  // The path after "local-api/deepseek/" is the scope and then the target. This agent gets the
  // address without "/v1", unlike Qwen Code and Codex below.
  const std::string base = "http://127.0.0.1:23456/hm/local-api/deepseek/claude-anthropic/anthropic";
  const auto rendered = bl::render_bridge_launch(deepseek(), "claude", "anthropic", "anthropic",
                                                 routes({{"deepseek-v4-flash", "deepseek-v4-flash", {}}}));
  // The whole list is compared, order included, so a variable added, dropped or moved fails here.
  EXPECT_EQ(rendered.env, (EnvList{{"ANTHROPIC_API_KEY", "bridge-token"},
                                   {"ANTHROPIC_AUTH_TOKEN", "bridge-token"},
                                   {"ANTHROPIC_BASE_URL", base},
                                   {"ANTHROPIC_MODEL", "deepseek-v4-flash"},
                                   {"CLAUDE_CODE_ENABLE_GATEWAY_MODEL_DISCOVERY", "1"},
                                   {"ANTHROPIC_CUSTOM_MODEL_OPTION", "deepseek-v4-flash"},
                                   {"ANTHROPIC_CUSTOM_MODEL_OPTION_NAME", "deepseek-v4-flash"},
                                   {"ANTHROPIC_CUSTOM_MODEL_OPTION_DESCRIPTION", "DeepSeek deepseek-v4-flash"},
                                   {"CLAUDE_CODE_AUTO_COMPACT_WINDOW", "1000000"}}));
  EXPECT_TRUE(rendered.args.empty());
  EXPECT_TRUE(rendered.settings_files.empty());

  // A Claude name in any case needs no custom option; no window, no compaction variable.
  for (const char* name : {" Claude-Sonnet", "ANTHROPIC/x"}) {
    const auto claude = bl::render_bridge_launch(deepseek(), "claude-desktop", "anthropic", "anthropic",
                                                 routes({{"unknown", name, {}}}));
    // Of the nine variables above, the name removes the three custom-option ones and the unknown
    // upstream model removes the compaction window: 9 - 3 - 1 = 5. The leading space and the
    // capitals show that the name is trimmed and its case ignored before the check.
    EXPECT_EQ(claude.env.size(), 5u) << name;
    EXPECT_EQ(claude.env.back().first, "CLAUDE_CODE_ENABLE_GATEWAY_MODEL_DISCOVERY");
  }
}

TEST_F(BridgeLaunch, GeminiCliSeesTheBridge) {
  write_auth();
  // The client API and the target differ here, so the address shows which is which:
  // "gemini-gemini" is agent and client, and the last part is the target. With no routes, the
  // model is the profile's default.
  const auto rendered = bl::render_bridge_launch(deepseek(), "gemini", "gemini", "anthropic", {});
  EXPECT_EQ(rendered.env,
            (EnvList{{"GEMINI_API_KEY", "bridge-token"},
                     {"GOOGLE_API_KEY", "bridge-token"},
                     {"GEMINI_DEFAULT_AUTH_TYPE", "gemini-api-key"},
                     {"GOOGLE_GEMINI_BASE_URL", "http://127.0.0.1:23456/hm/local-api/deepseek/gemini-gemini/anthropic"},
                     {"GEMINI_MODEL", "deepseek-v4-pro"}}));
}

TEST_F(BridgeLaunch, QwenCodeSeesTheBridgeThroughItsOpenAiSignIn) {
  write_auth();
  const auto rendered = bl::render_bridge_launch(deepseek(), "qwen-code", "openai-chat", "anthropic", {});
  EXPECT_EQ(
      rendered.env,
      (EnvList{{"OPENAI_API_KEY", "bridge-token"},
               {"OPENAI_BASE_URL", "http://127.0.0.1:23456/hm/local-api/deepseek/qwen-code-openai-chat/anthropic/v1"},
               {"OPENAI_MODEL", "deepseek-v4-pro"}}));
  // The variables alone are not all that is rendered: the arguments select the sign-in that goes
  // with them.
  EXPECT_EQ(rendered.args, (std::vector<std::string>{"--auth-type", "openai"}));
  EXPECT_TRUE(rendered.settings_files.empty());
}

TEST_F(BridgeLaunch, CodexGetsItsProviderArgumentsAndCatalog) {
  write_auth();
  // The first route becomes the model the agent starts with, under its exposed name "flash"; the
  // upstream name does not appear in the arguments. Only the second takes images, so the two
  // entries must differ in their input modalities.
  const auto two = routes({{"deepseek-v4-flash", "flash", {}}, {"deepseek-v4-pro", "pro", {.image_input = true}}});
  const auto rendered = bl::render_bridge_launch(deepseek(), "codex", "openai-responses", "anthropic", two);
  ASSERT_EQ(rendered.settings_files.size(), 1u);
  const auto& catalog_file = rendered.settings_files[0];
  // The name carries the first 12 hex digits of the SHA-256 of the contents, so a changed catalog
  // gets a new file name. It is worked out from the rendered contents here, which keeps this check
  // independent of their exact text.
  const std::string name = "codex-model-catalog-codex-openai-responses-anthropic-" +
                           common::crypto::sha256_hex(catalog_file.contents).substr(0, 12) + ".json";
  EXPECT_EQ(catalog_file.rel_path, name);
  const std::string state = (data() / "profile-state/deepseek").string();
  const std::string p = "model_providers.deepseek.";
  // One line of inline TOML, as it has to fit in a single argument. Each key of more than one word
  // stands in both snake_case and camelCase, and both spellings must agree. Search support is true
  // although neither route sets it: it comes from the endpoint's capabilities.
  const std::string models =
      R"([{ model = "flash", id = "flash", display_name = "flash", displayName = "flash", context_window = 1000000, )"
      R"(contextWindow = 1000000, max_context_window = 1000000, maxContextWindow = 1000000, )"
      R"(input_modalities = ["text"], inputModalities = ["text"], supports_search_tool = true, )"
      R"(supportsSearchTool = true }, { model = "pro", id = "pro", display_name = "pro", displayName = "pro", )"
      R"(context_window = 1000000, contextWindow = 1000000, max_context_window = 1000000, )"
      R"(maxContextWindow = 1000000, input_modalities = ["text", "image"], inputModalities = ["text", "image"], )"
      R"(supports_search_tool = true, supportsSearchTool = true }])";
  // Each setting is a pair of "-c" and `key=value`, so the two must stay next to each other.
  // Values are TOML: strings quoted, numbers and booleans bare. The catalog's path is absolute
  // here, while `rel_path` is relative to the profile's state directory.
  EXPECT_EQ(rendered.args,
            (std::vector<std::string>{
                "-c", "model='flash'",
                "-c", "model_provider='deepseek'",
                "-c", "model_reasoning_effort='medium'",
                "-c", "model_context_window=1000000",
                "-c", "model_catalog_json='" + state + "/" + name + "'",
                "-c", p + "models=" + models,
                "-c", p + "name='DeepSeek'",
                "-c", p + "base_url='http://127.0.0.1:23456/hm/local-api/deepseek/codex-openai-responses/anthropic/v1'",
                "-c", p + "wire_api='responses'",
                "-c", p + "supports_websockets=false",
                "-c", p + "env_key='OPENAI_API_KEY'",
                "-c", p + "requires_openai_auth=false",
            }));
  // The token travels in the environment only; `env_key` in the arguments gives the name of the
  // variable, not its value.
  EXPECT_EQ(rendered.env, (EnvList{{"OPENAI_API_KEY", "bridge-token"}}));
  const Json listed = Json::parse(catalog_file.contents)["models"];
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[1]["slug"], "pro");
  EXPECT_EQ(listed[1]["input_modalities"], Json::array({"text", "image"}));

  // The same catalog gives the same file name.
  EXPECT_EQ(
      bl::render_bridge_launch(deepseek(), "codex", "openai-responses", "anthropic", two).settings_files[0].rel_path,
      name);
}

// A thread's agent names its workspace in every URL it is given, whatever the
// agent; the files that do not depend on the workspace keep their names.
TEST_F(BridgeLaunch, AThreadsLaunchNamesItsWorkspaceInTheBridgesAddress) {
  write_auth();
  const std::string workspace = "ws_0123456789abcdef0123456789abcdef";
  const auto two = routes({{"deepseek-v4-flash", "flash", {}}, {"deepseek-v4-pro", "pro", {}}});
  struct Case {
    const char* agent;
    const char* client;
  };
  const Case cases[] = {{"claude", "anthropic"},     {"gemini", "gemini"},       {"codex", "openai-responses"},
                        {"opencode", "openai-chat"}, {"pi", "openai-responses"}, {"qwen-code", "openai-chat"}};
  for (const auto& c : cases) {
    const auto plain = bl::render_bridge_launch(deepseek(), c.agent, c.client, "anthropic", two);
    const auto named = bl::render_bridge_launch(deepseek(), c.agent, c.client, "anthropic", two, workspace);
    // The agents take the address in different places: some in a variable, Codex in its arguments,
    // opencode and Pi in a settings file. All three are joined so that one search serves for every
    // agent.
    std::string text;
    for (const auto& [name, value] : named.env) text += value + "\n";
    for (const auto& arg : named.args) text += arg + "\n";
    for (const auto& file : named.settings_files) text += file.contents + "\n";
    const std::string scope = std::string(c.agent) + "-" + c.client;
    EXPECT_NE(text.find("/hm/local-api/deepseek/" + scope + "~" + workspace + "/anthropic"), std::string::npos)
        << c.agent << ": " << text;
    // No address may be left without the workspace. The slashes matter: "/claude-anthropic/" is
    // found in a plain address but not in one where "~" follows the scope.
    EXPECT_EQ(text.find("/" + scope + "/"), std::string::npos) << c.agent << ": " << text;
    // Has to stop the test on a mismatch, as the loop below indexes both lists by the same number.
    ASSERT_EQ(named.settings_files.size(), plain.settings_files.size()) << c.agent;
    for (std::size_t i = 0; i < named.settings_files.size(); ++i)
      EXPECT_EQ(named.settings_files[i].rel_path, plain.settings_files[i].rel_path) << c.agent;
  }
}

// The segment is split at its last "~", so a scope may itself contain one: "a~b~ws_1" gives "a~b"
// and "ws_1". What follows must be a valid id; an empty one, one with a "." or one of 65
// characters leaves the segment whole and the workspace unset.
TEST(BridgeScope, TheWorkspaceIsTheIdAfterTheLastMark) {
  namespace url = common::profiles::bridge_url;
  struct Case {
    std::string segment;
    std::string scope;
    std::optional<std::string> workspace;
  };
  const Case cases[] = {
      {"claude-anthropic", "claude-anthropic", std::nullopt},
      {url::scope_in_workspace("claude-anthropic", "general"), "claude-anthropic", "general"},
      {url::scope_in_workspace("codex-openai-responses", "ws_00ff"), "codex-openai-responses", "ws_00ff"},
      {"a~b~ws_1", "a~b", "ws_1"},
      // No id after the mark: the scope keeps it, and the bridge refuses such a scope.
      {"claude-anthropic~", "claude-anthropic~", std::nullopt},
      {"claude-anthropic~ws.1", "claude-anthropic~ws.1", std::nullopt},
      {"claude-anthropic~" + std::string(65, 'w'), "claude-anthropic~" + std::string(65, 'w'), std::nullopt},
  };
  for (const auto& c : cases) {
    const auto parts = url::split_scope(c.segment);
    EXPECT_EQ(parts.scope, c.scope) << c.segment;
    EXPECT_EQ(parts.workspace ? std::optional<std::string>(*parts.workspace) : std::nullopt, c.workspace) << c.segment;
  }
}

TEST_F(BridgeLaunch, OpencodeUsesTheVersionedUrlAndPiUnlessAnthropic) {
  write_auth();
  const auto two = routes({{"deepseek-v4-flash", "flash", {}}, {"deepseek-v4-pro", "pro", {}}});
  struct Case {
    std::string client;
    std::string package;
    std::string url;
  };
  const std::string base = "http://127.0.0.1:23456/hm/local-api/deepseek/";
  // The npm package follows the client API, while "/v1" is there for all three.
  const Case cases[] = {
      {"anthropic", "@ai-sdk/anthropic", base + "opencode-anthropic/anthropic/v1"},
      {"openai-chat", "@ai-sdk/openai-compatible", base + "opencode-openai-chat/anthropic/v1"},
      {"openai-responses", "@ai-sdk/openai", base + "opencode-openai-responses/anthropic/v1"},
  };
  for (const auto& c : cases) {
    const auto rendered = bl::render_bridge_launch(deepseek(), "opencode", c.client, "anthropic", two);
    EXPECT_EQ(rendered.env, (EnvList{{"HOLLOWMERE_OPENCODE_API_KEY", "bridge-token"}}));
    // Kept apart from `env`: the pair names the variable and the settings file it stands for.
    EXPECT_EQ(rendered.config_env, (std::pair<std::string, std::string>{"OPENCODE_CONFIG", "opencode.json"}));
    ASSERT_EQ(rendered.settings_files.size(), 1u);
    const Json doc = Json::parse(rendered.settings_files[0].contents);
    std::vector<std::string> keys;
    for (const auto& item : doc.items()) keys.push_back(item.key());
    // Compares the full list of top-level keys, so an unexpected one fails as well as a missing
    // one.
    EXPECT_EQ(keys, (std::vector<std::string>{"$schema", "model", "provider"}));
    EXPECT_EQ(doc["model"], "deepseek/flash");
    const Json& provider = doc["provider"]["deepseek"];
    EXPECT_EQ(provider["npm"], c.package);
    // `apiKey` refers to the environment variable checked above, so the token itself is not
    // written to the file.
    EXPECT_EQ(provider["options"],
              (Json{{"baseURL", c.url}, {"apiKey", "{env:HOLLOWMERE_OPENCODE_API_KEY}"}, {"setCacheKey", true}}));
    EXPECT_EQ(provider["models"], (Json{{"flash", {{"name", "flash"}}}, {"pro", {{"name", "pro"}}}}));
  }

  const auto pi = bl::render_bridge_launch(deepseek(), "pi", "openai-responses", "anthropic", two);
  // The id ends in the client API and the target, so launches that differ in either get separate
  // module files. The same id must appear in the file name and after "--provider".
  const std::string provider_id = "hollowmere-deepseek-bridge-openai-responses-anthropic";
  const std::string module = (data() / "profile-state/deepseek").string() + "/pi-provider-" + provider_id + ".mjs";
  EXPECT_EQ(pi.args, (std::vector<std::string>{"--extension", module, "--provider", provider_id, "--model", "flash"}));
  EXPECT_EQ(pi.env, (EnvList{{"HOLLOWMERE_PI_API_KEY", "bridge-token"}}));
  const std::string& text = pi.settings_files.at(0).contents;
  EXPECT_NE(text.find("\"baseUrl\": \"" + base + "pi-openai-responses/anthropic/v1\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"api\": \"openai-responses\""), std::string::npos);
  EXPECT_NE(text.find("\"reasoning\": true"), std::string::npos);
  EXPECT_EQ(text.find("\"headers\""), std::string::npos);

  const auto pi_anthropic = bl::render_bridge_launch(deepseek(), "pi", "anthropic", "anthropic", two);
  const std::string& anthropic_text = pi_anthropic.settings_files.at(0).contents;
  // The closing quote is part of the search, so an address that went on with "/v1" would not
  // match.
  EXPECT_NE(anthropic_text.find("\"baseUrl\": \"" + base + "pi-anthropic/anthropic\""), std::string::npos)
      << anthropic_text;
}

}  // namespace
