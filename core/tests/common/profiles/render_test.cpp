#include "common/profiles/render.hpp"

#include "common/crypto.hpp"

#include "common/config.hpp"
#include "common/json.hpp"
#include "common/logging.hpp"
#include "common/profiles/catalog/custom.hpp"
#include "fixture_profiles.hpp"
#include "support/error_text.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <toml++/toml.h>

namespace common::profiles::render {
namespace {

namespace catalog = common::profiles::catalog;
using common::profiles::schema::AuthMode;
using common::profiles::schema::ProfileDef;
using hm_test::error_of;

TEST(Substitute, PlaceholdersFiltersAndPlainText) {
  const TemplateVariables vars = {{"model", "m"}, {"api_key", "k\"\\\n\x01\x7f"}, {"empty", ""}};
  struct Case {
    std::string_view tmpl;
    std::string_view expanded;
  };
  const Case cases[] = {
      {"{{model}}", "m"},
      {"{{ \u00a0model\t}}", "m"},
      {"{{api_key|json}}", "k\\\"\\\\\\n\\u0001\x7f"},
      {"{{ api_key | json }}", "k\\\"\\\\\\n\\u0001\x7f"},
      {"{{model|JSON}}", "m"},
      {"{{model|}}", "m"},
      {"<{{missing}}>", "<>"},
      {"<{{empty}}>", "<>"},
      {"a {{model", "a {{model"},
      {"{model} {{model}}", "{model} m"},
      {"caf\u00e9 {{model}}}", "caf\u00e9 m}"},
      {"{{{model}}", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(substitute(c.tmpl, vars), c.expanded) << c.tmpl;
  // Inserted text is not scanned again.
  EXPECT_EQ(substitute("{{a}}", {{"a", "{{b}}"}, {"b", "x"}}), "{{b}}");
}

TEST(Substitute, UnknownFilterIsLoggedAndTheRawValueInserted) {
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(8);
  sink->set_pattern("%v");
  common::logging::get("common::profiles::render")->sinks().push_back(sink);
  EXPECT_EQ(substitute("{{ model | JSON }}", {{"model", "a\"b"}}), "a\"b");
  EXPECT_EQ(sink->last_formatted(),
            std::vector<std::string>{"[profiles] unknown template filter 'JSON' on '{{ model | JSON }}'; "
                                     "substituting raw value\n"});
}

TEST(Substitute, EscapingFollowsTheFileKind) {
  EXPECT_EQ(insert_escape_for("config.toml"), InsertEscape::TomlBasicString);
  EXPECT_EQ(insert_escape_for("auth.json"), InsertEscape::None);
  EXPECT_EQ(insert_escape_for("config.toml.bak"), InsertEscape::None);
  EXPECT_EQ(json_escape("\b\f\r\t\x1f/\u00e9"), "\\b\\f\\r\\t\\u001f/\u00e9");
}

// The chat template of the custom provider, rendered for a profile.
std::string render_config_toml(const TemplateVariables& vars, InsertEscape escape) {
  const auto& chat = common::profiles::catalog::custom::custom().endpoints[2];
  const auto& file = chat.auth_modes[0].render->settings_files[0];
  EXPECT_EQ(file.rel_path, "config.toml");
  return substitute(file.template_text, vars, escape);
}

TEST(Substitute, CraftedModelNameCannotAddTablesToTomlConfiguration) {
  const std::string crafted = "gpt\"\n[model_providers.evil]\nbase_url = \"http://evil.example\"\nx = \"\x7f\t\\";
  const TemplateVariables vars = {{"model", crafted}, {"base_url", "https://h/v1"}, {"reasoning_effort", "high"}};

  // Inserted raw, the name breaks out of its string: the fault being guarded against.
  const std::string raw = render_config_toml(vars, InsertEscape::None);
  EXPECT_NE(raw.find("\n[model_providers.evil]\n"), std::string::npos);

  const std::string text = render_config_toml(vars, insert_escape_for("config.toml"));
  toml::table doc = toml::parse(text);
  EXPECT_EQ(doc["model"].value<std::string>(), crafted);
  const toml::table* providers = doc["model_providers"].as_table();
  ASSERT_NE(providers, nullptr);
  EXPECT_EQ(providers->size(), 1u);
  EXPECT_TRUE(providers->contains("custom"));
  EXPECT_EQ(doc["model_providers"]["custom"]["base_url"].value<std::string>(), "https://h/v1");
}

// ---- helpers ----

TEST(RenderHelpers, RelativePathChecks) {
  struct Case {
    std::string_view path;
    std::string_view error;
  };
  const Case cases[] = {
      {"config.toml", "<no error>"},
      {"a/b/./c.json", "<no error>"},
      {"a//b", "<no error>"},
      {"..hidden/x", "<no error>"},
      {"x..", "<no error>"},
      {"", "rel_path is empty"},
      {"/etc/passwd", "rel_path must not be absolute: '/etc/passwd'"},
      {"\\share\\x", "rel_path must not be absolute: '\\share\\x'"},
      {"..", "rel_path must not contain '..': '..'"},
      {"a/../b", "rel_path must not contain '..': 'a/../b'"},
      {"a\\..\\b", "rel_path must not contain '..': 'a\\..\\b'"},
      {"a/..", "rel_path must not contain '..': 'a/..'"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of([&] { validate_rel_path(c.path); }), c.error) << c.path;
}

TEST(RenderHelpers, EmptyValuesAreDroppedAndLookupsSkipThem) {
  EnvList env;
  push_env_if_nonempty(env, "A", "");
  push_env_if_nonempty(env, "A", " ");
  push_env_if_nonempty(env, "B", "b");
  EXPECT_EQ(env, (EnvList{{"A", " "}, {"B", "b"}}));
  EXPECT_EQ(env_lookup({{"K", ""}, {"K", "second"}}, "K"), "second");
  EXPECT_EQ(env_lookup({{"k", "x"}}, "K"), std::nullopt);
}

// ---- rendering ----

// Everything that is not OPENAI_API_KEY-style data: one endpoint per case.
catalog::ProviderCatalog provider_with(catalog::EndpointDef endpoint) {
  catalog::ProviderCatalog p;
  p.id = "test";
  p.label = "Test Provider";
  p.endpoints.push_back(std::move(endpoint));
  return p;
}

catalog::EndpointDef endpoint_with(std::string api_type, std::optional<catalog::RenderRules> rules) {
  catalog::EndpointDef e;
  e.api_type = std::move(api_type);
  e.default_base_url = "https://default.example/v1";
  e.models.push_back({.id = "first", .aliases = {" alias-one "}, .context_window = 4096});
  e.models.push_back({.id = "second"});
  catalog::AuthModeDef mode;
  mode.mode = "api_key";
  mode.render = std::move(rules);
  e.auth_modes.push_back(std::move(mode));
  return e;
}

ProfileDef profile_for(std::string api_type, std::string provider = "test") {
  ProfileDef p;
  p.id = "p1";
  p.label = "P";
  p.provider = std::move(provider);
  p.credentials["api_key"] = "key";
  p.api_configs[std::move(api_type)].enabled = true;
  return p;
}

TEST(Render, VariablesFollowTheProfileThenTheCatalog) {
  catalog::RenderRules rules;
  rules.env = catalog::btree_kv({{"OUT",
                                  "{{provider_id}}|{{base_url}}|{{model}}|{{model_context_window}}|"
                                  "{{reasoning_effort}}|{{extra}}|{{provider_label}}|{{api_type}}"}});
  const auto provider = provider_with(endpoint_with("openai-chat", rules));
  struct Case {
    std::function<void(ProfileDef&)> change;
    std::string_view out;
  };
  const Case cases[] = {
      // Nothing configured: the catalog's first model, its window, the default URL, "medium".
      {[](ProfileDef&) {}, "test|https://default.example/v1|first|4096|medium||Test Provider|openai-chat"},
      // A padded alias becomes the catalog id; a base URL of blanks stays as stored.
      {[](ProfileDef& p) {
         p.api_configs["openai-chat"].model = "alias-one ";
         p.api_configs["openai-chat"].base_url = " ";
         p.api_configs["openai-chat"].reasoning_effort = "";
       },
       "test| |first|4096|||Test Provider|openai-chat"},
      // A blank model falls to the first enabled entry; an unknown name gets no window.
      {[](ProfileDef& p) {
         auto& c = p.api_configs["openai-chat"];
         c.model = "  ";
         c.models = {{.id = "off", .enabled = false}, {.id = "mine"}};
       },
       "test|https://default.example/v1|mine||medium||Test Provider|openai-chat"},
      // Credentials add variables and replace any but model and base_url.
      {[](ProfileDef& p) {
         p.credentials["model"] = "ignored";
         p.credentials["base_url"] = "ignored";
         p.credentials["provider_id"] = "renamed";
         p.credentials["extra"] = "x";
       },
       "renamed|https://default.example/v1|first|4096|medium|x|Test Provider|openai-chat"},
  };
  for (const auto& c : cases) {
    ProfileDef profile = profile_for("openai-chat");
    c.change(profile);
    EXPECT_EQ(render(profile, "openai-chat", "claude", provider).env, (EnvList{{"OUT", std::string(c.out)}}));
  }
  // An endpoint without models leaves the model empty, and no window.
  auto bare = endpoint_with("openai-chat", rules);
  bare.models.clear();
  EXPECT_EQ(render(profile_for("openai-chat"), "openai-chat", "claude", provider_with(bare)).env,
            (EnvList{{"OUT", "test|https://default.example/v1|||medium||Test Provider|openai-chat"}}));
}

TEST(Render, Failures) {
  catalog::RenderRules rules;
  rules.env = catalog::btree_kv({{"OK_1", "{{model}}"}});
  auto with_env = [&](std::string_view name) {
    catalog::RenderRules r;
    r.env = catalog::btree_kv({{name, "v"}});
    return r;
  };
  auto with_file = [&](std::string path) {
    catalog::RenderRules r;
    r.settings_files.push_back({std::move(path), "x"});
    return r;
  };
  struct Case {
    std::string api_type;
    std::string target;
    catalog::ProviderCatalog provider;
    std::function<void(ProfileDef&)> change;
    std::string error;
  };
  const Case cases[] = {
      {"openai-chat",
       "claude",
       provider_with(endpoint_with("anthropic", rules)),
       {},
       "provider 'test' has no endpoint for api_type 'openai-chat'"},
      {"anthropic", "claude", provider_with(endpoint_with("anthropic", rules)),
       [](ProfileDef& p) { p.api_configs["anthropic"].endpoint_id = "other"; },
       "provider 'test' has no endpoint for api_type 'anthropic' endpoint_id 'other'"},
      {"anthropic", "claude", provider_with(endpoint_with("anthropic", rules)),
       [](ProfileDef& p) { p.auth_mode = AuthMode::OauthViaCli; },
       "endpoint 'anthropic' has no auth mode 'oauth_via_cli'"},
      {"anthropic",
       "claude",
       provider_with(endpoint_with("anthropic", std::nullopt)),
       {},
       "auth mode 'api_key' has no render rules (only oauth flows skip rendering, which v1 doesn't expose)"},
      {"anthropic",
       "claude",
       provider_with(endpoint_with("anthropic", with_env("1ABC"))),
       {},
       "invalid env key in render rules: '1ABC'"},
      {"anthropic",
       "claude",
       provider_with(endpoint_with("anthropic", with_env("A-B"))),
       {},
       "invalid env key in render rules: 'A-B'"},
      {"anthropic",
       "claude",
       provider_with(endpoint_with("anthropic", with_env(""))),
       {},
       "invalid env key in render rules: ''"},
      {"anthropic",
       "claude",
       provider_with(endpoint_with("anthropic", with_file("../x"))),
       {},
       "rel_path must not contain '..': '../x'"},
      {"gemini",
       "opencode",
       provider_with(endpoint_with("gemini", rules)),
       {},
       "opencode launch is not wired for api kind 'gemini'"},
      {"gemini",
       "pi",
       provider_with(endpoint_with("gemini", rules)),
       {},
       "Pi launch is not wired for api kind 'gemini'"},
      {"anthropic", "hm-agent", provider_with(endpoint_with("anthropic", rules)),
       [](ProfileDef& p) { p.credentials["api_key"] = " "; },
       "profile 'p1' has no api_key credential for Hollowmere Agent launch"},
      {"anthropic", "hm-agent", provider_with(endpoint_with("anthropic", rules)),
       [](ProfileDef& p) { p.api_configs["anthropic"].base_url = ""; },
       "profile 'p1' has no base URL configured for Hollowmere Agent launch"},
  };
  for (const auto& c : cases) {
    ProfileDef profile = profile_for(c.api_type);
    if (c.change) c.change(profile);
    EXPECT_EQ(error_of([&] { render(profile, c.api_type, c.target, c.provider); }), c.error) << c.error;
  }
  // Without catalog models the built-in agent has no model.
  auto bare = endpoint_with("anthropic", rules);
  bare.models.clear();
  EXPECT_EQ(error_of([&] { render(profile_for("anthropic"), "anthropic", "hm-agent", provider_with(bare)); }),
            "profile 'p1' has no model configured for Hollowmere Agent launch");
}

TEST(Render, OauthViaCliIsOfferedByNoBuiltInEndpoint) {
  for (const auto& provider : catalog::all())
    for (const auto& endpoint : provider.endpoints)
      EXPECT_EQ(error_of([&] { pick_auth_mode(endpoint, AuthMode::OauthViaCli); }),
                "endpoint '" + endpoint.api_type + "' has no auth mode 'oauth_via_cli'")
          << provider.id;
}

TEST(Render, OpencodeGetsItsOwnConfigurationFile) {
  ProfileDef profile = profile_for("anthropic", "custom");
  profile.credentials["api_key"] = "k\"ey";
  auto& config = profile.api_configs["anthropic"];
  config.base_url = "https://my.example/anthropic";
  config.model = "m\"1";
  const auto rendered = render(profile, "anthropic", "opencode", *catalog::get("custom"));
  EXPECT_EQ(rendered.env, (EnvList{{"HOLLOWMERE_OPENCODE_API_KEY", "k\"ey"}}));
  ASSERT_EQ(rendered.settings_files.size(), 1u);
  EXPECT_EQ(rendered.settings_files[0].rel_path, "opencode.json");
  EXPECT_EQ(rendered.settings_files[0].contents, R"({
  "$schema": "https://opencode.ai/config.json",
  "model": "custom/m\"1",
  "provider": {
    "custom": {
      "npm": "@ai-sdk/anthropic",
      "name": "Custom",
      "options": {
        "baseURL": "https://my.example/anthropic/v1",
        "apiKey": "{env:HOLLOWMERE_OPENCODE_API_KEY}"
      },
      "models": {
        "m\"1": {
          "name": "m\"1"
        }
      }
    }
  }
}
)");
  EXPECT_EQ(rendered.config_env, (std::pair<std::string, std::string>("OPENCODE_CONFIG", "opencode.json")));
  EXPECT_TRUE(rendered.args.empty());

  // The OpenAI kinds set the cache key; the document stays valid JSON.
  profile = profile_for("openai-chat", "custom");
  profile.api_configs["openai-chat"].model = "chat-model";
  const auto chat = render(profile, "openai-chat", "opencode", *catalog::get("custom"));
  const auto doc = common::Json::parse(chat.settings_files.at(0).contents);
  EXPECT_EQ(doc["provider"]["custom"]["npm"], "@ai-sdk/openai-compatible");
  EXPECT_EQ(doc["provider"]["custom"]["options"]["setCacheKey"], true);
}

// Qwen Code reads its OpenAI sign-in from the environment, and is held to
// that sign-in whatever its own settings choose.
TEST(Render, QwenCodeGetsItsOpenAiSignIn) {
  ProfileDef profile = profile_for("openai-chat", "custom");
  profile.credentials["api_key"] = "k\"ey";
  auto& config = profile.api_configs["openai-chat"];
  config.base_url = "https://my.example/v1";
  config.model = "m 1";
  const auto rendered = render(profile, "openai-chat", "qwen-code", *catalog::get("custom"));
  EXPECT_EQ(
      rendered.env,
      (EnvList{{"OPENAI_API_KEY", "k\"ey"}, {"OPENAI_BASE_URL", "https://my.example/v1"}, {"OPENAI_MODEL", "m 1"}}));
  EXPECT_EQ(rendered.args, (std::vector<std::string>{"--auth-type", "openai"}));
  EXPECT_TRUE(rendered.settings_files.empty());
  EXPECT_EQ(rendered.config_env, std::nullopt);
}

// A profile's Anthropic base is Claude Code's, which Anthropic's SDK follows
// with "/v1/messages"; OpenCode's Anthropic package adds only "/messages".
TEST(Render, OpencodeReachesAnAnthropicBaseAtItsVersionedPath) {
  struct Case {
    std::string api_type;
    std::string base;
    std::string url;
  };
  const Case cases[] = {
      {"anthropic", "https://my.example/anthropic", "https://my.example/anthropic/v1"},
      {"anthropic", "https://my.example/anthropic/", "https://my.example/anthropic/v1"},
      {"anthropic", "https://my.example/v1", "https://my.example/v1"},
      {"anthropic", "https://my.example/api/v2beta", "https://my.example/api/v2beta"},
      {"anthropic", "https://my.example", "https://my.example/v1"},
      {"openai-chat", "https://my.example/compatible", "https://my.example/compatible"},
      {"openai-responses", "https://my.example/openai", "https://my.example/openai"},
  };
  for (const auto& c : cases) {
    ProfileDef profile = profile_for(c.api_type, "custom");
    profile.api_configs[c.api_type].base_url = c.base;
    const auto rendered = render(profile, c.api_type, "opencode", *catalog::get("custom"));
    const auto doc = common::Json::parse(rendered.settings_files.at(0).contents);
    EXPECT_EQ(doc["provider"]["custom"]["options"]["baseURL"], c.url) << c.api_type << " " << c.base;
  }
  // Claude Code's own launch keeps the base as it is.
  ProfileDef claude = profile_for("anthropic", "custom");
  claude.api_configs["anthropic"].base_url = "https://my.example/anthropic";
  const auto env = render(claude, "anthropic", "claude", *catalog::get("custom")).env;
  EXPECT_NE(std::find(env.begin(), env.end(),
                      std::pair<std::string, std::string>{"ANTHROPIC_BASE_URL", "https://my.example/anthropic"}),
            env.end());
}

TEST(Render, TheBuiltInAgentGetsAJsonModelDescription) {
  auto endpoint = endpoint_with("anthropic", std::nullopt);
  endpoint.models.front().context_window = 1000000;
  endpoint.models.front().capabilities = {.image_input = true, .file_input = true};
  endpoint.headers = {{"X-B", "2"}, {"X-A", "1"}};
  endpoint.auth_header = true;
  endpoint.capabilities.reasoning_effort = true;
  const auto rendered = render(profile_for("anthropic"), "anthropic", "hm-agent", provider_with(endpoint));
  EXPECT_EQ(rendered.env,
            (EnvList{{"HOLLOWMERE_MODEL_CONFIG",
                      R"({"provider":"test","api":"anthropic-messages","baseUrl":"https://default.example/v1",)"
                      R"("model":"first","contextWindow":1000000,"maxTokens":16384,"input":["text","image"],)"
                      R"("reasoning":true,"headers":{"X-A":"1","X-B":"2"},"authHeader":true})"},
                     {"HOLLOWMERE_MODEL_API_KEY", "key"}}));
  EXPECT_TRUE(rendered.settings_files.empty());
  EXPECT_FALSE(rendered.config_env);

  // Without a window: 128000 and 16384, and the optional members left out.
  auto plain = endpoint_with("openai-chat", std::nullopt);
  plain.models.front().context_window.reset();
  const auto chat = render(profile_for("openai-chat"), "openai-chat", "hm-agent", provider_with(plain));
  EXPECT_EQ(chat.env.at(0).second,
            R"({"provider":"test","api":"openai-completions","baseUrl":"https://default.example/v1",)"
            R"("model":"first","contextWindow":128000,"maxTokens":16384,"input":["text"]})");
}

TEST(Render, CodexArgumentsFollowTheProviderAndWireFormat) {
  hm_test::ScopedEnv no_codex("PATH", "/nonexistent");
  struct Case {
    std::string provider;
    std::string api_type;
    std::string env_key;
    std::string wire_api;
    std::string search;  // the endpoint's own web search
  };
  const Case cases[] = {
      {"azure", "openai-responses", "'AZURE_OPENAI_API_KEY'", "'responses'", "true"},
      {"custom", "openai-chat", "'OPENAI_API_KEY'", "'chat'", "false"},
  };
  for (const auto& c : cases) {
    ProfileDef profile = profile_for(c.api_type, c.provider);
    profile.api_configs[c.api_type].model = "dep'loy";
    profile.api_configs[c.api_type].base_url = "https://h.example/v1";
    const auto args = render(profile, c.api_type, "codex", *catalog::get(c.provider)).args;
    const std::string prefix = "model_providers." + c.provider;
    const std::vector<std::string> head = {
        "-c",
        "model_provider='" + c.provider + "'",
        "-c",
        prefix + ".name='" + catalog::get(c.provider)->label + "'",
        "-c",
        prefix + ".base_url='https://h.example/v1'",
        "-c",
        prefix + ".wire_api=" + c.wire_api,
        "-c",
        prefix + ".supports_websockets=false",
        "-c",
        prefix + ".env_key=" + c.env_key,
        "-c",
        prefix +
            ".models=[{ model = \"dep'loy\", id = \"dep'loy\", display_name = \"dep'loy\", "
            "displayName = \"dep'loy\", input_modalities = [\"text\"], inputModalities = [\"text\"], "
            "supports_search_tool = " +
            c.search + ", supportsSearchTool = " + c.search + " }]",
        "-c",
    };
    ASSERT_EQ(args.size(), head.size() + 1) << c.provider;
    EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + head.size()), head);
    EXPECT_EQ(args.back(), "model_catalog_json='" + (common::config::data_dir() / "profile-state/p1").string() +
                               "/codex-model-catalog-dep_loy.json'");
  }
  // A login in the base URL stays off the command line, which every account
  // can read: it goes as the basic authorization it stands for, through the
  // environment.
  {
    ProfileDef login = profile_for("openai-chat", "custom");
    login.api_configs["openai-chat"].model = "m";
    login.api_configs["openai-chat"].base_url = "https://us%40er:p%3Ass@h.example/v1";
    const auto rendered = render(login, "openai-chat", "codex", *catalog::get("custom"));
    for (const auto& arg : rendered.args) {
      EXPECT_EQ(arg.find("p%3Ass"), std::string::npos) << arg;
      EXPECT_EQ(arg.find("us%40er"), std::string::npos) << arg;
    }
    const std::vector<std::string>& args = rendered.args;
    EXPECT_NE(std::find(args.begin(), args.end(), "model_providers.custom.base_url='https://h.example/v1'"),
              args.end());
    EXPECT_NE(std::find(args.begin(), args.end(),
                        "model_providers.custom.env_http_headers={ Authorization = "
                        "'HOLLOWMERE_CODEX_BASE_URL_AUTHORIZATION' }"),
              args.end());
    EXPECT_EQ(common::profiles::render::env_lookup(rendered.env, "HOLLOWMERE_CODEX_BASE_URL_AUTHORIZATION"),
              "Basic " + common::crypto::base64_encode(std::string_view("us@er:p:ss")));
  }

  // Other targets get no arguments and no catalog.
  ProfileDef profile = profile_for("openai-chat", "custom");
  profile.api_configs["openai-chat"].model = "m";
  const auto claude = render(profile, "openai-chat", "claude", *catalog::get("custom"));
  EXPECT_TRUE(claude.args.empty());
  EXPECT_EQ(claude.settings_files.size(), 2u);
}

// Every provider's Codex configuration, rendered with values made to break
// out of a TOML string, still parses and keeps them inside their strings; so
// does each "-c" value.
TEST(Render, EveryCodexConfigurationParsesWithHostileValues) {
  hm_test::ScopedEnv no_codex("PATH", "/nonexistent");
  const std::string hostile = "m\"\n[model_providers.evil]\nbase_url = 'http://evil'\n\x01\x7f\\";
  std::vector<const catalog::ProviderCatalog*> providers{catalog::get("custom")};
  for (const auto& p : catalog::all()) providers.push_back(&p);
  int rendered_files = 0;
  for (const auto* provider : providers)
    for (const auto& endpoint : provider->endpoints) {
      if (endpoint.api_type != "openai-responses" && endpoint.api_type != "openai-chat") continue;
      ProfileDef profile = profile_for(endpoint.api_type, provider->id);
      auto& config = profile.api_configs[endpoint.api_type];
      config.endpoint_id = std::string(endpoint.effective_id());
      config.model = hostile;
      config.base_url = "https://h.example/" + hostile;
      config.reasoning_effort = hostile;
      profile.credentials["api_key"] = hostile;
      const auto out = render(profile, endpoint.api_type, "codex", *provider);
      for (const auto& file : out.settings_files) {
        if (file.rel_path != "config.toml") continue;
        ++rendered_files;
        toml::table doc = toml::parse(file.contents);
        EXPECT_EQ(doc["model"].value<std::string>(), hostile) << provider->id;
        const toml::table* tables = doc["model_providers"].as_table();
        ASSERT_NE(tables, nullptr);
        EXPECT_EQ(tables->size(), 1u) << provider->id;
        EXPECT_FALSE(tables->contains("evil")) << provider->id;
      }
      for (size_t i = 1; i < out.args.size(); i += 2) {
        const std::string& arg = out.args[i];
        const size_t eq = arg.find('=');
        ASSERT_NE(eq, std::string::npos);
        // Codex reads the value after "=" as one TOML value.
        toml::table doc = toml::parse("v = " + arg.substr(eq + 1));
        if (arg.starts_with("model_providers." + provider->id + ".base_url=")) {
          EXPECT_EQ(doc["v"].value<std::string>(), "https://h.example/" + hostile);
        }
      }
    }
  EXPECT_GT(rendered_files, 0);
}

// ---- the Claude family ----

TEST(ClaudeEnv, GeneralProvidersEndInOneShape) {
  const TemplateVariables vars = {
      {"provider_id", "moonshot"}, {"api_key", "var-key"}, {"base_url", "var-url"}, {"model", "var-model"}};
  struct Case {
    EnvList rendered;
    TemplateVariables extra;
    EnvList normalized;
  };
  const EnvList switches = {{"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
                            {"CLAUDE_CODE_ATTRIBUTION_HEADER", "0"},
                            {"CLAUDE_CODE_ALWAYS_ENABLE_EFFORT", "1"},
                            {"CLAUDE_CODE_DISABLE_EXPERIMENTAL_BETAS", "1"}};
  auto with_switches = [&](EnvList head) {
    head.insert(head.end(), switches.begin(), switches.end());
    return head;
  };
  const Case cases[] = {
      // Both keys rendered alike, models of another shape dropped, other names kept in front.
      {{{"ANTHROPIC_API_KEY", "k"},
        {"OTHER", "o"},
        {"ANTHROPIC_AUTH_TOKEN", "k"},
        {"ANTHROPIC_BASE_URL", "u"},
        {"ANTHROPIC_DEFAULT_OPUS_MODEL", "x"},
        {"CLAUDE_CODE_SUBAGENT_MODEL", "x"},
        {"CLAUDE_CODE_EFFORT_LEVEL", "max"},
        {"ANTHROPIC_MODEL", "m"},
        {"CLAUDE_CODE_ATTRIBUTION_HEADER", "1"}},
       {},
       with_switches({{"OTHER", "o"},
                      {"ANTHROPIC_API_KEY", "k"},
                      {"ANTHROPIC_AUTH_TOKEN", "k"},
                      {"ANTHROPIC_BASE_URL", "u"},
                      {"ANTHROPIC_MODEL", "m"}})},
      // Only the auth token rendered: both keys carry it; the rest from the variables.
      {{{"ANTHROPIC_AUTH_TOKEN", "t"}},
       {{"model_context_window", "200000"}},
       [&] {
         EnvList e = with_switches({{"ANTHROPIC_API_KEY", "t"},
                                    {"ANTHROPIC_AUTH_TOKEN", "t"},
                                    {"ANTHROPIC_BASE_URL", "var-url"},
                                    {"ANTHROPIC_MODEL", "var-model"},
                                    {"CLAUDE_CODE_AUTO_COMPACT_WINDOW", "200000"}});
         e.emplace_back("CLAUDE_CODE_MAX_CONTEXT_TOKENS", "200000");
         return e;
       }()},
      // No key anywhere: neither key variable, the switches still.
      {{}, {{"api_key", ""}}, with_switches({{"ANTHROPIC_BASE_URL", "var-url"}, {"ANTHROPIC_MODEL", "var-model"}})},
      // A provider id that is "zai" only in another case takes this path.
      {{{"ANTHROPIC_MODEL", "glm-5.2"}},
       {{"provider_id", "ZAI"}},
       with_switches({{"ANTHROPIC_API_KEY", "var-key"},
                      {"ANTHROPIC_AUTH_TOKEN", "var-key"},
                      {"ANTHROPIC_BASE_URL", "var-url"},
                      {"ANTHROPIC_MODEL", "glm-5.2"}})},
  };
  for (const auto& c : cases) {
    TemplateVariables v = vars;
    for (const auto& [k, val] : c.extra) v.insert_or_assign(k, val);
    EnvList env = c.rendered;
    normalize_claude_env(env, v);
    EXPECT_EQ(env, c.normalized);
  }
}

TEST(ClaudeEnv, ZaiMapsItsModelsAndTimeOut) {
  struct Case {
    std::string model;
    std::optional<std::string> window;
    std::string sonnet;
    std::string haiku;
    std::string auto_compact;
    bool max_tokens;
  };
  const Case cases[] = {
      {"glm-5.2", "1000000", "glm-5.2[1m]", "glm-4.7", "1000000", true},
      {"GLM-5.2", "1000000", "glm-5.2[1m]", "glm-4.7", "1000000", true},
      {"GLM-5.2", std::nullopt, "GLM-5.2", "GLM-5.2", "", false},
      {"glm-4.7", "200000", "glm-4.7", "glm-4.7", "200000", true},
      {"glm-5.2[1m]", std::nullopt, "glm-5.2[1m]", "glm-4.7", "1000000", false},
  };
  for (const auto& c : cases) {
    TemplateVariables vars = {{"provider_id", "zai"}, {"api_key", "k"}, {"base_url", "https://z"}};
    if (c.window) vars["model_context_window"] = *c.window;
    EnvList env = {{"ANTHROPIC_API_KEY", "k"}, {"ANTHROPIC_MODEL", c.model}, {"API_TIMEOUT_MS", "5"}};
    normalize_claude_env(env, vars);
    EnvList expected = {{"ANTHROPIC_AUTH_TOKEN", "k"},
                        {"ANTHROPIC_BASE_URL", "https://z"},
                        {"ANTHROPIC_DEFAULT_HAIKU_MODEL", c.haiku},
                        {"ANTHROPIC_DEFAULT_SONNET_MODEL", c.sonnet},
                        {"ANTHROPIC_DEFAULT_OPUS_MODEL", c.sonnet}};
    if (!c.auto_compact.empty()) expected.emplace_back("CLAUDE_CODE_AUTO_COMPACT_WINDOW", c.auto_compact);
    expected.emplace_back("API_TIMEOUT_MS", "3000000");
    expected.emplace_back("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1");
    expected.emplace_back("CLAUDE_CODE_ATTRIBUTION_HEADER", "0");
    expected.emplace_back("CLAUDE_CODE_ALWAYS_ENABLE_EFFORT", "1");
    expected.emplace_back("CLAUDE_CODE_DISABLE_EXPERIMENTAL_BETAS", "1");
    if (c.max_tokens) expected.emplace_back("CLAUDE_CODE_MAX_CONTEXT_TOKENS", *c.window);
    EXPECT_EQ(env, expected) << c.model;
  }
}

}  // namespace

}  // namespace common::profiles::render
