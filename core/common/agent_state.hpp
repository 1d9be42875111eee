#pragma once

// The launcher's choices (the `launcher` member of settings.json) and, per
// model profile, how each agent reaches that profile: the value records with
// their JSON forms, and the reading, resolving and writing of the launcher's
// choices in settings.json.

#include "common/config/view.hpp"
#include "common/json.hpp"
#include "common/profiles/catalog.hpp"
#include "common/record.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace common::agent_state {

struct AgentExecutablePreference {
  std::filesystem::path path;
  std::optional<std::filesystem::path> realpath;
  std::optional<std::string> version;
  std::string source = "manual_path";
  std::string source_label = "Manual path";
  uint32_t rank = 0;
  std::optional<std::string> package;

  // A path the user entered: source "manual_path", "Manual path", rank 0.
  static AgentExecutablePreference manual(std::filesystem::path path);
  bool operator==(const AgentExecutablePreference&) const = default;
};

struct AgentLaunchArgs {
  std::vector<std::string> terminal;
  std::vector<std::string> acp;

  bool empty() const { return terminal.empty() && acp.empty(); }
  bool operator==(const AgentLaunchArgs&) const = default;
};

struct AgentLaunchPreference {
  std::optional<std::string> profile_id;
  std::optional<std::filesystem::path> workspace;
  std::optional<AgentExecutablePreference> executable;
  AgentLaunchArgs launch_args;

  bool empty() const { return !profile_id && !workspace && !executable && launch_args.empty(); }
  bool operator==(const AgentLaunchPreference&) const = default;
};

struct AgentsPrefsFile {
  std::optional<std::string> selected_agent;
  std::optional<std::string> default_agent;
  std::optional<std::string> default_profile_id;
  std::map<std::string, AgentLaunchPreference> agents;  // by canonical agent id

  bool operator==(const AgentsPrefsFile&) const = default;
};

struct ProfileBridgeModelPreference {
  std::optional<std::string> upstream_model;  // JSON key "upstreamModel"
  std::optional<std::string> fake_model_id;   // JSON key "fakeModelId"
  profiles::catalog::ContentCapabilities capabilities;

  bool operator==(const ProfileBridgeModelPreference&) const = default;
};

struct ProfileBridgePreference {
  bool enabled = false;
  std::optional<std::string> target_api_type;  // JSON key "targetApiType"
  std::vector<ProfileBridgeModelPreference> models;
  std::map<std::string, std::string> headers;

  bool operator==(const ProfileBridgePreference&) const = default;
};

struct ProfileConnectionPreference {
  std::optional<std::string> selected_api_type;           // JSON key "selectedApiType"
  std::map<std::string, ProfileBridgePreference> bridge;  // by API kind

  bool operator==(const ProfileConnectionPreference&) const = default;
};

void read_record(const record::Value& v, AgentExecutablePreference& out);
Json write_record(const AgentExecutablePreference& in);
void read_record(const record::Value& v, AgentLaunchArgs& out);
Json write_record(const AgentLaunchArgs& in);
void read_record(const record::Value& v, AgentLaunchPreference& out);
Json write_record(const AgentLaunchPreference& in);
void read_record(const record::Value& v, AgentsPrefsFile& out);
Json write_record(const AgentsPrefsFile& in);
void read_record(const record::Value& v, ProfileBridgeModelPreference& out);
Json write_record(const ProfileBridgeModelPreference& in);
void read_record(const record::Value& v, ProfileBridgePreference& out);
Json write_record(const ProfileBridgePreference& in);
void read_record(const record::Value& v, ProfileConnectionPreference& out);
Json write_record(const ProfileConnectionPreference& in);

// True when the preference makes no choice: no selected API kind that is
// non-blank, and no bridge entry that is enabled, names a non-blank target or
// lists a model or a header. Bridge keys are not looked at.
bool connection_preference_is_empty(const ProfileConnectionPreference& preference);

// ---- reading and resolving ----
//
// Nothing is cached: every read goes to settings.json, so a choice written by
// any process is seen by the next read. None of these fails.

// The preferences of the document's `launcher` member; empty when it is
// absent or the root is no object. A member that cannot be read is logged
// ("[launcher] settings.json launcher prefs parse error: ...") and gives empty
// preferences, at every read.
AgentsPrefsFile prefs_from_settings_json(const Json& document);
// The same for the stored settings; an unreadable file gives empty preferences.
AgentsPrefsFile read_prefs();
// The settings view and the preferences from one reading of the file (an
// empty object when it cannot be read).
std::pair<config::Config, AgentsPrefsFile> read_config_and_prefs();

