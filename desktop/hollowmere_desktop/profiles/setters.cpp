#include "hollowmere_desktop/profiles/setters.hpp"

#include "common/config/store.hpp"
#include "common/error.hpp"
#include "common/profiles.hpp"
#include "common/resources/agents.hpp"
#include "common/unicode.hpp"
#include "hollowmere_desktop/profiles/preferences.hpp"

#include <fmt/format.h>

#include <array>

namespace hollowmere_desktop::profiles::setters {
namespace {

using common::Json;

constexpr std::array<std::string_view, 7> kConnectionTargets{"claude", "codex",          "gemini",       "opencode",
                                                             "pi",     "claude-desktop", "codex-desktop"};

const common::resources::AgentDef& known_agent(std::string_view agent_id) {
  const auto* def = common::resources::agent_by_alias(agent_id);
  if (!def) throw common::Error(fmt::format("unknown agent: '{}'", agent_id));
  return *def;
}

bool has_line_break(std::string_view text) {
  return text.find_first_of(std::string_view("\0\n\r", 3)) != std::string_view::npos;
}

}  // namespace

std::vector<std::string> sanitize_arg_list(std::string_view label, const std::vector<std::string>& list) {
  if (list.size() > kMaxLaunchArgs)
    throw common::Error(fmt::format("{} launch args cannot exceed {} entries", label, kMaxLaunchArgs));
  std::vector<std::string> out;
  for (const auto& entry : list) {
    const std::string_view trimmed = common::unicode::trim(entry);
    if (trimmed.empty()) continue;
    if (has_line_break(trimmed)) throw common::Error(fmt::format("{} launch args cannot contain line breaks", label));
    out.emplace_back(trimmed);
  }
  return out;
}

common::agent_state::AgentLaunchArgs sanitize_agent_launch_args(const common::agent_state::AgentLaunchArgs& args) {
  common::agent_state::AgentLaunchArgs out;
  out.terminal = sanitize_arg_list("terminal", args.terminal);
  out.acp = sanitize_arg_list("acp", args.acp);
  return out;
}

std::string validate_connection_agent_id(std::string_view agent_id) {
  for (std::string_view target : kConnectionTargets)
    if (target == agent_id) return std::string(agent_id);
  throw common::Error(fmt::format("unsupported connection target: '{}'", agent_id));
}

void set_profile_connection(std::string_view profile_id, std::string_view agent_id,
                            common::agent_state::ProfileConnectionPreference preference) {
  const std::string agent = validate_connection_agent_id(agent_id);
  bool found = false;
  try {
    found = common::profiles::set_profile_connection(profile_id, agent, std::move(preference));
  } catch (const common::Error& e) {
    throw common::Error(e.message());
  }
  if (!found) throw common::Error(fmt::format("profile '{}' not found", profile_id));
}

void set_local_agent_api_agent(std::string_view agent_id, bool enabled) {
  auto resolved = common::resources::resolve_agent_id(agent_id);
  if (!resolved) throw common::Error(resolved.error());
  const std::string id = *resolved;
  common::config::mutate_settings_json(
      [&](Json& document) { common::config::set_local_agent_api_agent(document, id, enabled); });
}

void set_local_agent_api_enabled(bool enabled) {
  common::config::mutate_settings_json(
      [&](Json& document) { common::config::set_local_agent_api_enabled(document, enabled); });
}

void set_selected_agent(std::string_view agent_id) {
  common::agent_state::write_selected_agent(known_agent(agent_id).id);
}

void set_agent_launch_args(std::string_view agent_id, const common::agent_state::AgentLaunchArgs& launch_args) {
  const std::string id = known_agent(agent_id).id;
  auto args = sanitize_agent_launch_args(launch_args);
  common::agent_state::write_agent_launch_args(id, std::move(args));
}

void set_agent_profile(std::string_view agent_id, std::optional<std::string_view> profile_id) {
  auto [agent, profile] = preferences::validate_agent_profile_selection(agent_id, profile_id);
  common::agent_state::write_agent_profile(agent, std::move(profile));
}

void set_default(std::string_view agent_id, std::optional<std::string_view> profile_id) {
  auto [agent, profile] = preferences::validate_agent_profile_selection(agent_id, profile_id);
  common::agent_state::write_default_launch(agent, std::move(profile));
}

}  // namespace hollowmere_desktop::profiles::setters
