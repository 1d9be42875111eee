#include "common/agent_state.hpp"

#include "common/config/store.hpp"
#include "common/config/workspaces.hpp"
#include "common/error.hpp"
#include "common/logging.hpp"
#include "common/quote.hpp"
#include "common/resources/agents.hpp"
#include "common/unicode.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace common::agent_state {

using record::Fields;
using record::ObjectWriter;

AgentExecutablePreference AgentExecutablePreference::manual(std::filesystem::path path) {
  AgentExecutablePreference out;
  out.path = std::move(path);
  return out;
}

void read_record(const record::Value& v, AgentExecutablePreference& out) {
  Fields("AgentExecutablePreference")
      .req("path", out.path)
      .opt("realpath", out.realpath)
      .opt("version", out.version)
      .opt("source", out.source)
      .opt("source_label", out.source_label)
      .opt("rank", out.rank)
      .opt("package", out.package)
      .read(v);
}

Json write_record(const AgentExecutablePreference& in) {
  return ObjectWriter()
      .put("path", in.path)
      .sparse("realpath", in.realpath)
      .sparse("version", in.version)
      .put("source", in.source)
      .put("source_label", in.source_label)
      .put("rank", in.rank)
      .sparse("package", in.package)
      .done();
}

void read_record(const record::Value& v, AgentLaunchArgs& out) {
  Fields("AgentLaunchArgs").opt("terminal", out.terminal).opt("acp", out.acp).read(v);
}

Json write_record(const AgentLaunchArgs& in) {
  return ObjectWriter().sparse("terminal", in.terminal).sparse("acp", in.acp).done();
}

void read_record(const record::Value& v, AgentLaunchPreference& out) {
  Fields("AgentLaunchPreference")
      .opt("profile_id", out.profile_id)
      .opt("workspace", out.workspace)
      .opt("executable", out.executable)
      .opt("launch_args", out.launch_args)
      .read(v);
}

Json write_record(const AgentLaunchPreference& in) {
  return ObjectWriter()
      .sparse("profile_id", in.profile_id)
      .sparse("workspace", in.workspace)
      .sparse("executable", in.executable)
      .sparse("launch_args", in.launch_args)
      .done();
}

void read_record(const record::Value& v, AgentsPrefsFile& out) {
  Fields("AgentsPrefsFile")
      .opt("selected_agent", out.selected_agent)
      .opt("default_agent", out.default_agent)
      .opt("default_profile_id", out.default_profile_id)
      .opt("agents", out.agents)
      .read(v);
}

Json write_record(const AgentsPrefsFile& in) {
  return ObjectWriter()
      .sparse("selected_agent", in.selected_agent)
      .sparse("default_agent", in.default_agent)
      .sparse("default_profile_id", in.default_profile_id)
      .sparse("agents", in.agents)
      .done();
}

void read_record(const record::Value& v, ProfileBridgeModelPreference& out) {
  Fields("ProfileBridgeModelPreference")
      .opt("upstreamModel", out.upstream_model)
      .opt("fakeModelId", out.fake_model_id)
      .opt("capabilities", out.capabilities)
      .read(v);
}

Json write_record(const ProfileBridgeModelPreference& in) {
  return ObjectWriter()
      .sparse("upstreamModel", in.upstream_model)
      .sparse("fakeModelId", in.fake_model_id)
      .put_if(!in.capabilities.empty(), "capabilities", in.capabilities)
      .done();
}

void read_record(const record::Value& v, ProfileBridgePreference& out) {
  Fields("ProfileBridgePreference")
      .opt("enabled", out.enabled)
      .opt("targetApiType", out.target_api_type)
      .opt("models", out.models)
      .opt("headers", out.headers)
      .read(v);
}

Json write_record(const ProfileBridgePreference& in) {
  return ObjectWriter()
      .put("enabled", in.enabled)
      .sparse("targetApiType", in.target_api_type)
      .sparse("models", in.models)
      .sparse("headers", in.headers)
      .done();
}

