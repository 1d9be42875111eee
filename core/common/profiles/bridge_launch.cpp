/*
 * Turns a profile and an agent's client kind into what starts that agent against the local bridge:
 * environment variables, arguments and settings files. render_bridge_launch first has
 * resolve_bridge_settings check the profile against the catalog, read the bridge token and port,
 * and build the model list, then adds the workspace to the scope and picks one renderer by agent
 * id. The renderers start the agent on the first model of the list, so they rely on the resolver
 * refusing an empty one. Codex settings are built once as "-c" pairs and reused as config.toml
 * text, which is why quoting happens before a pair is pushed.
 */
#include "common/profiles/bridge_launch.hpp"

#include "common/auth/token.hpp"
#include "common/crypto.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "common/profiles/bridge_url.hpp"
#include "common/profiles/codex_metadata.hpp"
#include "common/profiles/pi_launch.hpp"
#include "common/profiles/runtime.hpp"
#include "common/unicode.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace common::profiles::bridge_launch {

namespace {

// Counted in bytes of the slug, which equals characters because file_slug writes ASCII only.
constexpr size_t kMaxSlug = 96;
constexpr std::string_view kOpencodeConfigSchema = "https://opencode.ai/config.json";

// The length of the UTF-8 character at the start of `text`; 1 for a byte
// that does not begin a well-formed one.
size_t character_length(std::string_view text) {
  // The text must not be empty. The cast keeps bytes from 0x80 up from comparing as negative where
  // char is signed.
  const auto lead = static_cast<unsigned char>(text[0]);
  // 0xC0, 0xC1 and 0xF5 upwards never begin well-formed UTF-8, and 0x80 to 0xBF only continue a
  // character, so all of them count as single bytes.
  size_t length = lead < 0x80                    ? 1
                  : lead >= 0xC2 && lead <= 0xDF ? 2
                  : lead >= 0xE0 && lead <= 0xEF ? 3
                  : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                 : 1;
  // A character cut off at the end of the text is taken byte by byte.
  if (length == 1 || length > text.size()) return 1;
  // The lead byte only promises a length; the bytes after it decide. C3 A9 gives 2, while C3 28
  // gives 1, so the "(" in 28 is then looked at on its own.
  return unicode::is_valid_utf8(text.substr(0, length)) ? length : 1;
}

// Only the text is folded to lower case, so the prefix must be passed in lower case already.
bool ascii_starts_with_ci(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

std::string absolute_state_path(std::string_view profile_id, std::string_view file_name) {
  return unicode::from_utf8_lossy((runtime::profile_state_dir(profile_id) / file_name).native());
}

// Works through the environment alone, without arguments or files. The token goes out under both
// credential variables, so either way of signing in reaches the bridge with it.
render::RenderedProfile render_claude(const schema::ProfileDef& profile, const BridgeLaunchSettings& s) {
  const BridgeModelSettings& model = s.models.front();
  render::RenderedProfile out;
  auto& env = out.env;
  env.emplace_back("ANTHROPIC_API_KEY", s.token);
  env.emplace_back("ANTHROPIC_AUTH_TOKEN", s.token);
  env.emplace_back("ANTHROPIC_BASE_URL", bridge_url::local_api_base(s.port, profile.id, s.scope, s.target_api_type));
  env.emplace_back("ANTHROPIC_MODEL", model.model);
  env.emplace_back("CLAUDE_CODE_ENABLE_GATEWAY_MODEL_DISCOVERY", "1");
  // Trimming affects this test only; the variables carry the model id as it stands. "Claude-x"
  // needs no custom entry, while "gpt-x" from a provider labelled "Acme" gets one described as
  // "Acme gpt-x".
  std::string_view name = unicode::trim(model.model);
  if (!ascii_starts_with_ci(name, "claude") && !ascii_starts_with_ci(name, "anthropic")) {
    env.emplace_back("ANTHROPIC_CUSTOM_MODEL_OPTION", model.model);
    env.emplace_back("ANTHROPIC_CUSTOM_MODEL_OPTION_NAME", model.model);
    env.emplace_back("ANTHROPIC_CUSTOM_MODEL_OPTION_DESCRIPTION", s.provider_label + " " + model.model);
  }
  // With no known window the variable is left out, and Claude Code keeps its own default.
  if (model.context_window) env.emplace_back("CLAUDE_CODE_AUTO_COMPACT_WINDOW", std::to_string(*model.context_window));
  return out;
}

// The base URL here is the unversioned one, unlike the "v1" base that the Qwen, Codex and OpenCode
// renderers use.
render::RenderedProfile render_gemini(const schema::ProfileDef& profile, const BridgeLaunchSettings& s) {
  render::RenderedProfile out;
  out.env = {
      {"GEMINI_API_KEY", s.token},
      {"GOOGLE_API_KEY", s.token},
      {"GEMINI_DEFAULT_AUTH_TYPE", "gemini-api-key"},
      {"GOOGLE_GEMINI_BASE_URL", bridge_url::local_api_base(s.port, profile.id, s.scope, s.target_api_type)},
      {"GEMINI_MODEL", s.models.front().model},
  };
  return out;
}

render::RenderedProfile render_qwen(const schema::ProfileDef& profile, const BridgeLaunchSettings& s) {
  render::RenderedProfile out;
  out.env = {
      {"OPENAI_API_KEY", s.token},
      {"OPENAI_BASE_URL", bridge_url::local_api_v1_base(s.port, profile.id, s.scope, s.target_api_type)},
      {"OPENAI_MODEL", s.models.front().model},
  };
  out.args = render::qwen_args();
  return out;
}

// Every argument must be pushed before the adapter home is filled near the end, because its
// config.toml is made from the finished list. A setting pushed later would reach the command line
// but not that file.
render::RenderedProfile render_codex(const schema::ProfileDef& profile, const BridgeLaunchSettings& s) {
  const BridgeModelSettings& model = s.models.front();
  // The table name has to match the model_provider value below, or Codex would select a provider
  // that these arguments do not define.
  const std::string prefix = "model_providers." + profile.provider;
  render::RenderedProfile out;
  auto& args = out.args;
  push_config_arg(args, "model", toml_string(model.model));
  push_config_arg(args, "model_provider", toml_string(profile.provider));
  push_config_arg(args, "model_reasoning_effort", toml_string(s.reasoning_effort));
  if (model.context_window) push_config_arg(args, "model_context_window", std::to_string(*model.context_window));

  // Unlike the model argument, the catalog covers all the models of the launch, not just the
  // first.
  std::vector<codex_metadata::CodexModelCatalogSpec> specs;
  for (const auto& m : s.models) specs.push_back({m.context_window, m.model, s.provider_label, m.capabilities});
  // When the builder returns nothing, both the argument and the file are left out, so Codex is
  // never pointed at a catalog that was not produced. The hash part of the name changes with the
  // content, so a changed catalog gets a new file instead of replacing one that a running session
  // was given.
  if (auto catalog = codex_metadata::build_model_catalog_json(specs)) {
    // One file for every workspace's launch: its content does not depend on it.
    const std::string file_name =
        fmt::format("codex-model-catalog-{}-{}-{}.json", file_slug(bridge_url::split_scope(s.scope).scope),
                    file_slug(s.target_api_type), crypto::sha256_hex(*catalog).substr(0, 12));
    // The argument carries the full path and the settings file the bare name; both come from
    // file_name and must stay the same file.
    push_config_arg(args, "model_catalog_json", toml_string(absolute_state_path(profile.id, file_name)));
    out.settings_files.push_back({file_name, std::move(*catalog)});
  }
  if (auto models = codex_metadata::build_provider_models_toml(specs))
    push_provider_config_arg(args, prefix, "models", *models);
  push_provider_config_arg(args, prefix, "name", toml_string(s.provider_label));
  push_provider_config_arg(args, prefix, "base_url",
                           toml_string(bridge_url::local_api_v1_base(s.port, profile.id, s.scope, s.target_api_type)));
  push_provider_config_arg(args, prefix, "wire_api", toml_string("responses"));
  // A bare TOML boolean; passing it through toml_string would turn it into a string.
  push_provider_config_arg(args, prefix, "supports_websockets", "false");
  push_provider_config_arg(args, prefix, "env_key", toml_string("OPENAI_API_KEY"));
  // The bridge token is the credential: no OpenAI sign-in is asked for.
  push_provider_config_arg(args, prefix, "requires_openai_auth", "false");
  out.env.emplace_back("OPENAI_API_KEY", s.token);
  // The Codex adapter reads no "-c" arguments, only its home's config.toml:
  // one home a scope (a workspace's calls name it in the base URL), so that
  // the person's own ~/.codex stays as it is. The token stays in the
  // environment, named by env_key.
  out.adapter_home = render::AdapterHome{
      "CODEX_HOME",
      fmt::format("codex-home-{}-{}", file_slug(s.scope), file_slug(s.target_api_type)),
      {{"config.toml", codex_config_toml(args)}},
  };
  return out;
}

render::RenderedProfile render_opencode(const schema::ProfileDef& profile, std::string_view client_api_type,
                                        const BridgeLaunchSettings& s) {
  // Chosen by the protocol the agent speaks to the bridge, not by the target behind it. Client
  // kinds other than these two, such as "openai-responses", get the OpenAI package.
  const std::string_view package = client_api_type == "openai-chat" ? "@ai-sdk/openai-compatible"
                                   : client_api_type == "anthropic" ? "@ai-sdk/anthropic"
                                                                    : "@ai-sdk/openai";
  Json models = Json::object();
  // Keyed by the id the agent sees, so routes that share an id end up as one entry.
  for (const auto& m : s.models) models[m.model] = Json{{"name", m.model}};
  Json options = Json::object();
  // Each of OpenCode's provider packages puts only its own path after the
  // base ("/messages" for Anthropic's, where Anthropic's SDK puts
  // "/v1/messages"), so every client kind gets the versioned base.
  options["baseURL"] = bridge_url::local_api_v1_base(s.port, profile.id, s.scope, s.target_api_type);
  // OpenCode fills this in from the environment, which keeps the token out of the written file.
  // The name must match the variable set below.
  options["apiKey"] = "{env:HOLLOWMERE_OPENCODE_API_KEY}";
  options["setCacheKey"] = true;
  Json entry = Json::object();
  entry["npm"] = package;
  entry["name"] = s.provider_label;
  entry["options"] = std::move(options);
  entry["models"] = std::move(models);
  Json document = Json::object();
  document["$schema"] = kOpencodeConfigSchema;
  // OpenCode reads this as provider, slash, model, so the first part must equal the key under
  // "provider" below.
  document["model"] = profile.provider + "/" + s.models.front().model;
  document["provider"] = Json::object();
  document["provider"][profile.provider] = std::move(entry);

  render::RenderedProfile out;
  out.settings_files.push_back({"opencode.json", json::pretty(document)});
  out.env.emplace_back("HOLLOWMERE_OPENCODE_API_KEY", s.token);
  // The file name must equal the one pushed to settings_files above.
  out.config_env = {"OPENCODE_CONFIG", "opencode.json"};
  return out;
}

render::RenderedProfile render_pi(const schema::ProfileDef& profile, std::string_view client_api_type,
                                  const BridgeLaunchSettings& s) {
  const BridgeModelSettings& model = s.models.front();
  pi_launch::PiProviderLaunchConfig config;
  config.context_window = model.context_window;
  config.model = model.model;
  config.capabilities = model.capabilities;
  // Both API kinds are part of the id, so launches of one profile that differ in client or target
  // kind do not ask for the same provider name.
  config.provider_id =
      pi_launch::provider_id(profile.id, fmt::format("bridge-{}-{}", client_api_type, s.target_api_type));
  config.extension_name = config.provider_id;
  config.api_key = s.token;
  config.base_url = pi_launch::bridge_base_url(s.port, profile.id, s.scope, s.target_api_type, client_api_type);
  config.profile_id = profile.id;
  config.provider_label = s.provider_label;
  config.api_type = client_api_type;
  config.reasoning = client_api_type == "openai-responses";
  return pi_launch::render_pi_provider(config);
}

}  // namespace

std::string toml_string(std::string_view text) {
  // A literal string holds anything but an apostrophe and control characters other than tab.
  const bool literal = std::none_of(text.begin(), text.end(), [](char c) {
    // Without the cast, UTF-8 bytes could be negative and pass for control characters, forcing the
    // basic form on plain accented text.
    auto b = static_cast<unsigned char>(c);
    return c == '\'' || (b < 0x20 && c != '\t') || b == 0x7F;
  });
  // Backslashes need no escaping here: C:\x becomes 'C:\x'. Text such as it's takes the basic form
  // below.
  if (literal) return "'" + std::string(text) + "'";
  return "\"" + render::toml_basic_escape(text) + "\"";
}

std::string file_slug(std::string_view text) {
  if (text.empty()) return "profile";
  std::string out;
  // Each turn adds exactly one byte, so the limit is met exactly, and the empty check meets
  // character_length's precondition.
  while (!text.empty() && out.size() < kMaxSlug) {
    const char c = text.front();
    const bool keep =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    out.push_back(keep ? c : '_');
    // Steps over a whole character, so "a/é" gives "a__" and not three underscores. The step is at
    // least one byte, which ends the loop.
    text.remove_prefix(character_length(text));
  }
  return out;
}

void push_config_arg(std::vector<std::string>& args, std::string_view key, std::string_view value) {
  args.emplace_back("-c");
  args.push_back(std::string(key) + "=" + std::string(value));
}

void push_provider_config_arg(std::vector<std::string>& args, std::string_view prefix, std::string_view key,
                              std::string_view value) {
  push_config_arg(args, std::string(prefix) + "." + std::string(key), value);
}

std::string codex_config_toml(std::span<const std::string> args) {
  std::string out;
  // Stops one short of the end, so a last "-c" with no value after it is ignored.
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] != "-c") continue;
    // Moving the index past the value keeps a value from being read as the next flag.
    const std::string_view pair = args[++i];
    // Only the first "=" separates: model='a=b' becomes model = 'a=b'.
    const size_t equals = pair.find('=');
    if (equals == std::string_view::npos) continue;
    out += fmt::format("{} = {}\n", pair.substr(0, equals), pair.substr(equals + 1));
  }
  return out;
}

