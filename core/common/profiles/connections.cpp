#include "common/profiles/connections.hpp"

#include "common/config/store.hpp"
#include "common/config/view.hpp"
#include "common/error.hpp"
#include "common/unicode.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace common::profiles::connections {

namespace {

using agent_state::ProfileBridgeModelPreference;
using agent_state::ProfileBridgePreference;
using agent_state::ProfileConnectionPreference;

constexpr std::array<std::string_view, 4> kApiKinds{"anthropic", "openai-chat", "openai-responses", "gemini"};

constexpr std::array<std::string_view, 1> kAnthropic{"anthropic"};
constexpr std::array<std::string_view, 1> kResponses{"openai-responses"};
constexpr std::array<std::string_view, 1> kGemini{"gemini"};
constexpr std::array<std::string_view, 1> kChat{"openai-chat"};
constexpr std::array<std::string_view, 3> kMulti{"anthropic", "openai-responses", "openai-chat"};
constexpr std::array<std::string_view, 3> kOpencode{"openai-responses", "openai-chat", "anthropic"};

struct TargetRow {
  std::array<std::string_view, 4> agents;
  std::string_view client;
  std::array<std::string_view, 4> candidates;
};

constexpr std::array<TargetRow, 4> kTargetRows{{
    {{"claude", "claude-desktop", "pi", "opencode"},
     "anthropic",
     {"openai-responses", "gemini", "openai-chat", "anthropic"}},
    {{"codex", "codex-desktop", "pi", "opencode"},
     "openai-responses",
     {"anthropic", "gemini", "openai-chat", "openai-responses"}},
    {{"pi", "opencode", "qwen-code", ""}, "openai-chat", {"anthropic", "gemini", "openai-chat", "openai-responses"}},
    {{"gemini", "", "", ""}, "gemini", {"openai-chat", "openai-responses", "anthropic", ""}},
}};

template <class Range>
bool contains(const Range& range, std::string_view value) {
  return std::find(std::begin(range), std::end(range), value) != std::end(range);
}

std::optional<std::string> trimmed_non_blank(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view trimmed = unicode::trim(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

struct LaunchTargetRow {
  std::string_view id;
  std::string_view label;
};

constexpr std::array<LaunchTargetRow, 9> kLaunchTargets{{
    {"claude", "Claude Code"},
    {"claude-desktop", "Claude Desktop"},
    {"codex", "Codex"},
    {"codex-desktop", "ChatGPT Desktop (Codex)"},
    {"gemini", "Gemini CLI"},
    {"hm-agent", "Hollowmere Agent"},
    {"pi", "Pi"},
    {"opencode", "OpenCode"},
    {"qwen-code", "Qwen Code"},
}};

const schema::ProfileApiConfig* enabled_config(const schema::ProfileDef& profile, std::string_view api_type) {
  auto it = profile.api_configs.find(std::string(api_type));
  if (it == profile.api_configs.end() || !it->second.enabled) return nullptr;
  return &it->second;
}

// The entry's target, else the recommended one; nothing when neither exists.
std::optional<std::string> bridge_target_of(const ProfileBridgePreference& entry, std::span<const std::string> enabled,
                                            std::string_view agent_id, std::string_view client_api_type) {
  if (entry.target_api_type) return entry.target_api_type;
  return recommended_bridge_target(enabled, agent_id, client_api_type);
}

const ProfileBridgePreference* enabled_bridge_entry(const ProfileConnectionPreference& preference,
                                                    std::string_view client_api_type) {
  auto it = preference.bridge.find(std::string(client_api_type));
  if (it == preference.bridge.end() || !it->second.enabled) return nullptr;
  return &it->second;
}

}  // namespace

std::span<const std::string_view> agent_client_api_types(std::string_view agent_id) {
  if (agent_id == "claude" || agent_id == "claude-desktop") return kAnthropic;
  if (agent_id == "codex" || agent_id == "codex-desktop") return kResponses;
  if (agent_id == "gemini") return kGemini;
  if (agent_id == "pi" || agent_id == "hm-agent") return kMulti;
  if (agent_id == "opencode") return kOpencode;
  if (agent_id == "qwen-code") return kChat;
  return {};
}

std::optional<std::string> recommended_client_api_type(const schema::ProfileDef& profile, std::string_view agent_id) {
  auto kinds = agent_client_api_types(agent_id);
  if (kinds.empty()) return std::nullopt;
  std::vector<std::string> enabled = schema::enabled_api_types(profile);
  for (std::string_view kind : kinds)
    if (contains(enabled, kind)) return std::string(kind);
  return std::string(kinds.front());
}

std::optional<std::string> recommended_bridge_target(std::span<const std::string> enabled_api_types,
                                                     std::string_view agent_id, std::string_view client_api_type) {
  for (const TargetRow& row : kTargetRows) {
    if (row.client != client_api_type || !contains(row.agents, agent_id) || agent_id.empty()) continue;
    for (std::string_view candidate : row.candidates)
      if (!candidate.empty() && contains(enabled_api_types, candidate)) return std::string(candidate);
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> validate_bridge_target(const schema::ProfileDef& profile, std::string_view target) {
  if (!contains(schema::enabled_api_types(profile), target))
    return fmt::format("profile '{}' does not expose api kind '{}'", profile.id, target);
  if (contains(kApiKinds, target)) return std::nullopt;
  return fmt::format("api kind '{}' cannot be used as a bridge target", target);
}

std::map<std::string, std::string> prune_bridge_headers(std::map<std::string, std::string> headers) {
  std::map<std::string, std::string> out;
  for (auto& [name, value] : headers) {
    std::string_view trimmed = unicode::trim(name);
    if (!trimmed.empty()) out.insert_or_assign(std::string(trimmed), std::move(value));
  }
  return out;
}

ProfileConnectionPreference sanitize_profile_connection_preference(const schema::ProfileDef& profile,
                                                                   std::string_view agent_id,
                                                                   ProfileConnectionPreference preference) {
  auto client_kinds = agent_client_api_types(agent_id);
  if (client_kinds.empty()) throw Error(fmt::format("unsupported connection target: '{}'", agent_id));
  std::vector<std::string> enabled = schema::enabled_api_types(profile);

  std::string selected = trimmed_non_blank(preference.selected_api_type)
                             .value_or(recommended_client_api_type(profile, agent_id).value_or(std::string()));
  if (!contains(client_kinds, selected))
    throw Error(fmt::format("{} does not support api kind '{}'", agent_id, selected));

  auto fail_if = [](const std::optional<std::string>& fault) {
    if (fault) throw Error(*fault);
  };

  std::map<std::string, ProfileBridgePreference> bridge;
  for (auto& [raw_key, entry] : preference.bridge) {
    std::string key(unicode::trim(raw_key));
    if (key.empty()) continue;
    if (!contains(client_kinds, key)) throw Error(fmt::format("{} does not support api kind '{}'", agent_id, key));

    std::optional<std::string> target = trimmed_non_blank(entry.target_api_type);
    if (entry.enabled && target) {
      fail_if(validate_bridge_target(profile, *target));
    } else if (entry.enabled) {
      target = recommended_bridge_target(enabled, agent_id, key);
      if (!target)
        throw Error(fmt::format("profile '{}' has no API kind that can be used as a bridge target", profile.id));
      fail_if(validate_bridge_target(profile, *target));
    } else if (target && validate_bridge_target(profile, *target)) {
      target.reset();
    }

    ProfileBridgePreference clean;
    clean.enabled = entry.enabled;
    clean.target_api_type = std::move(target);
    for (auto& model : entry.models) {
      std::optional<std::string> upstream = trimmed_non_blank(model.upstream_model);
      if (!upstream) continue;
      clean.models.push_back(ProfileBridgeModelPreference{std::move(upstream), trimmed_non_blank(model.fake_model_id),
                                                          model.capabilities});
    }
    if (entry.enabled) clean.headers = prune_bridge_headers(std::move(entry.headers));
    if (!clean.enabled && !clean.target_api_type && clean.models.empty()) continue;
    bridge.insert_or_assign(std::move(key), std::move(clean));
  }

  ProfileConnectionPreference out;
  out.selected_api_type = std::move(selected);
  out.bridge = std::move(bridge);
  return out;
}

Json write_record(const ProfileLaunchTarget& in) {
  Json out = Json::object();
  out["id"] = in.id;
  out["label"] = in.label;
  out["api_type"] = in.api_type;
  if (in.bridge_target_api_type) out["bridge_target_api_type"] = *in.bridge_target_api_type;
  return out;
}

MergedConnections merged_profile_connections() {
  MergedConnections out;
  for (auto& profile : schema::list())
    if (!profile.connections.empty()) out.insert_or_assign(profile.id, std::move(profile.connections));
  return out;
}

std::optional<ProfileAgentRoute> resolve_profile_agent_route_with_connections(const schema::ProfileDef& profile,
                                                                              std::string_view agent_id,
                                                                              const MergedConnections& connections) {
  auto client_kinds = agent_client_api_types(agent_id);
  if (client_kinds.empty()) return std::nullopt;
  const ProfileConnectionPreference* preference = nullptr;
  if (auto by_profile = connections.find(profile.id); by_profile != connections.end())
    if (auto by_agent = by_profile->second.find(std::string(agent_id)); by_agent != by_profile->second.end())
      preference = &by_agent->second;
  const std::vector<std::string> enabled = schema::enabled_api_types(profile);

  std::optional<std::string> client;
  if (preference && preference->selected_api_type && contains(client_kinds, *preference->selected_api_type)) {
    const std::string& selected = *preference->selected_api_type;
    bool usable = contains(enabled, selected);
    if (!usable)
      if (const ProfileBridgePreference* entry = enabled_bridge_entry(*preference, selected)) {
        auto target = bridge_target_of(*entry, enabled, agent_id, selected);
        usable = target && !validate_bridge_target(profile, *target);
      }
    if (usable) client = selected;
  }
  if (!client) client = recommended_client_api_type(profile, agent_id);
  if (!client) return std::nullopt;

  if (preference)
    if (const ProfileBridgePreference* entry = enabled_bridge_entry(*preference, *client)) {
      auto target = bridge_target_of(*entry, enabled, agent_id, *client);
      if (!target) return std::nullopt;
      if (!validate_bridge_target(profile, *target)) {
        ProfileAgentRoute route;
        route.api_type = *client;
        route.bridge_model_routes = bridge_model_routes(profile, entry, *target);
        route.bridge_target_api_type = std::move(target);
        return route;
      }
    }
  if (!contains(enabled, *client)) return std::nullopt;
  return ProfileAgentRoute{*client, {}, std::nullopt};
}

std::optional<ProfileAgentRoute> resolve_profile_agent_route(const schema::ProfileDef& profile,
                                                             std::string_view agent_id) {
  auto route = resolve_profile_agent_route_with_connections(profile, agent_id, merged_profile_connections());
  if (route && config::ensure_loaded()->service_side.image_input.is_configured())
    for (auto& model : route->bridge_model_routes) model.capabilities.image_input = true;
  return route;
}

bool profile_can_launch_agent(const schema::ProfileDef& profile, std::string_view agent_id) {
  return resolve_profile_agent_route(profile, agent_id).has_value();
}

std::vector<ProfileLaunchTarget> launch_targets_for_profile_with_connections(const schema::ProfileDef& profile,
                                                                             const MergedConnections& connections) {
  std::vector<ProfileLaunchTarget> out;
  for (const LaunchTargetRow& row : kLaunchTargets) {
    auto route = resolve_profile_agent_route_with_connections(profile, row.id, connections);
    if (!route) continue;
    out.push_back(ProfileLaunchTarget{std::move(route->api_type), std::move(route->bridge_target_api_type),
                                      std::string(row.id), std::string(row.label)});
  }
  return out;
}

const catalog::EndpointDef* endpoint_for(const schema::ProfileDef& profile, std::string_view api_type) {
  const catalog::ProviderCatalog* provider = catalog::get(profile.provider);
  if (!provider) return nullptr;
  if (const schema::ProfileApiConfig* config = enabled_config(profile, api_type)) {
    std::optional<std::string_view> endpoint_id;
    if (config->endpoint_id) endpoint_id = *config->endpoint_id;
    return catalog::find_endpoint(*provider, api_type, endpoint_id);
  }
  return catalog::find_endpoint(*provider, api_type, std::nullopt);
}

std::optional<std::vector<schema::ProfileModelConfig>> api_config_models(const schema::ProfileDef& profile,
                                                                         std::string_view api_type) {
  const schema::ProfileApiConfig* config = enabled_config(profile, api_type);
  if (!config) return std::nullopt;
  std::vector<schema::ProfileModelConfig> out;
  for (const auto& model : config->models)
    if (model.enabled) out.push_back(model);
  return out;
}

ProfileBridgeModelRoute model_route(const schema::ProfileDef& profile, std::string_view api_type,
                                    std::string requested_model, std::optional<std::string> exposed_id,
                                    const catalog::ContentCapabilities& capabilities) {
  const std::string name(unicode::trim(requested_model));
  std::optional<std::string> upstream;
  if (auto configured = api_config_models(profile, api_type)) {
    auto find_entry = [&](std::string_view id) -> std::optional<std::string> {
      for (const auto& entry : *configured)
        if (entry.id == id) return entry.id;
      return std::nullopt;
    };
    if (auto base = catalog::strip_bracket_suffix(name)) upstream = find_entry(*base);
    if (!upstream) upstream = find_entry(name);
  }
  if (!upstream)
    if (const catalog::EndpointDef* endpoint = endpoint_for(profile, api_type))
      upstream = catalog::canonical_model_id(*endpoint, name);
  ProfileBridgeModelRoute route;
  route.upstream_model = upstream.value_or(name);
  route.fake_model_id = trimmed_non_blank(exposed_id).value_or(name);
  route.capabilities = capabilities;
  return route;
}

std::vector<ProfileBridgeModelRoute> dedupe_model_routes(std::vector<ProfileBridgeModelRoute> routes) {
  std::vector<ProfileBridgeModelRoute> out;
  for (auto& route : routes) {
    if (route.upstream_model.empty() || route.fake_model_id.empty()) continue;
    auto kept = std::find_if(out.begin(), out.end(),
                             [&](const ProfileBridgeModelRoute& r) { return r.fake_model_id == route.fake_model_id; });
    if (kept == out.end()) {
      out.push_back(std::move(route));
      continue;
    }
    kept->capabilities |= route.capabilities;
  }
  return out;
}

std::vector<ProfileBridgeModelRoute> bridge_model_routes(const schema::ProfileDef& profile,
                                                         const ProfileBridgePreference* preference,
                                                         std::string_view target_api_type) {
  std::vector<ProfileBridgeModelRoute> routes;
  if (preference && !preference->models.empty()) {
    for (const auto& model : preference->models)
      if (auto upstream = trimmed_non_blank(model.upstream_model))
        routes.push_back(model_route(profile, target_api_type, std::move(*upstream),
                                     trimmed_non_blank(model.fake_model_id), model.capabilities));
    return dedupe_model_routes(std::move(routes));
  }

  const catalog::EndpointDef* endpoint = endpoint_for(profile, target_api_type);
  std::optional<std::string> default_model;
  if (const schema::ProfileApiConfig* config = enabled_config(profile, target_api_type)) {
    default_model = trimmed_non_blank(config->model);
    for (const auto& model : config->models) {
      if (default_model) break;
      if (model.enabled) default_model = trimmed_non_blank(model.id);
    }
  }
  if (!default_model && endpoint && !endpoint->models.empty())
    default_model = trimmed_non_blank(endpoint->models.front().id);
  if (default_model) routes.push_back(model_route(profile, target_api_type, std::move(*default_model), {}, {}));

  if (auto configured = api_config_models(profile, target_api_type); configured && !configured->empty()) {
    for (const auto& model : *configured)
      if (auto id = trimmed_non_blank(model.id))
        routes.push_back(model_route(profile, target_api_type, std::move(*id), {}, model.capabilities));
  } else if (endpoint) {
    for (const auto& model : endpoint->models)
      if (auto id = trimmed_non_blank(model.id)) routes.push_back(model_route(profile, target_api_type, *id, {}, {}));
  }
  return dedupe_model_routes(std::move(routes));
}

bool is_claude_usable_model_id(std::string_view model_id) {
  std::string_view base = catalog::strip_bracket_suffix(model_id).value_or(model_id);
  std::string id(unicode::trim(base));
  for (char& c : id)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (id.empty()) return false;
  static constexpr std::array<std::string_view, 14> kOtherVendors{"deepseek", "gemini", "glm",    "gpt",     "grok",
                                                                  "kimi",     "llama",  "mimo",   "minimax", "moonshot",
                                                                  "nemotron", "nvidia", "openai", "qwen"};
  for (std::string_view vendor : kOtherVendors)
    if (id.find(vendor) != std::string::npos) return false;
  if (id.find("claude") != std::string::npos || id.find("anthropic") != std::string::npos) return true;
  static constexpr std::array<std::string_view, 5> kFamilies{"sonnet", "opus", "haiku", "fable", "mythos"};
  for (std::string_view family : kFamilies)
    if (id == family || (id.starts_with(family) && id.size() > family.size() && id[family.size()] == '-')) return true;
  return false;
}

Json bridge_model_listing_entry(const schema::ProfileDef& profile, const ProfileBridgeModelRoute& route,
                                const BridgeModelMetadata& metadata, bool service_image_input) {
  const bool image = metadata.capabilities.image_input || service_image_input;
  const bool file = metadata.capabilities.file_input;
  Json modalities = Json::array({"text"});
  if (image) modalities.push_back("image");
  if (file) modalities.push_back("file");
  Json window = metadata.context_window ? Json(*metadata.context_window) : Json(nullptr);
  Json out = Json::object();
  out["id"] = route.fake_model_id;
  out["model"] = route.fake_model_id;
  out["type"] = "model";
  out["object"] = "model";
  out["display_name"] = route.fake_model_id;
  out["displayName"] = route.fake_model_id;
  out["owned_by"] = profile.provider;
  out["created"] = 0;
  out["created_at"] = nullptr;
  out["context_window"] = window;
  out["contextWindow"] = window;
  out["max_context_window"] = window;
  out["maxContextWindow"] = window;
  out["input_modalities"] = modalities;
  out["inputModalities"] = modalities;
  Json capabilities = Json::object();
  capabilities["image_input"] = image;
  capabilities["file_input"] = file;
  capabilities["web_search"] = metadata.capabilities.web_search;
  out["capabilities"] = std::move(capabilities);
  return out;
}

}  // namespace common::profiles::connections