// The catalog id of the trimmed candidate (or the trimmed text when the
// catalog does not know it); nothing when blank, or when `enabled_agents` is
// not empty and lacks it.
std::optional<std::string> resolve_agent_candidate(std::optional<std::string_view> candidate,
                                                   std::span<const std::string> enabled_agents);

// The first usable of: the preferences' default agent, the settings' default
// agent, the first enabled agent, "codex".
std::string resolve_default_agent(const AgentsPrefsFile& prefs, const config::Config& config);
// The preferences' selected agent when usable, else resolve_default_agent.
std::string resolve_selected_agent(const AgentsPrefsFile& prefs, const config::Config& config);

// Per-agent lookups. The agent is turned into its catalog id (by id or
// alias), or used unchanged when the catalog does not know it.

// The entry's profile id, trimmed; nothing when absent or blank.
std::optional<std::string> resolve_agent_profile(const AgentsPrefsFile& prefs, std::string_view agent);
// For the default agent (when the preferences name one): the default profile
// id, trimmed, never the agent's own; otherwise resolve_agent_profile.
std::optional<std::string> resolve_default_profile(const AgentsPrefsFile& prefs, const config::Config& config,
                                                   std::string_view agent);
// The entry's workspace unless absent or the empty text.
std::optional<std::filesystem::path> configured_agent_workspace(const AgentsPrefsFile& prefs, std::string_view agent);
// configured_agent_workspace, else the settings' default workspace.
std::filesystem::path resolve_agent_workspace(const AgentsPrefsFile& prefs, const config::Config& config,
                                              std::string_view agent);
// The entry's executable unless absent or its path is empty.
std::optional<AgentExecutablePreference> resolve_agent_executable(const AgentsPrefsFile& prefs, std::string_view agent);
std::optional<std::filesystem::path> resolve_agent_executable_path(const AgentsPrefsFile& prefs,
                                                                   std::string_view agent);
std::vector<std::string> resolve_agent_acp_args(const AgentsPrefsFile& prefs, std::string_view agent);
std::vector<std::string> resolve_agent_terminal_args(const AgentsPrefsFile& prefs, std::string_view agent);

// ---- writing ----
//
// Each writer is one locked update of settings.json (config::mutate_settings_json)
// and throws common::Error with the failing step's text; on failure nothing is
// written. Agent arguments are stored exactly as passed: callers pass catalog
// ids. Only the four keys selected_agent, default_agent, default_profile_id
// and agents of `launcher` are rewritten; its other members stay.
//
// Launcher preferences that cannot be read are never rebuilt from empty ones
// (that would drop every agent's choices for one bad entry): a change to them
// is refused with the place and reason of the fault, and logged.

void write_selected_agent(std::string_view agent);
// Sets default_agent and sets or clears default_profile_id.
void write_default_launch(std::string_view agent, std::optional<std::string> profile_id);
// These three drop the agent's entry when it is left empty.
void write_agent_profile(std::string_view agent, std::optional<std::string> profile_id);
void write_agent_executable(std::string_view agent, std::optional<AgentExecutablePreference> executable);
void write_agent_launch_args(std::string_view agent, AgentLaunchArgs args);
// Sets the entry's workspace, even to the empty path; never drops the entry.
void write_agent_workspace(std::string_view agent, const std::filesystem::path& workspace);
// Registers the path as a workspace, then sets it as the agent's, in one update.
void write_registered_agent_workspace(std::string_view agent, const std::filesystem::path& workspace);

// Steps on a document whose settings lock the caller holds. They throw
// common::Error ("settings.json root must be a JSON object", "path contains
// invalid UTF-8 characters", or the refusal above).

// Reads the preferences, applies the change and merges the four keys back.
void update_prefs_in_settings(Json& document, const std::function<void(AgentsPrefsFile&)>& change);
void set_agent_workspace_in_settings(Json& document, std::string_view agent, const std::filesystem::path& workspace);
// Clears default_profile_id and every agent's profile_id equal to the id byte
// for byte, then drops every empty entry.
void remove_profile_references_from_settings(Json& document, std::string_view profile_id);
// Clears every agent's workspace that names the same place
// (config::workspace_paths_equal), then drops every empty entry.
void remove_workspace_references_from_settings(Json& document, const std::filesystem::path& workspace);
// Copies `key` from the written preferences into `launcher` (in place when
// present, else appended), or removes it from `launcher` (swap removal).
void merge_pref_field(Json& launcher, const Json& prefs, std::string_view key);

}  // namespace common::agent_state