void read_record(const record::Value& v, ProfileConnectionPreference& out) {
  Fields("ProfileConnectionPreference").opt("selectedApiType", out.selected_api_type).opt("bridge", out.bridge).read(v);
}

Json write_record(const ProfileConnectionPreference& in) {
  return ObjectWriter().sparse("selectedApiType", in.selected_api_type).sparse("bridge", in.bridge).done();
}

bool connection_preference_is_empty(const ProfileConnectionPreference& preference) {
  auto non_blank = [](const std::optional<std::string>& text) { return text && !unicode::trim(*text).empty(); };
  if (non_blank(preference.selected_api_type)) return false;
  return std::none_of(preference.bridge.begin(), preference.bridge.end(), [&](const auto& entry) {
    const ProfileBridgePreference& bridge = entry.second;
    return bridge.enabled || non_blank(bridge.target_api_type) || !bridge.models.empty() || !bridge.headers.empty();
  });
}

// ---- reading and resolving ----

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLastResortAgent = "codex";
constexpr std::string_view kManagedKeys[] = {"selected_agent", "default_agent", "default_profile_id", "agents"};

auto agent_state_logger() { return logging::get("common::agent_state"); }

// The `launcher` member, or nothing when it is absent or the root is no object.
const Json* launcher_member(const Json& document) {
  if (!document.is_object()) return nullptr;
  auto it = document.find("launcher");
  return it == document.end() ? nullptr : &*it;
}

// The catalog id of an agent argument, or the argument unchanged.
std::string agent_key(std::string_view agent) {
  if (const resources::AgentDef* def = resources::agent_by_alias(agent)) return def->id;
  return std::string(agent);
}

const AgentLaunchPreference* entry_for(const AgentsPrefsFile& prefs, std::string_view agent) {
  auto it = prefs.agents.find(agent_key(agent));
  return it == prefs.agents.end() ? nullptr : &it->second;
}