std::optional<BridgeModelSettings> bridge_model_settings(const catalog::EndpointDef& endpoint,
                                                         const connections::ProfileBridgeModelRoute& route) {
  const std::string_view upstream = unicode::trim(route.upstream_model);
  const std::string_view exposed = unicode::trim(route.fake_model_id);
  if (upstream.empty() || exposed.empty()) return std::nullopt;
  // The catalog is searched by the upstream name, while the agent is given the exposed one. A name
  // the catalog cannot resolve is used as it is.
  const std::string canonical = catalog::canonical_model_id(endpoint, upstream).value_or(std::string(upstream));
  BridgeModelSettings out;
  out.model = exposed;
  out.capabilities = endpoint.capabilities.content;
  // A model missing from the catalog is still offered, with no window and only the endpoint's and
  // route's capabilities.
  if (const catalog::ModelDef* known = catalog::find_model(endpoint, canonical)) {
    out.context_window = known->context_window;
    out.capabilities |= known->capabilities;
  }
  out.capabilities |= route.capabilities;
  return out;
}

BridgeLaunchSettings resolve_bridge_settings(const schema::ProfileDef& profile, std::string_view agent_id,
                                             std::string_view client_api_type, std::string_view target_api_type,
                                             std::span<const connections::ProfileBridgeModelRoute> model_routes) {
  const catalog::ProviderCatalog* provider = catalog::get(profile.provider);
  if (!provider) throw Error(fmt::format("unknown provider '{}'", profile.provider));
  auto found = profile.api_configs.find(std::string(target_api_type));
  // A missing and a disabled API kind are refused alike.
  if (found == profile.api_configs.end() || !found->second.enabled)
    throw Error(fmt::format("profile '{}' does not expose bridge target '{}'", profile.id, target_api_type));
  const schema::ProfileApiConfig& config = found->second;
  std::optional<std::string_view> endpoint_id;
  if (config.endpoint_id) endpoint_id = *config.endpoint_id;
  const catalog::EndpointDef* endpoint = catalog::find_endpoint(*provider, target_api_type, endpoint_id);
  if (!endpoint) {
    std::string message =
        fmt::format("provider '{}' does not expose bridge target '{}'", profile.provider, target_api_type);
    if (endpoint_id) message += fmt::format(" endpoint_id '{}'", *endpoint_id);
    throw Error(std::move(message));
  }
  // The provider key is only checked for presence here; it is not copied into the result, since
  // the agent receives the bridge token. Other sign-in modes skip the check.
  if (profile.auth_mode == schema::AuthMode::ApiKey) {
    auto key = profile.credentials.find("api_key");
    if (key == profile.credentials.end() || unicode::trim(key->second).empty())
      throw Error(fmt::format("profile '{}' has no api_key credential", profile.id));
  }

  BridgeLaunchSettings out;
  auto auth = auth::token::read_local_api_token_file();
  if (auth) out.token = unicode::trim(auth->token);
  // Catches both a missing auth file and a blank token. It has to stay ahead of the port line,
  // which reads auth without testing it again.
  if (out.token.empty()) throw Error("local API bridge auth token is unavailable; restart Hollowmere");
  // The service may run on another port than its default; the auth file says which.
  out.port = auth->port != 0 ? auth->port : bridge_url::kDefaultPort;

  // The configured model wins, then the first enabled one in the list, then the endpoint's first.
  // A configured but empty name does not fall through; it is refused below, even when routes were
  // passed in.
  std::optional<std::string> default_model = config.model;
  if (!default_model) {
    auto enabled = std::find_if(config.models.begin(), config.models.end(), [](const auto& m) { return m.enabled; });
    if (enabled != config.models.end()) default_model = enabled->id;
    else if (!endpoint->models.empty()) default_model = endpoint->models.front().id;
  }
  if (!default_model || default_model->empty())
    throw Error(
        fmt::format("profile '{}' has no model configured for bridge target '{}'", profile.id, target_api_type));

  // Declared outside the branch because model_routes may point into it until the loop below has
  // finished.
  std::vector<connections::ProfileBridgeModelRoute> fallback;
  if (model_routes.empty()) {
    fallback.push_back({*default_model, *default_model, {}});
    model_routes = fallback;
  }
  // Order is kept, so the first usable route becomes the model the agent starts on. Routes with a
  // blank name are dropped, which can empty the list.
  for (const auto& route : model_routes)
    if (auto model = bridge_model_settings(*endpoint, route)) out.models.push_back(std::move(*model));
  if (out.models.empty())
    throw Error(
        fmt::format("profile '{}' has no models configured for bridge target '{}'", profile.id, target_api_type));

  out.reasoning_effort = config.reasoning_effort.value_or("medium");
  out.target_api_type = target_api_type;
  // Agent "codex" with client kind "openai-responses" gives "codex-openai-responses".
  out.scope = fmt::format("{}-{}", agent_id, client_api_type);
  out.provider_label = provider->label;
  return out;
}

