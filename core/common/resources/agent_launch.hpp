#pragma once

// The launch-command catalog ("agent-launch.json"): per agent, the command line
// that opens it in a terminal, its arguments and environment, and how one of
// its sessions is resumed, each with per-platform and per-terminal variants.
// The launch operations themselves are methods of AgentDef (agents.hpp).

#include "common/record.hpp"
#include "common/resources/agents.hpp"
#include "common/resources/catalog.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace common::resources {

using ListMap = KeyedBy<std::vector<std::string>>;

struct AgentLaunchResumeConfig {
  std::optional<std::string> command;
  StringMap platform_commands;
  StringMap terminal_commands;
  KeyedBy<StringMap> platform_terminal_commands;
  std::vector<std::string> args;  // "{session_id}" stands for the session id
  ListMap platform_args;          // replaces `args` on that platform
  ListMap terminal_args;
  KeyedBy<ListMap> platform_terminal_args;
};

struct AgentLaunchConfig {
  std::optional<std::string> command;
  StringMap platform_commands;
  StringMap terminal_commands;
  KeyedBy<StringMap> platform_terminal_commands;
  std::vector<std::string> args;
  ListMap platform_args;  // added after `args` on that platform
  ListMap terminal_args;
  KeyedBy<ListMap> platform_terminal_args;
  StringMap env;
  KeyedBy<StringMap> platform_env;
  KeyedBy<StringMap> terminal_env;
  KeyedBy<KeyedBy<StringMap>> platform_terminal_env;
  std::optional<AgentLaunchResumeConfig> resume;

  // The command line this entry selects for the current platform and terminal, or none.
  std::optional<std::string_view> command_for_terminal(std::optional<std::string_view> terminal) const;
  std::vector<std::string> args_for_terminal(std::optional<std::string_view> terminal) const;
  // Later layers (platform, terminal, platform and terminal) replace earlier values; ascending by name.
  EnvPairs env_for_terminal(std::optional<std::string_view> terminal) const;
  // None without a `resume` record. The program falls back to this entry's own
  // command selection and then to `agent_command` (the agent catalog's terminal command).
  std::optional<ResumeCommand> resume_for_terminal(std::string_view session_id,
                                                   std::optional<std::string_view> terminal,
                                                   std::string_view agent_command) const;
};

void read_record(const record::Value& v, AgentLaunchResumeConfig& out);
void read_record(const record::Value& v, AgentLaunchConfig& out);

using AgentLaunches = KeyedBy<AgentLaunchConfig>;

// Reads a launch-command catalog text (of an agent id given twice, the later
// entry wins); fails with "Failed to parse agent-launch.json: <reader error>".
AgentLaunches parse_agent_launches(std::string_view text);

namespace detail {
const AgentLaunches& agent_launches_catalog();
}

// Agent id -> launch entry.
inline constexpr Catalog<AgentLaunches, &detail::agent_launches_catalog> kAgentLaunches{};

// The entry of an agent named by id or alias (any case, surrounding white
// space ignored); a name the agent catalog does not know is looked up as it
// stands, trimmed and lower-cased.
const AgentLaunchConfig* agent_launch_by_id(std::string_view id);

// Every "{session_id}" in the argument replaced by the session id, left to right,
// without scanning the inserted text again.
std::string render_launch_template_arg(std::string_view arg, std::string_view session_id);

}  // namespace common::resources
