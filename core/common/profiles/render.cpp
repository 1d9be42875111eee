/*
 * Turns a model profile into the environment, settings files and arguments that one agent program
 * needs to start. render() picks the endpoint and auth mode, flattens the profile into a
 * name-to-value map, and fills templates from it; these come from the catalog or, for OpenCode and
 * Qwen Code, from rules built here. Pi and the built-in agent leave early through pi_launch. The
 * other targets share one result object, which later steps extend in a fixed order: environment,
 * Claude clean-up, files, Codex or Qwen arguments, Codex model catalog, and last the variable that
 * names a rendered file. The map is settled before the first template is filled, and the Claude
 * functions rewrite an environment that the templates have already produced.
 */
#include "common/profiles/render.hpp"

#include "common/ascii.hpp"

#include "common/crypto.hpp"
#include "common/error.hpp"
#include "common/escape.hpp"
#include "common/logging.hpp"
#include "common/profiles/bridge_launch.hpp"
#include "common/profiles/codex_metadata.hpp"
#include "common/profiles/endpoint_url.hpp"
#include "common/profiles/pi_launch.hpp"
#include "common/profiles/runtime.hpp"
#include "common/unicode.hpp"
#include "common/url_userinfo.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>

namespace common::profiles::render {

using catalog::RenderRules;

namespace {

// Accepts ASCII letters, digits and underscores with no digit in front: "_A1" passes, "1A" and the
// empty name do not. The empty check must come first, because front() and begin() + 1 need at
// least one character.
bool is_env_key(std::string_view name) {
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (name.empty() || !letter(name.front())) return false;
  return std::all_of(name.begin() + 1, name.end(), [&](char c) { return letter(c) || (c >= '0' && c <= '9'); });
}

// Keeps an absent name (nullopt) apart from one that is present but empty. The view points into
// the map's own string, so it must not be used after that entry is changed or erased.
std::optional<std::string_view> variable(const TemplateVariables& variables, std::string_view name) {
  auto it = variables.find(std::string(name));
  if (it == variables.end()) return std::nullopt;
  return std::string_view(it->second);
}

// For callers to whom an absent variable and an empty one mean the same.
std::string_view variable_or_empty(const TemplateVariables& variables, std::string_view name) {
  return variable(variables, name).value_or(std::string_view());
}

bool is_codex_target(std::string_view launch_target) {
  return launch_target == "codex" || launch_target == "codex-desktop";
}

// Drops every pair whose name matches, repeated names included, and keeps the rest in their order.
void remove_env(EnvList& env, auto&& matches) {
  env.erase(std::remove_if(env.begin(), env.end(), [&](const auto& pair) { return matches(pair.first); }), env.end());
}

// Shared by add_codex_model_catalog, which names its file with it, and
// config_env_for_rendered_files, which recognizes such files by it; the two must stay in step.
constexpr std::string_view kCodexCatalogPrefix = "codex-model-catalog-";

// ---- Qwen Code ----

// Its OpenAI sign-in reads the key, the address and the model from these.
RenderRules qwen_rules() {
  RenderRules rules;
  rules.env = {{"OPENAI_API_KEY", "{{api_key}}"}, {"OPENAI_BASE_URL", "{{base_url}}"}, {"OPENAI_MODEL", "{{model}}"}};
  return rules;
}

// ---- OpenCode ----

constexpr std::string_view kOpencodeSchema = "https://opencode.ai/config.json";

RenderRules opencode_rules(std::string_view api_type) {
  std::string_view package;
  // Decides whether "setCacheKey" is written, and with it whether "apiKey" is the last member of
  // its JSON object.
  bool cache_key = true;
  if (api_type == "openai-responses") {
    package = "@ai-sdk/openai";
  } else if (api_type == "openai-chat") {
    package = "@ai-sdk/openai-compatible";
  } else if (api_type == "anthropic") {
    package = "@ai-sdk/anthropic";
    cache_key = false;
  } else {
    // An API kind without a package stops the launch here, before any template text is built.
    throw Error(fmt::format("opencode launch is not wired for api kind '{}'", api_type));
  }
  // Lines with placeholders are appended as plain strings and not through fmt::format, which would
  // turn "{{" into "{" and so destroy the placeholder before substitute sees it.
  std::string text;
  text += "{\n";
  text += fmt::format("  \"$schema\": \"{}\",\n", kOpencodeSchema);
  text += "  \"model\": \"{{provider_id}}/{{model|json}}\",\n";
  text += "  \"provider\": {\n";
  text += "    \"{{provider_id}}\": {\n";
  text += fmt::format("      \"npm\": \"{}\",\n", package);
  text += "      \"name\": \"{{provider_label|json}}\",\n";
  text += "      \"options\": {\n";
  text += "        \"baseURL\": \"{{base_url|json}}\",\n";
  // The single braces are for OpenCode to resolve and pass through substitute untouched, since it
  // looks for "{{". The key therefore travels in the environment and the file holds just a
  // reference to it. The comma depends on cache_key because JSON allows none after the last
  // member.
  text += std::string("        \"apiKey\": \"{env:HOLLOWMERE_OPENCODE_API_KEY}\"") + (cache_key ? ",\n" : "\n");
  if (cache_key) text += "        \"setCacheKey\": true\n";
  text += "      },\n";
  text += "      \"models\": {\n";
  text += "        \"{{model|json}}\": {\n";
  text += "          \"name\": \"{{model|json}}\"\n";
  text += "        }\n";
  text += "      }\n";
  text += "    }\n";
  text += "  }\n";
  text += "}\n";
  RenderRules rules;
  rules.env = catalog::btree_kv({{"HOLLOWMERE_OPENCODE_API_KEY", "{{api_key}}"}});
  // config_env_for_rendered_files points OPENCODE_CONFIG at this same file name, so a change here
  // needs the same change there.
  rules.settings_files.push_back({"opencode.json", std::move(text)});
  return rules;
}

// ---- Codex ----

// Where Codex finds the basic authorization of a login given in its
// provider's base URL.
constexpr std::string_view kCodexBaseUrlLoginVariable = "HOLLOWMERE_CODEX_BASE_URL_AUTHORIZATION";

// Codex takes its provider's address on its command line, which every
// account of the machine can read in /proc: a login in the address goes as
// the basic authorization it stands for, in a header Codex reads from its
// environment.
std::vector<std::string> codex_args(const TemplateVariables& variables, EnvList& env) {
  using bridge_launch::toml_string;
  const std::string_view provider_id = variable_or_empty(variables, "provider_id");
  const std::string_view window = variable_or_empty(variables, "model_context_window");
  const std::string_view label = variable_or_empty(variables, "provider_label");
  // Separates the login from the address, so that the base_url argument below is built from the
  // part without it.
  const url_userinfo::SplitLogin base_url = url_userinfo::split_login(variable_or_empty(variables, "base_url"));
  const std::string_view api_type = variable_or_empty(variables, "api_type");
  const std::string prefix = "model_providers." + std::string(provider_id);
  std::vector<std::pair<std::string, std::string>> pairs;
  if (!provider_id.empty()) pairs.emplace_back("model_provider", toml_string(provider_id));
  // Goes in bare, without toml_string, so that Codex reads a TOML integer and not a string;
  // "false" further down is bare for the same reason.
  if (!window.empty()) pairs.emplace_back("model_context_window", std::string(window));
  // The settings below live in the table "model_providers.<id>", so without an id there is no
  // table to put them in.
  if (!provider_id.empty()) {
    if (!label.empty()) pairs.emplace_back(prefix + ".name", toml_string(label));
    if (!base_url.url.empty()) pairs.emplace_back(prefix + ".base_url", toml_string(base_url.url));
    // The argument carries the variable's name while the value goes into the caller's environment.
    // A login without a password still gets its colon: user "u" alone is encoded as "u:", which
    // gives "Basic dTo=".
    if (base_url.user) {
      pairs.emplace_back(prefix + ".env_http_headers",
                         "{ Authorization = " + toml_string(kCodexBaseUrlLoginVariable) + " }");
      env.emplace_back(std::string(kCodexBaseUrlLoginVariable),
                       "Basic " + crypto::base64_encode(*base_url.user + ":" + base_url.password.value_or("")));
    }
    // "openai-chat" becomes "chat" and any other kind that is not empty becomes "responses"; an
    // empty kind leaves the setting out.
    if (!api_type.empty())
      pairs.emplace_back(prefix + ".wire_api", toml_string(api_type == "openai-chat" ? "chat" : "responses"));
    pairs.emplace_back(prefix + ".supports_websockets", "false");
    // Names the variable that Codex reads the key from. This function does not set it, so the
    // environment must get it elsewhere under the same name.
    pairs.emplace_back(prefix + ".env_key",
                       toml_string(provider_id == "azure" ? "AZURE_OPENAI_API_KEY" : "OPENAI_API_KEY"));
  }
  return command_args_for(pairs);
}

// ---- the Claude family ----

constexpr std::array<std::string_view, 10> kStandardClaudeKeys{
    "ANTHROPIC_MODEL",
    "ANTHROPIC_API_KEY",
    "ANTHROPIC_BASE_URL",
    "ANTHROPIC_AUTH_TOKEN",
    "CLAUDE_CODE_EFFORT_LEVEL",
    "CLAUDE_CODE_SUBAGENT_MODEL",
    "ANTHROPIC_DEFAULT_OPUS_MODEL",
    "ANTHROPIC_DEFAULT_HAIKU_MODEL",
    "ANTHROPIC_DEFAULT_SONNET_MODEL",
    "CLAUDE_CODE_AUTO_COMPACT_WINDOW",
};

// append_third_party_claude_env uses this table both to remove old settings and to write the new
// ones, so a switch added here is covered in both steps.
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kEndpointSwitches{{
    {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
    {"CLAUDE_CODE_ATTRIBUTION_HEADER", "0"},
    {"CLAUDE_CODE_ALWAYS_ENABLE_EFFORT", "1"},
    {"CLAUDE_CODE_DISABLE_EXPERIMENTAL_BETAS", "1"},
}};
constexpr std::string_view kMaxContextTokens = "CLAUDE_CODE_MAX_CONTEXT_TOKENS";

constexpr std::string_view kZaiModel = "glm-5.2";
constexpr std::string_view kZaiLongModel = "glm-5.2[1m]";
constexpr std::string_view kZaiSmallModel = "glm-4.7";
// Kept as text because it is compared with the decimal string that template_variables makes from
// the catalog's number.
constexpr std::string_view kZaiContextWindow = "1000000";
constexpr std::string_view kZaiTimeoutMs = "3000000";

// The first of the list's names with a value, else the variable (as present).
std::string first_of(const EnvList& env, std::initializer_list<std::string_view> names,
                     const TemplateVariables& variables, std::string_view fallback_variable) {
  // Returns a copy on purpose: callers go on to erase entries from the same list, which would
  // leave a view dangling. Empty entries are passed over, so the variable is used when no listed
  // name has a real value.
  for (std::string_view name : names)
    if (auto value = env_lookup(env, name)) return std::string(*value);
  return std::string(variable_or_empty(variables, fallback_variable));
}

using common::ascii::iequals;

}  // namespace

// ---- small helpers ----

void validate_rel_path(std::string_view rel_path) {
  if (rel_path.empty()) throw Error("rel_path is empty");
  if (rel_path.front() == '/' || rel_path.front() == '\\')
    throw Error(fmt::format("rel_path must not be absolute: '{}'", rel_path));
  size_t start = 0;
  // The "<=" lets the part after a trailing separator be looked at too; substr at exactly the end
  // is valid and gives an empty part. Whole parts are compared, so "a/.." and "a\..\b" are
  // rejected while "a..b" passes.
  while (start <= rel_path.size()) {
    size_t end = rel_path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = rel_path.size();
    if (rel_path.substr(start, end - start) == "..")
      throw Error(fmt::format("rel_path must not contain '..': '{}'", rel_path));
    start = end + 1;
  }
}

// Appends without looking for an earlier entry of the same name; callers that need a single entry
// remove the old ones first.
void push_env_if_nonempty(EnvList& env, std::string_view name, std::string_view value) {
  if (!value.empty()) env.emplace_back(std::string(name), std::string(value));
}

// Skips empty entries instead of stopping at them: with ("A", "") before ("A", "x") the result is
// "x". The view points into the list and does not survive a change to it.
std::optional<std::string_view> env_lookup(const EnvList& env, std::string_view name) {
  for (const auto& [key, value] : env)
    if (key == name && !value.empty()) return std::string_view(value);
  return std::nullopt;
}

// ---- template expansion ----

InsertEscape insert_escape_for(std::string_view rel_path) {
  return rel_path.ends_with(".toml") ? InsertEscape::TomlBasicString : InsertEscape::None;
}

std::string json_escape(std::string_view value) {
  std::string out;
  escape::json_into(out, value);
  return out;
}

std::string toml_basic_escape(std::string_view value) {
  std::string out;
  escape::toml_basic_into(out, value);
  return out;
}

// Works in one pass, copying text up to each placeholder and then its value. With a = x"y and b
// unknown, "{{a|json}}-{{b}}" becomes x\"y- because the quotation mark is escaped and the unknown
// name leaves nothing behind.
std::string substitute(std::string_view template_text, const TemplateVariables& variables, InsertEscape escape) {
  std::string out;
  out.reserve(template_text.size());
  size_t i = 0;
  while (i < template_text.size()) {
    size_t open = template_text.find("{{", i);
    if (open == std::string_view::npos) {
      out += template_text.substr(i);
      break;
    }
    out += template_text.substr(i, open - i);
    size_t close = template_text.find("}}", open + 2);
    if (close == std::string_view::npos) {
      out += template_text.substr(open);
      break;
    }
    // Moves past the placeholder before the name is looked up, so that the "continue" for an
    // unknown name still makes progress; otherwise the loop would find the same "{{" forever.
    i = close + 2;
    std::string_view inner = unicode::trim(template_text.substr(open + 2, close - open - 2));
    std::string_view name = inner;
    std::optional<std::string_view> filter;
    // Splits at the first bar, so a second one stays in the filter: "a|b|c" asks for a filter
    // "b|c", which is not known and gets the warning.
    if (size_t bar = inner.find('|'); bar != std::string_view::npos) {
      name = unicode::trim(inner.substr(0, bar));
      filter = unicode::trim(inner.substr(bar + 1));
    }
    auto found = variables.find(std::string(name));
    if (found == variables.end()) continue;
    const std::string& value = found->second;
    if (filter && *filter != "json")
      logging::get("common::profiles::render")
          ->warn("[profiles] unknown template filter '{}' on '{{{{ {} | {} }}}}'; substituting raw value", *filter,
                 name, *filter);
    // The TOML escape takes the place of the filter and is not added to it, so "{{model|json}}" in
    // a TOML file is escaped once. Without a filter the comparison with "json" is false and the
    // value goes in raw.
    if (escape == InsertEscape::TomlBasicString) escape::toml_basic_into(out, value);
    else if (filter == "json") escape::json_into(out, value);
    else out += value;
  }
  return out;
}

// ---- rendering ----

TemplateVariables template_variables(const schema::ProfileDef& profile, std::string_view api_type,
                                     const catalog::ProviderCatalog& provider, const catalog::EndpointDef& endpoint) {
  // Stands in when the profile has no settings for this API kind, so the endpoint's defaults
  // apply. It is static so that the reference below can bind to it without a copy.
  static const schema::ProfileApiConfig kNoConfig;
  auto it = profile.api_configs.find(std::string(api_type));
  const schema::ProfileApiConfig& config = it == profile.api_configs.end() ? kNoConfig : it->second;

  TemplateVariables vars;
  vars["provider_id"] = profile.provider;
  vars["provider_label"] = provider.label;
  vars["api_type"] = std::string(api_type);
  // Presence decides here: a configured address wins over the default even if it is empty, whereas
  // a blank model further down counts as not set.
  vars["base_url"] = config.base_url ? *config.base_url : endpoint.default_base_url;

  std::string model;
  // The order is the explicit model, the first enabled entry of the profile's list, then the
  // endpoint's first model; with none of these the model stays empty. A list with all entries
  // disabled also falls through to the endpoint.
  if (config.model && !unicode::trim(*config.model).empty()) {
    model = *config.model;
  } else {
    auto enabled = std::find_if(config.models.begin(), config.models.end(), [](const auto& m) { return m.enabled; });
    if (enabled != config.models.end()) model = enabled->id;
    else if (!endpoint.models.empty()) model = endpoint.models.front().id;
  }
  // Swaps the chosen name for the catalog's own id. The window variable is added just when the
  // catalog gives one, so for other models it is absent and not empty.
  if (const catalog::ModelDef* known = catalog::find_model(endpoint, model)) {
    model = known->id;
    if (known->context_window) vars["model_context_window"] = std::to_string(*known->context_window);
  }
  vars["model"] = std::move(model);
  vars["reasoning_effort"] = config.reasoning_effort.value_or("medium");
  // Comes last, so a credential replaces a value set above that has the same name, such as
  // "reasoning_effort". The model and address are exempt because they were settled above.
  for (const auto& [name, value] : profile.credentials)
    if (name != "model" && name != "base_url") vars.insert_or_assign(name, value);
  return vars;
}

// Returns a reference into the endpoint, so the endpoint must outlive its use.
const catalog::AuthModeDef& pick_auth_mode(const catalog::EndpointDef& endpoint, schema::AuthMode auth_mode) {
  const std::string_view mode = schema::auth_mode_name(auth_mode);
  for (const auto& candidate : endpoint.auth_modes)
    if (candidate.mode == mode) return candidate;
  throw Error(fmt::format("endpoint '{}' has no auth mode '{}'", endpoint.api_type, mode));
}

std::vector<std::string> command_args_for(std::span<const std::pair<std::string, std::string>> pairs) {
  std::vector<std::string> args;
  for (const auto& [key, value] : pairs) {
    args.emplace_back("-c");
    args.push_back(key + "=" + value);
  }
  return args;
}

std::optional<std::pair<std::string, std::string>> config_env_for_rendered_files(
    std::string_view launch_target, std::span<const RenderedSettingsFile> settings_files) {
  const bool only_catalogs = std::all_of(settings_files.begin(), settings_files.end(), [](const auto& file) {
    return file.rel_path.starts_with(kCodexCatalogPrefix);
  });
  if (settings_files.empty() || only_catalogs) return std::nullopt;
  if (launch_target == "opencode") return std::pair<std::string, std::string>("OPENCODE_CONFIG", "opencode.json");
  return std::nullopt;
}

RenderedProfile render(const schema::ProfileDef& profile, std::string_view api_type, std::string_view launch_target,
                       const catalog::ProviderCatalog& provider) {
  // at() throws std::out_of_range, not common::Error, when the profile lacks this API kind, which
  // is why the caller has to check first.
  const schema::ProfileApiConfig& config = profile.api_configs.at(std::string(api_type));
  std::optional<std::string_view> endpoint_id;
  if (config.endpoint_id) endpoint_id = *config.endpoint_id;
  const catalog::EndpointDef* endpoint = catalog::find_endpoint(provider, api_type, endpoint_id);
  if (!endpoint) {
    std::string message = fmt::format("provider '{}' has no endpoint for api_type '{}'", profile.provider, api_type);
    if (endpoint_id) message += fmt::format(" endpoint_id '{}'", *endpoint_id);
    throw Error(std::move(message));
  }
  // Runs before the targets part ways, so an auth mode the endpoint lacks is an error even for
  // targets that don't use its render rules.
  const catalog::AuthModeDef& auth_mode = pick_auth_mode(*endpoint, profile.auth_mode);
  TemplateVariables vars = template_variables(profile, api_type, provider, *endpoint);
  // A profile's Anthropic base is the one Anthropic's SDK puts "/v1/messages"
  // after; OpenCode's Anthropic package puts only "/messages".
  if (launch_target == "opencode" && api_type == "anthropic")
    if (auto base = variable(vars, "base_url"); base && !base->empty())
      vars["base_url"] = endpoint_url::versioned_base(*base);

  // This return and the next hand over the whole result, so none of the steps below apply to these
  // two targets.
  if (launch_target == "pi") {
    const std::string pi_id = pi_launch::provider_id(profile.id, api_type);
    return pi_launch::render_pi_provider(
        pi_provider_launch_config(profile.id, api_type, *endpoint, provider.label, vars, pi_id));
  }
  if (launch_target == "hm-agent")
    return pi_launch::render_hm_agent_provider(profile.id, api_type, *endpoint, provider.label, vars, profile.provider);
  // Holds the rules built here, while the pointer refers either to it or to rules inside the
  // catalog, which are then used without a copy. It must live as long as the pointer is used.
  RenderRules fixed;
  const RenderRules* rules = nullptr;
  if (launch_target == "opencode") {
    fixed = opencode_rules(api_type);
    rules = &fixed;
  } else if (launch_target == "qwen-code") {
    fixed = qwen_rules();
    rules = &fixed;
  } else if (auth_mode.render) {
    rules = &*auth_mode.render;
  } else {
    throw Error(
        fmt::format("auth mode '{}' has no render rules (only oauth flows skip rendering, which v1 doesn't expose)",
                    auth_mode.mode));
  }

  RenderedProfile out;
  // Names are checked before expansion and never expanded themselves. A value that comes out empty
  // drops the variable altogether, so the agent sees it as not set by the profile.
  for (const auto& [name, template_text] : rules->env) {
    if (!is_env_key(name)) throw Error(fmt::format("invalid env key in render rules: '{}'", name));
    push_env_if_nonempty(out.env, name, substitute(template_text, vars));
  }
  if ((launch_target == "claude" || launch_target == "claude-desktop") && api_type == "anthropic")
    normalize_claude_env(out.env, vars);
  for (const auto& file : rules->settings_files) {
    validate_rel_path(file.rel_path);
    out.settings_files.push_back(
        {file.rel_path, substitute(file.template_text, vars, insert_escape_for(file.rel_path))});
  }
  // Assigns the argument list, so it has to run before add_codex_model_catalog, which appends to
  // it. It also gets the environment, to add the login header's variable.
  if (is_codex_target(launch_target)) out.args = codex_args(vars, out.env);
  if (launch_target == "qwen-code") out.args = qwen_args();
  if (auto model = variable(vars, "model"); model && !model->empty()) {
    ModelCapabilities capabilities;
    capabilities.content = endpoint->capabilities.content;
    if (const catalog::ModelDef* known = catalog::find_model(*endpoint, *model)) {
      capabilities.context_window = known->context_window;
      // Joins the model's content abilities to the endpoint's, so a known model can add some but
      // not take any away.
      capabilities.content |= known->capabilities;
    }
    add_codex_model_catalog(profile.id, launch_target, vars, capabilities, out.settings_files, out.args);
  }
  // Looks at the finished file list, so it must follow the last step that adds a file.
  out.config_env = config_env_for_rendered_files(launch_target, out.settings_files);
  return out;
}

// The person's own settings may choose another sign-in (Qwen OAuth, say):
// the profile's key is the one for this launch.
std::vector<std::string> qwen_args() { return {"--auth-type", "openai"}; }

pi_launch::PiProviderLaunchConfig pi_provider_launch_config(std::string_view profile_id, std::string_view api_type,
                                                            const catalog::EndpointDef& endpoint,
                                                            std::string_view provider_label,
                                                            const TemplateVariables& variables,
                                                            std::string_view pi_provider_id) {
  pi_launch::PiProviderLaunchConfig config;
  config.model = variable_or_empty(variables, "model");
  config.api_key = variable_or_empty(variables, "api_key");
  config.base_url = variable_or_empty(variables, "base_url");
  config.capabilities = endpoint.capabilities.content;
  if (auto model = variable(variables, "model"))
    if (const catalog::ModelDef* known = catalog::find_model(endpoint, *model)) {
      // Only a model the catalog knows sets the window here; its content abilities are added to
      // the endpoint's.
      config.context_window = known->context_window;
      config.capabilities |= known->capabilities;
    }
  config.headers = endpoint.headers;
  config.reasoning = endpoint.capabilities.reasoning_effort;
  config.auth_header = endpoint.auth_header;
  config.provider_id = pi_provider_id;
  config.extension_name = pi_provider_id;
  config.profile_id = profile_id;
  config.provider_label = provider_label;
  config.api_type = api_type;
  return config;
}

void add_codex_model_catalog(std::string_view profile_id, std::string_view launch_target,
                             const TemplateVariables& variables, const ModelCapabilities& capabilities,
                             std::vector<RenderedSettingsFile>& settings_files, std::vector<std::string>& args) {
  if (!is_codex_target(launch_target)) return;
  const std::string_view model = variable_or_empty(variables, "model");
  const std::string_view label = variable_or_empty(variables, "provider_label");
  if (model.empty() || label.empty()) return;
  const codex_metadata::CodexModelCatalogSpec spec{capabilities.context_window, model, label, capabilities.content};
  auto catalog_text = codex_metadata::build_model_catalog_json({&spec, 1});
  // Without a catalog text neither argument is added, so Codex is never pointed at a file that is
  // not in the list.
  if (!catalog_text) return;
  const std::string_view provider_id = variable_or_empty(variables, "provider_id");
  if (!provider_id.empty())
    if (auto models = codex_metadata::build_provider_models_toml({&spec, 1})) {
      args.emplace_back("-c");
      // The value is already TOML and goes in unquoted, unlike the path below, which toml_string
      // turns into a string.
      args.push_back("model_providers." + std::string(provider_id) + ".models=" + *models);
    }
  const std::string file_name = std::string(kCodexCatalogPrefix) + bridge_launch::file_slug(model) + ".json";
  // The file name is derived from the model's name, which a profile can set freely, so it passes
  // the same check as the catalog's paths.
  validate_rel_path(file_name);
  // Codex gets the path inside the profile's state folder, while the settings file keeps just the
  // relative name. Both start from file_name, so they refer to the same file.
  const std::string path = unicode::from_utf8_lossy((runtime::profile_state_dir(profile_id) / file_name).native());
  args.emplace_back("-c");
  args.push_back("model_catalog_json=" + bridge_launch::toml_string(path));
  settings_files.push_back({file_name, std::move(*catalog_text)});
}

// ---- the Claude family ----

bool is_standardized_claude_env_key(std::string_view name) {
  return std::find(kStandardClaudeKeys.begin(), kStandardClaudeKeys.end(), name) != kStandardClaudeKeys.end();
}

void normalize_claude_env(EnvList& env, const TemplateVariables& variables) {
  if (variable(variables, "provider_id") == "zai") {
    normalize_zai_claude_env(env, variables);
    return;
  }
  // These values are copied out before remove_env deletes their sources. The API key wins over the
  // auth token and the winner is written under both names: an environment with just
  // ANTHROPIC_AUTH_TOKEN=t ends with both set to t.
  const std::string token = first_of(env, {"ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN"}, variables, "api_key");
  const std::string base_url = first_of(env, {"ANTHROPIC_BASE_URL"}, variables, "base_url");
  const std::string model = first_of(env, {"ANTHROPIC_MODEL"}, variables, "model");
  const std::string window(variable_or_empty(variables, "model_context_window"));
  // Clears all ten standard names, of which at most five are written back. The effort level, the
  // subagent model and the three default models are therefore dropped, as is an auto-compact
  // window set by a template, since the new one comes from the variables alone.
  remove_env(env, is_standardized_claude_env_key);
  push_env_if_nonempty(env, "ANTHROPIC_API_KEY", token);
  push_env_if_nonempty(env, "ANTHROPIC_AUTH_TOKEN", token);
  push_env_if_nonempty(env, "ANTHROPIC_BASE_URL", base_url);
  push_env_if_nonempty(env, "ANTHROPIC_MODEL", model);
  push_env_if_nonempty(env, "CLAUDE_CODE_AUTO_COMPACT_WINDOW", window);
  append_third_party_claude_env(env, variables);
}

void normalize_zai_claude_env(EnvList& env, const TemplateVariables& variables) {
  // Here the auth token wins over the API key, and it is the one name written back.
  const std::string token = first_of(env, {"ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_API_KEY"}, variables, "api_key");
  const std::string base_url = first_of(env, {"ANTHROPIC_BASE_URL"}, variables, "base_url");
  std::string model = first_of(env, {"ANTHROPIC_DEFAULT_SONNET_MODEL", "ANTHROPIC_MODEL"}, variables, "model");
  const std::string_view known_window = variable_or_empty(variables, "model_context_window");
  // "GLM-5.2" with a known window of 1000000 becomes "glm-5.2[1m]"; with another window, or none,
  // the name stays as given.
  if (iequals(model, kZaiModel) && known_window == kZaiContextWindow) model = kZaiLongModel;
  // "glm-5.2" and its long form pair with "glm-4.7" for the Haiku slot; any other model fills all
  // three slots itself.
  const std::string small(model == kZaiModel || model == kZaiLongModel ? kZaiSmallModel : std::string_view(model));
  std::string window(known_window);
  // Covers a long name that was chosen directly and has no window in the catalog: "glm-5.2[1m]"
  // then gets 1000000.
  if (window.empty() && model == kZaiLongModel) window = kZaiContextWindow;
  // Goes beyond the ten standard names to two more that are set below, so that values from the
  // templates don't remain as duplicates.
  remove_env(env, [](std::string_view name) {
    return is_standardized_claude_env_key(name) || name == "API_TIMEOUT_MS" ||
           name == "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC";
  });
  push_env_if_nonempty(env, "ANTHROPIC_AUTH_TOKEN", token);
  push_env_if_nonempty(env, "ANTHROPIC_BASE_URL", base_url);
  push_env_if_nonempty(env, "ANTHROPIC_DEFAULT_HAIKU_MODEL", small);
  push_env_if_nonempty(env, "ANTHROPIC_DEFAULT_SONNET_MODEL", model);
  push_env_if_nonempty(env, "ANTHROPIC_DEFAULT_OPUS_MODEL", model);
  push_env_if_nonempty(env, "CLAUDE_CODE_AUTO_COMPACT_WINDOW", window);
  push_env_if_nonempty(env, "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1");
  push_env_if_nonempty(env, "API_TIMEOUT_MS", kZaiTimeoutMs);
  // Removes the traffic switch pushed above and adds it again from its table, so it still occurs
  // once.
  append_third_party_claude_env(env, variables);
}

void append_third_party_claude_env(EnvList& env, const TemplateVariables& variables) {
  // Removing before appending makes a repeated call give the same list. The context limit is
  // removed as well, so with no known window an old value does not survive.
  remove_env(env, [](std::string_view name) {
    return name == kMaxContextTokens || std::any_of(kEndpointSwitches.begin(), kEndpointSwitches.end(),
                                                    [&](const auto& s) { return s.first == name; });
  });
  for (const auto& [name, value] : kEndpointSwitches) push_env_if_nonempty(env, name, value);
  push_env_if_nonempty(env, kMaxContextTokens, variable_or_empty(variables, "model_context_window"));
}

}  // namespace common::profiles::render