render::RenderedProfile render_bridge_launch(const schema::ProfileDef& profile, std::string_view agent_id,
                                             std::string_view client_api_type, std::string_view target_api_type,
                                             std::span<const connections::ProfileBridgeModelRoute> model_routes,
                                             std::optional<std::string_view> workspace_id) {
  BridgeLaunchSettings settings =
      resolve_bridge_settings(profile, agent_id, client_api_type, target_api_type, model_routes);
  // Has to come before rendering, because base URLs and the Codex home name are built from the
  // scope.
  if (workspace_id) settings.scope = bridge_url::scope_in_workspace(settings.scope, *workspace_id);
  if (agent_id == "claude" || agent_id == "claude-desktop") return render_claude(profile, settings);
  if (agent_id == "gemini") return render_gemini(profile, settings);
  if (agent_id == "codex" || agent_id == "codex-desktop") return render_codex(profile, settings);
  if (agent_id == "opencode") return render_opencode(profile, client_api_type, settings);
  if (agent_id == "pi") return render_pi(profile, client_api_type, settings);
  if (agent_id == "qwen-code") return render_qwen(profile, settings);
  // Reached only after the settings resolved, so a profile problem is reported ahead of an
  // unsupported agent.
  throw Error(fmt::format("bridge launch is not wired for '{}'", agent_id));
}

}  // namespace common::profiles::bridge_launch
