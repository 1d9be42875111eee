#include "common/profiles/connections.hpp"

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
    {{"pi", "opencode", "", ""}, "openai-chat", {"anthropic", "gemini", "openai-chat", "openai-responses"}},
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

}  // namespace

std::span<const std::string_view> agent_client_api_types(std::string_view agent_id) {
  if (agent_id == "claude" || agent_id == "claude-desktop") return kAnthropic;
  if (agent_id == "codex" || agent_id == "codex-desktop") return kResponses;
  if (agent_id == "gemini") return kGemini;
  if (agent_id == "pi" || agent_id == "hm-agent") return kMulti;
  if (agent_id == "opencode") return kOpencode;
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

}  // namespace common::profiles::connections
