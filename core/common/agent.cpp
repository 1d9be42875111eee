#include "common/agent.hpp"

#include "common/agent/mcp.hpp"
#include "common/agent/skills.hpp"
#include "common/auth/token.hpp"
#include "common/config.hpp"
#include "common/error.hpp"
#include "common/logging.hpp"
#include "common/quote.hpp"

#include <fmt/format.h>

#include <system_error>
#include <vector>

namespace common::agent {

namespace fs = std::filesystem;

namespace {

auto agent_logger() { return logging::get("common::agent"); }

// The components that name a folder: "." and the empty last component of
// a trailing "/" say nothing.
std::vector<fs::path> folder_components(const fs::path& path) {
  std::vector<fs::path> out;
  for (const fs::path& part : path)
    if (!part.empty() && part != ".") out.push_back(part);
  return out;
}

resources::EnvPairs write_mcp_entry(std::string_view agent_id, const fs::path& project) {
  const std::optional<auth::token::AuthFile> credential = auth::token::read_mcp_token_file();
  if (!credential) {
    agent_logger()->info("[agent] no MCP credential in auth.json; skipping project MCP config");
    return {};
  }
  const mcp::Endpoint endpoint{credential->port, credential->token};
  if (!mcp::install_project_mcp_config(agent_id, project, endpoint)) return {};
  return mcp::token_env(agent_id, endpoint);
}

}  // namespace

bool can_manage_project_files(std::string_view agent_id, const fs::path& folder) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) throw Error("workspace does not exist: " + folder.string());
  const fs::path home = config::home_dir();
  if (folder_components(folder) == folder_components(home)) {
    agent_logger()->info("[agent] skipping project integrations for {} in home directory {}", agent_id, quoted(folder));
    return false;
  }
  return true;
}

void sync_project_skills(std::string_view agent_id, const fs::path& project) {
  if (can_manage_project_files(agent_id, project)) skills::sync_project_skill(agent_id, project);
}

resources::EnvPairs install_project_mcp(std::string_view agent_id, const fs::path& project) {
  if (!can_manage_project_files(agent_id, project)) return {};
  return write_mcp_entry(agent_id, project);
}

resources::EnvPairs prepare_project(std::string_view agent_id, const fs::path& project) {
  if (!can_manage_project_files(agent_id, project)) return {};
  skills::sync_project_skill(agent_id, project);
  return write_mcp_entry(agent_id, project);
}

void uninstall_legacy_integrations(bool remove_mcp, bool remove_skills) {
  std::vector<std::string> failures;
  for (const resources::AgentDef& def : resources::kAgents) {
    if (remove_mcp) {
      try {
        mcp::uninstall_mcp_config(def.id);
      } catch (...) {
        failures.push_back(fmt::format("{} legacy MCP: {}", def.id, describe(std::current_exception())));
      }
    }
    if (remove_skills) {
      try {
        skills::uninstall_skill(def.id);
      } catch (...) {
        failures.push_back(fmt::format("{} legacy skill: {}", def.id, describe(std::current_exception())));
      }
    }
  }
  if (!failures.empty()) throw Error(fmt::format("{}", fmt::join(failures, "\n")));
}

}  // namespace common::agent