std::optional<std::string> agent_trimmed_non_blank(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view trimmed = unicode::trim(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::string_view> agent_view_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

// Steps 2 to 4 of resolve_default_agent: after the preferences' own choices.
std::string configured_default_agent(const config::Config& config) {
  if (auto id = resolve_agent_candidate(config.default_agent, config.enabled_agents)) return *id;
  if (!config.enabled_agents.empty()) return agent_key(config.enabled_agents.front());
  return std::string(kLastResortAgent);
}

// The preferences a change starts from. Unreadable ones refuse the change.
AgentsPrefsFile prefs_for_change(const Json& document) {
  const Json* launcher = launcher_member(document);
  if (launcher == nullptr) return {};
  try {
    // Read as a request body is: the error then names the failing member.
    return record::from_node<AgentsPrefsFile>(json_text::from_json(*launcher), record::Source::Body);
  } catch (const record::ReadError& e) {
    std::string where = e.path().empty() ? std::string("launcher") : "launcher." + e.path();
    std::string message = fmt::format(
        "settings.json launcher preferences cannot be read at {}: {}; fix or remove that entry, "
        "nothing was changed",
        where, e.reason());
    // The place and reason come from the file: quoted, so no key forges a line.
    agent_state_logger()->warn("[launcher] refusing to change launcher preferences: {}", common::quoted(message));
    throw Error(std::move(message));
  }
}

// Steps 3 to 8 of the common update: the four managed keys written back.
void merge_prefs(Json& document, const AgentsPrefsFile& prefs) {
  Json written = write_record(prefs);
  if (!document.is_object()) throw Error("settings.json root must be a JSON object");
  Json& launcher = document["launcher"];
  if (!launcher.is_object()) launcher = Json::object();
  for (std::string_view key : kManagedKeys) merge_pref_field(launcher, written, key);
  if (launcher.empty()) json::swap_remove(document, "launcher");
}

void drop_empty_entries(AgentsPrefsFile& prefs) {
  std::erase_if(prefs.agents, [](const auto& entry) { return entry.second.empty(); });
}

// A change to one agent's entry, which is dropped when it is left empty.
template <class F>
void write_agent_entry(std::string_view agent, F&& change) {
  config::mutate_settings_json([&](Json& document) {
    update_prefs_in_settings(document, [&](AgentsPrefsFile& prefs) {
      std::string key(agent);
      AgentLaunchPreference& entry = prefs.agents[key];
      change(entry);
      if (entry.empty()) prefs.agents.erase(key);
    });
  });
}

}  // namespace

AgentsPrefsFile prefs_from_settings_json(const Json& document) {
  const Json* launcher = launcher_member(document);
  if (launcher == nullptr) return {};
  try {
    return record::from_value<AgentsPrefsFile>(*launcher);
  } catch (const std::exception& e) {
    agent_state_logger()->warn("[launcher] settings.json launcher prefs parse error: {}", e.what());
    return {};
  }
}

AgentsPrefsFile read_prefs() {
  Json document;
  try {
    document = config::read_settings_json();
  } catch (const std::exception&) {
    return {};
  }
  return prefs_from_settings_json(document);
}

std::pair<config::Config, AgentsPrefsFile> read_config_and_prefs() {
  Json document;
  try {
    document = config::read_settings_json();
  } catch (const std::exception&) {
    document = Json::object();
  }
  return {config::config_from_settings_json(document), prefs_from_settings_json(document)};
}

std::optional<std::string> resolve_agent_candidate(std::optional<std::string_view> candidate,
                                                   std::span<const std::string> enabled_agents) {
  if (!candidate) return std::nullopt;
  std::string_view trimmed = unicode::trim(*candidate);
  if (trimmed.empty()) return std::nullopt;
  const resources::AgentDef* def = resources::agent_by_alias(trimmed);
  std::string id = def ? def->id : std::string(trimmed);
  if (!enabled_agents.empty() && std::find(enabled_agents.begin(), enabled_agents.end(), id) == enabled_agents.end())
    return std::nullopt;
  return id;
}

std::string resolve_default_agent(const AgentsPrefsFile& prefs, const config::Config& config) {
  if (auto id = resolve_agent_candidate(agent_view_of(prefs.default_agent), config.enabled_agents)) return *id;
  return configured_default_agent(config);
}

std::string resolve_selected_agent(const AgentsPrefsFile& prefs, const config::Config& config) {
  if (auto id = resolve_agent_candidate(agent_view_of(prefs.selected_agent), config.enabled_agents)) return *id;
  return resolve_default_agent(prefs, config);
}

std::optional<std::string> resolve_agent_profile(const AgentsPrefsFile& prefs, std::string_view agent) {
  const AgentLaunchPreference* entry = entry_for(prefs, agent);
  return entry ? agent_trimmed_non_blank(entry->profile_id) : std::nullopt;
}

std::optional<std::string> resolve_default_profile(const AgentsPrefsFile& prefs, const config::Config& config,
                                                   std::string_view agent) {
  if (!prefs.default_agent || resolve_default_agent(prefs, config) != agent_key(agent))
    return resolve_agent_profile(prefs, agent);
  return agent_trimmed_non_blank(prefs.default_profile_id);
}

std::optional<fs::path> configured_agent_workspace(const AgentsPrefsFile& prefs, std::string_view agent) {
  const AgentLaunchPreference* entry = entry_for(prefs, agent);
  if (entry == nullptr || !entry->workspace || entry->workspace->empty()) return std::nullopt;
  return *entry->workspace;
}

fs::path resolve_agent_workspace(const AgentsPrefsFile& prefs, const config::Config& config, std::string_view agent) {
  return configured_agent_workspace(prefs, agent).value_or(config.resolve_workspace());
}

std::optional<AgentExecutablePreference> resolve_agent_executable(const AgentsPrefsFile& prefs,
                                                                  std::string_view agent) {
  const AgentLaunchPreference* entry = entry_for(prefs, agent);
  if (entry == nullptr || !entry->executable || entry->executable->path.empty()) return std::nullopt;
  return *entry->executable;
}

std::optional<fs::path> resolve_agent_executable_path(const AgentsPrefsFile& prefs, std::string_view agent) {
  if (auto executable = resolve_agent_executable(prefs, agent)) return std::move(executable->path);
  return std::nullopt;
}

std::vector<std::string> resolve_agent_acp_args(const AgentsPrefsFile& prefs, std::string_view agent) {
  const AgentLaunchPreference* entry = entry_for(prefs, agent);
  return entry ? entry->launch_args.acp : std::vector<std::string>();
}

std::vector<std::string> resolve_agent_terminal_args(const AgentsPrefsFile& prefs, std::string_view agent) {
  const AgentLaunchPreference* entry = entry_for(prefs, agent);
  return entry ? entry->launch_args.terminal : std::vector<std::string>();
}

// ---- writing ----

void merge_pref_field(Json& launcher, const Json& prefs, std::string_view key) {
  auto it = prefs.find(key);
  if (it != prefs.end()) launcher[std::string(key)] = *it;
  else json::swap_remove(launcher, key);
}

void update_prefs_in_settings(Json& document, const std::function<void(AgentsPrefsFile&)>& change) {
  AgentsPrefsFile prefs = prefs_for_change(document);
  change(prefs);
  merge_prefs(document, prefs);
}

void set_agent_workspace_in_settings(Json& document, std::string_view agent, const fs::path& workspace) {
  AgentsPrefsFile prefs = prefs_for_change(document);
  prefs.agents[std::string(agent)].workspace = workspace;
  merge_prefs(document, prefs);
}

void remove_profile_references_from_settings(Json& document, std::string_view profile_id) {
  AgentsPrefsFile prefs = prefs_for_change(document);
  if (prefs.default_profile_id == profile_id) prefs.default_profile_id.reset();
  for (auto& [agent, entry] : prefs.agents)
    if (entry.profile_id == profile_id) entry.profile_id.reset();
  drop_empty_entries(prefs);
  merge_prefs(document, prefs);
}

void remove_workspace_references_from_settings(Json& document, const fs::path& workspace) {
  AgentsPrefsFile prefs = prefs_for_change(document);
  for (auto& [agent, entry] : prefs.agents)
    if (entry.workspace && config::workspace_paths_equal(*entry.workspace, workspace)) entry.workspace.reset();
  drop_empty_entries(prefs);
  merge_prefs(document, prefs);
}

void write_selected_agent(std::string_view agent) {
  config::mutate_settings_json([&](Json& document) {
    update_prefs_in_settings(document, [&](AgentsPrefsFile& prefs) { prefs.selected_agent = std::string(agent); });
  });
}

void write_default_launch(std::string_view agent, std::optional<std::string> profile_id) {
  config::mutate_settings_json([&](Json& document) {
    update_prefs_in_settings(document, [&](AgentsPrefsFile& prefs) {
      prefs.default_agent = std::string(agent);
      prefs.default_profile_id = profile_id;
    });
  });
}

void write_agent_profile(std::string_view agent, std::optional<std::string> profile_id) {
  write_agent_entry(agent, [&](AgentLaunchPreference& entry) { entry.profile_id = std::move(profile_id); });
}

void write_agent_executable(std::string_view agent, std::optional<AgentExecutablePreference> executable) {
  write_agent_entry(agent, [&](AgentLaunchPreference& entry) { entry.executable = std::move(executable); });
}

void write_agent_launch_args(std::string_view agent, AgentLaunchArgs args) {
  write_agent_entry(agent, [&](AgentLaunchPreference& entry) { entry.launch_args = std::move(args); });
}

void write_agent_workspace(std::string_view agent, const fs::path& workspace) {
  config::mutate_settings_json([&](Json& document) { set_agent_workspace_in_settings(document, agent, workspace); });
}

void write_registered_agent_workspace(std::string_view agent, const fs::path& workspace) {
  config::mutate_settings_json([&](Json& document) {
    config::add_workspace_to_settings(document, workspace);
    set_agent_workspace_in_settings(document, agent, workspace);
  });
}

}  // namespace common::agent_state
