#include "hollowmere_desktop/profiles/preferences.hpp"

#include "common/error.hpp"
#include "common/profiles.hpp"
#include "common/profiles/connections.hpp"
#include "common/resources/agents.hpp"
#include "common/unicode.hpp"
#include "hm_launcher/terminal_choice.hpp"
#include "hollowmere_desktop/profiles/terminal.hpp"

#include <fmt/format.h>

#include <array>
#include <vector>

namespace hollowmere_desktop::profiles::preferences {
namespace {

namespace fs = std::filesystem;
using common::Json;
using hm_launcher::TerminalChoice;

std::string path_text(const fs::path& path) { return common::unicode::from_utf8_lossy(path.native()); }

// The named terminals offered after the system terminal, in this order.
constexpr std::array<TerminalChoice, 7> kNamedTerminals{
    TerminalChoice::GnomeTerminal, TerminalChoice::Konsole,   TerminalChoice::Xfce4Terminal, TerminalChoice::Xterm,
    TerminalChoice::Kitty,         TerminalChoice::Alacritty, TerminalChoice::Wezterm,
};

Json terminal_option(TerminalChoice choice) {
  return Json{{"id", std::string(hm_launcher::terminal_id(choice))},
              {"label", std::string(terminal::label(choice))},
              {"installed", true}};
}

Json terminal_options() {
  Json out = Json::array();
  if (terminal::is_installed(TerminalChoice::SystemTerminal))
    out.push_back(terminal_option(TerminalChoice::SystemTerminal));
  for (TerminalChoice choice : kNamedTerminals)
    if (terminal::command_in_path(hm_launcher::terminal_id(choice))) out.push_back(terminal_option(choice));
  return out;
}

Json executable_summary(const common::agent_state::AgentExecutablePreference& executable) {
  Json out = Json::object();
  out["path"] = path_text(executable.path);
  if (executable.realpath) out["realpath"] = path_text(*executable.realpath);
  if (executable.version) out["version"] = *executable.version;
  out["source"] = executable.source;
  out["sourceLabel"] = executable.source_label;
  out["rank"] = executable.rank;
  if (executable.package) out["package"] = *executable.package;
  return out;
}

std::string catalog_id(std::string_view agent) {
  if (const auto* def = common::resources::agent_by_alias(agent)) return def->id;
  return std::string(agent);
}

// The selected agent's workspace when it is a usable folder, else the
// configured default as configured.
std::string shown_workspace(const common::agent_state::AgentsPrefsFile& prefs, const common::config::Config& config,
                            std::string_view agent) {
  try {
    return path_text(
        terminal::canonical_workspace_path(common::agent_state::resolve_agent_workspace(prefs, config, agent)));
  } catch (const std::exception&) {
    return path_text(config.default_workspace);
  }
}

Json sorted_strings(const std::set<std::string>& values) {
  Json out = Json::array();
  for (const auto& value : values) out.push_back(value);
  return out;
}

Json profile_connections() {
  Json out = Json::object();
  for (const auto& [profile, agents] : common::profiles::connections::merged_profile_connections()) {
    Json entry = Json::object();
    for (const auto& [agent, preference] : agents) entry[agent] = common::agent_state::write_record(preference);
    out[profile] = std::move(entry);
  }
  return out;
}

}  // namespace

Json summarize_agent_preferences(const common::config::Config& config,
                                 const common::agent_state::AgentsPrefsFile& prefs) {
  std::vector<std::string> candidates;
  auto add = [&candidates](std::string id) {
    for (const auto& known : candidates)
      if (known == id) return;
    candidates.push_back(std::move(id));
  };
  for (const auto& agent : config.enabled_agents) add(catalog_id(agent));
  for (const auto& [agent, entry] : prefs.agents) add(catalog_id(agent));

  std::map<std::string, Json> summaries;
  for (const auto& agent : candidates) {
    const auto found = prefs.agents.find(agent);
    if (found == prefs.agents.end()) continue;
    const auto& entry = found->second;
    Json summary = Json::object();
    if (entry.profile_id) summary["profileId"] = *entry.profile_id;
    if (entry.workspace) summary["workspace"] = path_text(*entry.workspace);
    if (auto executable = common::agent_state::resolve_agent_executable(prefs, agent))
      summary["executable"] = executable_summary(*executable);
    if (!entry.launch_args.empty()) summary["launchArgs"] = common::agent_state::write_record(entry.launch_args);
    if (summary.empty()) continue;
    summaries.emplace(agent, std::move(summary));
  }
  Json out = Json::object();
  for (auto& [agent, summary] : summaries) out[agent] = std::move(summary);
  return out;
}

Json launcher_preferences() {
  Json options = terminal_options();
  const auto [config, prefs] = common::agent_state::read_config_and_prefs();
  const std::string selected = common::agent_state::resolve_selected_agent(prefs, config);
  const std::string default_agent = common::agent_state::resolve_default_agent(prefs, config);
  const auto default_profile = common::agent_state::resolve_default_profile(prefs, config, default_agent);
  Json agents = summarize_agent_preferences(config, prefs);
  Json default_profiles = Json::object();
  for (const auto& [agent, summary] : agents.items())
    if (summary.contains("profileId")) default_profiles[agent] = summary["profileId"];
  const auto mode = terminal::read_prefs_file().compatibility_bridge.value_or(terminal::CompatibilityBridgeMode::Auto);

  Json out = Json::object();
  out["terminal"] = std::string(hm_launcher::terminal_id(terminal::read_preference()));
  out["options"] = std::move(options);
  out["workspace"] = shown_workspace(prefs, config, selected);
  out["workspaceOptions"] = Json::array();
  out["selectedAgent"] = selected;
  out["agentPreferences"] = std::move(agents);
  out["defaultAgent"] = default_agent;
  out["defaultProfileId"] = default_profile ? Json(*default_profile) : Json(nullptr);
  out["enabledAgents"] = config.enabled_agents;
  out["defaultProfiles"] = std::move(default_profiles);
  out["compatibilityBridge"] = std::string(terminal::mode_id(mode));
  out["localAgentApiEnabled"] = config.local_agent_api.enabled;
  out["localAgentApiAgents"] = sorted_strings(config.local_agent_api.agents);
  out["profileConnections"] = profile_connections();
  return out;
}

std::pair<std::string, std::optional<std::string>> validate_agent_profile_selection(
    std::string_view agent, std::optional<std::string_view> profile) {
  const auto* def = common::resources::agent_by_alias(agent);
  if (!def) throw common::Error(fmt::format("unknown agent: '{}'", agent));
  if (!profile) return {def->id, std::nullopt};
  const std::string id(common::unicode::trim(*profile));
  if (id.empty()) return {def->id, std::nullopt};
  const auto stored = common::profiles::load_profile(id);
  if (!stored) throw common::Error(fmt::format("profile '{}' not found", id));
  if (!common::profiles::connections::profile_can_launch_agent(*stored, def->id))
    throw common::Error(fmt::format("profile '{}' cannot launch '{}'", id, def->id));
  return {def->id, id};
}

}  // namespace hollowmere_desktop::profiles::preferences
