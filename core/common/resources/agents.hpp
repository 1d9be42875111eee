#pragma once

// The agent catalog: the coding agents the system knows, in the order of the
// compiled-in "agents.json", with the lookups that turn what a user typed into
// a canonical agent id.

#include "common/json.hpp"
#include "common/record.hpp"
#include "common/resources/catalog.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace common::resources {

struct AgentInstallInfo {
  std::string type;  // "npm" (an npm adapter run by node) or "path" (the vendor's own program)
};

struct AgentAcpConfig {
  std::string program;  // empty or blank: no agent-protocol runtime
  std::vector<std::string> args;
  std::optional<std::string> npm_package;  // "name@exact-version"
  std::optional<std::string> bin_name;
  std::optional<std::string> install_cmd;
};

struct AgentPtyConfig {
  std::string command;
  StringMap platform_commands;  // platform name -> command replacing `command` there
};

struct AgentGlobalConfig {
  std::string settings_path;  // relative to the home directory or a project root
  std::optional<std::string> settings_path_legacy;
  std::optional<std::string> settings_format;  // "toml"; absent means JSON
  std::string mcp_key;                         // empty: no MCP entry is written
  Json mcp_entry = nullptr;                    // "{mcp_url}" stands for the MCP endpoint
  std::optional<std::string> skill_dir;
  std::optional<std::string> project_skill_dir;
  std::optional<std::string> skill_filename;
};

// A resumed session: the program and its arguments with the session id filled in.
struct ResumeCommand {
  std::string program;
  std::vector<std::string> args;
  bool operator==(const ResumeCommand&) const = default;
};

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

struct AgentDef {
  std::string id;
  std::string display_name;
  std::string description;
  std::vector<std::string> aliases;
  std::vector<std::string> platforms;  // empty: every platform
  bool direct_only = false;
  bool built_in = false;
  bool requires_profile = false;
  std::optional<AgentInstallInfo> install;
  AgentAcpConfig acp;
  AgentPtyConfig pty;
  std::optional<std::string> resume_template;
  std::optional<AgentGlobalConfig> global_config;

  bool supports_current_platform() const;
  // "platform_commands" under the current platform when present (even if empty), else "command".
  std::string_view pty_command_for_current_platform() const;

  // Terminal launches, from the launch-command catalog (common/resources/agent_launch.hpp).
  // `terminal` names the terminal the command will run in; none when unknown.
  std::string_view launch_command_for_terminal(std::optional<std::string_view> terminal) const;
  std::string_view launch_command_for_current_platform() const;
  std::vector<std::string> launch_args_for_terminal(std::optional<std::string_view> terminal) const;
  EnvPairs launch_env_for_terminal(std::optional<std::string_view> terminal) const;
  std::optional<ResumeCommand> launch_resume_for_terminal(std::string_view session_id,
                                                          std::optional<std::string_view> terminal) const;
  std::optional<ResumeCommand> launch_resume_for_current_platform(std::string_view session_id) const;
};

void read_record(const record::Value& v, AgentInstallInfo& out);
void read_record(const record::Value& v, AgentAcpConfig& out);
void read_record(const record::Value& v, AgentPtyConfig& out);
void read_record(const record::Value& v, AgentGlobalConfig& out);
void read_record(const record::Value& v, AgentDef& out);

// Reads an agent catalog text; fails with "Failed to parse agents.json: <reader error>".
std::vector<AgentDef> parse_agents(std::string_view text);

namespace detail {
const std::vector<AgentDef>& agents_catalog();
}

// The agent catalog in catalog order.
inline constexpr Catalog<std::vector<AgentDef>, &detail::agents_catalog> kAgents{};

// Each lookup also comes with the list to search first, for lists other than kAgents.

// The first entry whose id equals `id` byte for byte; aliases are not consulted.
const AgentDef* agent_by_id(std::string_view id);
const AgentDef* agent_by_id(std::span<const AgentDef> agents, std::string_view id);

// The first entry whose id, or else one of whose aliases, equals the name
// trimmed and lower-cased (full Unicode mapping). A blank name finds nothing.
const AgentDef* agent_by_alias(std::string_view name);
const AgentDef* agent_by_alias(std::span<const AgentDef> agents, std::string_view name);

// The canonical id for a name, or "Unknown agent '<trimmed name>'".
Result<std::string> resolve_agent_id(std::string_view name);
Result<std::string> resolve_agent_id(std::span<const AgentDef> agents, std::string_view name);

// The entry with exactly this id when it can be hosted over the agent protocol;
// otherwise the direct-only message naming its display name, or
// "Unknown agent '<trimmed id>'". Aliases are not accepted.
Result<const AgentDef*> validate_acp_runtime_agent(std::string_view id);
Result<const AgentDef*> validate_acp_runtime_agent(std::span<const AgentDef> agents, std::string_view id);

// The PowerShell script that prints the AppID of the Codex desktop app's
// Start-menu entry (or nothing), run with powershell.exe -NoProfile -Command.
std::string_view chatgpt_desktop_windows_start_app_query();

}  // namespace common::resources
