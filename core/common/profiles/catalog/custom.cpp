/*
 * Assembles the "custom" provider in code: three endpoints, one per API kind, each with a single
 * API-key mode and the templates that turn a profile into environment variables and settings
 * files. The two OpenAI kinds share one rule builder and differ in the wire API and reasoning
 * effort they pass to it. The double-brace placeholders are left in the text here, to be filled
 * when a profile is rendered.
 */
#include "common/profiles/catalog/custom.hpp"

namespace common::profiles::catalog::custom {

namespace {

constexpr std::string_view kAuthJson =
    "{\n"
    "  \"OPENAI_API_KEY\": \"{{api_key|json}}\"\n"
    "}\n";

// Both arguments are pasted in without escaping, so they must be fit for a quoted TOML string.
// Either may itself be a placeholder.
std::string config_toml(std::string_view reasoning_effort, std::string_view wire_api) {
  std::string out;
  out += "model = \"{{model}}\"\n";
  out += "model_provider = \"custom\"\n";
  out += "model_reasoning_effort = \"" + std::string(reasoning_effort) + "\"\n";
  out += "disable_response_storage = true\n";
  out += "\n";
  // The keys above must stay before this header, since TOML would otherwise put them in the table.
  // The table's last name part must equal the model_provider value.
  out += "[model_providers.custom]\n";
  out += "name = \"Custom\"\n";
  out += "base_url = \"{{base_url}}\"\n";
  out += "wire_api = \"" + std::string(wire_api) + "\"\n";
  out += "supports_websockets = false\n";
  out += "requires_openai_auth = true\n";
  return out;
}

// Id, base URL and models stay unset, so the endpoint is looked up by its API kind.
EndpointDef endpoint(std::string_view api_type, bool reasoning_effort, RenderRules render) {
  EndpointDef e;
  e.api_type = api_type;
  e.capabilities.reasoning_effort = reasoning_effort;
  AuthModeDef mode;
  mode.mode = "api_key";
  mode.label = "Use API key";
  mode.fields.push_back(FieldDef{.name = "api_key", .label = "API key", .secret = true, .required = true});
  mode.render = std::move(render);
  e.auth_modes.push_back(std::move(mode));
  return e;
}

RenderRules openai_rules(std::string_view reasoning_effort, std::string_view wire_api) {
  RenderRules r;
  r.env = btree_kv({{"OPENAI_API_KEY", "{{api_key}}"}});
  r.settings_files.push_back({"config.toml", config_toml(reasoning_effort, wire_api)});
  r.settings_files.push_back({"auth.json", std::string(kAuthJson)});
  return r;
}

ProviderCatalog build() {
  ProviderCatalog p;
  p.id = "custom";
  p.label = "Custom";
  p.icon = "\u2728";
  RenderRules anthropic;
  anthropic.env = btree_kv({
      {"ANTHROPIC_API_KEY", "{{api_key}}"},
      {"ANTHROPIC_BASE_URL", "{{base_url}}"},
      {"ANTHROPIC_MODEL", "{{model}}"},
  });
  p.endpoints.push_back(endpoint("anthropic", false, std::move(anthropic)));
  p.endpoints.push_back(endpoint("openai-responses", true, openai_rules("{{reasoning_effort}}", "responses")));
  // This endpoint does not declare reasoning effort, so its config gets the fixed "high" where the
  // responses endpoint has a placeholder.
  p.endpoints.push_back(endpoint("openai-chat", false, openai_rules("high", "chat")));
  return p;
}

}  // namespace

const ProviderCatalog& custom() {
  static const ProviderCatalog provider = build();
  return provider;
}

}  // namespace common::profiles::catalog::custom
