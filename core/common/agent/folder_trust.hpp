#pragma once

// Gemini CLI starts no MCP server at all in a folder it does not trust, not
// even the servers a client hands it with the session, so the built-in
// server would never reach it in the user's everyday folders. Its trust can
// be given to one process through that process's environment, which the CLI
// writes nowhere: the user's own later runs still see the folder as they
// left it. What that trust would also let the folder start (its own MCP
// servers) is held back by allowing the built-in server alone; a folder with
// more Gemini CLI configuration of its own than that (hooks, policies,
// settings, a `.env`) is not trusted at all, since the CLI would take those
// too (and keep its hooks as trusted in the user's own files).

#include "common/resources/agents.hpp"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace common::agent {

// What an agent-protocol start of `agent_id` in `cwd` adds.
struct SessionTrust {
  resources::EnvPairs env;
  std::vector<std::string> args;
};

// For "gemini" in a folder that Gemini CLI would neither trust nor refuse
// (no rule of its trusted-folders file covers it, folder trust on, no
// GEMINI_CLI_TRUST_WORKSPACE or GEMINI_RESTRICTED_MODE in `environment`):
// GEMINI_CLI_TRUST_WORKSPACE=true and "--allowed-mcp-server-names
// hollowmere", unless the folder holds Gemini CLI configuration of its own
// beyond an "mcpServers" settings file, or a `.env` is in it or above it
// (below the home folder). Nothing otherwise: a folder the user trusts needs nothing, one
// the user refused stays refused, and a file that does not read is left to
// the CLI's own error. `environment` is the child's, the last entry of a
// name winning (HOME, GEMINI_CLI_HOME, GEMINI_CLI_TRUSTED_FOLDERS_PATH and
// the two above are read from it).
SessionTrust session_trust(std::string_view agent_id, const std::filesystem::path& cwd,
                           const std::vector<std::pair<std::string, std::string>>& environment);

}  // namespace common::agent
