#pragma once

// The system's MCP server in each agent's own MCP configuration: the entry
// named "hollowmere" written into a project's configuration file (JSON, or
// Codex's TOML) before an agent starts there, and the removal of the entries
// older releases wrote into the home folder.
//
// The project files are often committed, so the MCP token stays out of them
// wherever the agent can take it another way: the entry names the variable
// kTokenEnv, and the agent's child environment carries its value
// (token_env). Only where an agent's configuration offers nothing else is the
// token part of the address.

#include "common/json.hpp"
#include "common/resources/agents.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace common::agent::mcp {

// The server's name in every agent's configuration.
inline constexpr std::string_view kServerName = "hollowmere";
// The variable of the child environment that holds the MCP token.
inline constexpr std::string_view kTokenEnv = "HOLLOWMERE_MCP_TOKEN";

// The local service's MCP endpoint and the token that opens it.
struct Endpoint {
  std::uint16_t port = 0;
  std::string token;
};

// How an agent's entry carries the token.
enum class TokenCarrier {
  // "headers": {"Authorization": "Bearer <reference to kTokenEnv>"}, in the
  // reference syntax the agent expands in its configuration.
  header,
  // Codex: bearer_token_env_var = kTokenEnv.
  bearer_env_var,
  // "?token=" in the address: the agent has no header it fills from the
  // environment without the user's own approval.
  query,
};
TokenCarrier token_carrier(std::string_view agent_id);

// The address the entry names: "http://127.0.0.1:{port}/hm/mcp", with
// "?token={token}" only for agents whose carrier is the query.
std::string mcp_url(std::string_view agent_id, const Endpoint& endpoint);

// The agent's entry: its catalog template with every "{mcp_url}" replaced,
// and the member that carries the token. Throws "serialize mcp_entry" or
// "parse mcp_entry after substitution".
Json server_entry(std::string_view agent_id, const resources::AgentGlobalConfig& config, const Endpoint& endpoint);

// What the agent's child environment needs for the entry:
// (kTokenEnv, token), or nothing when the token is in the address.
resources::EnvPairs token_env(std::string_view agent_id, const Endpoint& endpoint);

// The user's home folder. Throws "Cannot determine home directory" when
// there is none but the shared "/tmp" fallback.
std::filesystem::path home_dir();

// The project file that receives the agent's entry: ".mcp.json" for
// "claude", else the catalog's settings_path, below `project`.
std::filesystem::path project_config_path(std::string_view agent_id, const resources::AgentGlobalConfig& config,
                                          const std::filesystem::path& project);

// Writes the agent's entry into its project configuration, keeping
// everything else in the file: JSON is rewritten pretty-printed with every
// other member in its place; Codex's TOML is edited as text, so only the
// lines of the system's own table change. A file that does not parse is
// left alone ("Parse JSON {path}", "Parse TOML {path}"); a root or container
// of the wrong kind fails ("{path} root is not a JSON object", "{key} is not
// an object in {path}", "{key} is not a table in {path}"). A new file is
// owner-only and, inside a git work tree, added to the repository's exclude
// list; an existing one keeps its permission bits. Returns whether the agent
// has an entry there now: agents without an MCP key get nothing.
bool install_project_mcp_config(std::string_view agent_id, const std::filesystem::path& project,
                                const Endpoint& endpoint);

// The agents' project configuration files in `project` that hold nothing
// but the system's own entry, as a host's start leaves them in a folder
// that had none: none of the user's changes. Files that do not read are
// left out.
std::vector<std::filesystem::path> system_project_configs(const std::filesystem::path& project);

// Removes the system's entries from one JSON file: the key "hollowmere" and
// any entry marked as the system's by an older release. A missing file, or
// one whose root or container is not an object, is left alone.
void uninstall_mcp_config_json(const std::filesystem::path& path, std::string_view key, std::string_view agent_id);

// Removes the system's entries from the agent's configuration files in the
// home folder (settings_path, then settings_path_legacy).
void uninstall_mcp_config(std::string_view agent_id);

}  // namespace common::agent::mcp
