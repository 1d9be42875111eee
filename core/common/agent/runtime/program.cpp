#include "common/agent/runtime/program.hpp"

#include "common/agent/install.hpp"
#include "common/agent_detection/availability.hpp"
#include "common/agent_detection/resolve.hpp"
#include "common/blocking.hpp"
#include "common/clock.hpp"
#include "common/config.hpp"
#include "common/config/store.hpp"
#include "common/config/view.hpp"
#include "common/error.hpp"
#include "common/install_callbacks.hpp"
#include "common/logging.hpp"
#include "common/process/env.hpp"
#include "common/quote.hpp"
#include "common/resources/agents.hpp"
#include "common/unicode.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace common::agent::runtime {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

std::string text_of(const fs::path& path) { return unicode::from_utf8_lossy(path.native()); }

const resources::AgentDef* catalog_entry(std::string_view agent_id) {
  const auto& agents = *resources::kAgents;
  auto found =
      std::find_if(agents.begin(), agents.end(), [&](const resources::AgentDef& def) { return def.id == agent_id; });
  return found == agents.end() ? nullptr : &*found;
}

asio::awaitable<std::optional<agent_detection::AgentCandidate>> selected_executable(std::string agent_id,
                                                                                    std::string mode) {
  try {
    auto availability = co_await agent_availability::resolve_agent_availability(
        agent_id, mode, agent_availability::AgentScanPolicy::RescanIfUnselected, false, true);
    co_return availability.selected;
  } catch (const std::exception& e) {
    // A failed scan only means nothing is selected; the toolchain rules decide what follows.
    logging::get("common::agent")->debug("[{}-agent] executable selection failed: {}", agent_id, e.what());
    co_return std::nullopt;
  }
}

}  // namespace

asio::awaitable<std::string> resolve_npm_acp_entry(std::string agent_id, std::string npm_package,
                                                   std::optional<std::string> bin_name) {
  auto resolving =
      resolve_npm_acp_entry(std::move(agent_id), std::move(npm_package), std::move(bin_name), kAdapterInstallLimit);
  auto entry = co_await std::move(resolving);
  co_return entry;
}

asio::awaitable<std::string> resolve_npm_acp_entry(std::string agent_id, std::string npm_package,
                                                   std::optional<std::string> bin_name,
                                                   std::chrono::milliseconds install_limit) {
  std::string bin = bin_name ? *bin_name : install::npm_package_bin_name(npm_package);
  if (!install::npm_package_installed(npm_package, bin)) {
    logging::get("common::agent")->info("[{}-agent] auto-installing {} ...", agent_id, npm_package);
    const Clock::time_point deadline = Clock::now() + install_limit;
    auto overdue = [deadline] { return Clock::now() >= deadline; };
    try {
      auto installing = install::auto_install_npm_agent_with_progress_and_cancel(
          npm_package, install_callbacks::ignore_progress, overdue);
      co_await std::move(installing);
    } catch (...) {
      if (!overdue()) throw;
      rethrow_with_context(fmt::format("npm install {} did not finish within {}", npm_package,
                                       fmt::format("{}s", install_limit.count() / 1000.0)));
    }
  }
  fs::path entry = with_context(fmt::format("Resolving ACP agent '{}' (npm: {})", agent_id, npm_package),
                                [&] { return process::env::resolve_acp_agent_bin(bin); });
  co_return text_of(entry);
}

asio::awaitable<ResolvedAgentProgram> resolve_agent_program(std::string agent_id) {
  const resources::AgentDef* def = catalog_entry(agent_id);
  if (!def) throw Error(fmt::format("No resource definition for agent '{}'", agent_id));
  const resources::AgentAcpConfig& acp = def->acp;

  if (def->built_in) {
    if (const char* override_path = std::getenv("HOLLOWMERE_HM_AGENT_PATH")) {
      fs::path path(override_path);
      std::error_code ec;
      if (!path.empty() && fs::is_regular_file(path, ec)) co_return ResolvedAgentProgram{"node", {text_of(path)}, {}};
      throw Error(fmt::format("HOLLOWMERE_HM_AGENT_PATH is not a file: {}", quoted(path)));
    }
    if (!acp.npm_package) throw Error(fmt::format("built-in agent '{}' declares no npm package", agent_id));
    std::string entry = co_await resolve_npm_acp_entry(agent_id, *acp.npm_package, acp.bin_name);
    co_return ResolvedAgentProgram{"node", {std::move(entry)}, {}};
  }

  config::ToolchainMode mode = config::ensure_loaded()->toolchain_mode;
  bool managed = mode == config::ToolchainMode::Managed;
  std::optional<agent_detection::AgentCandidate> selected =
      co_await selected_executable(agent_id, std::string(mode.label()));
  if (!selected && managed) throw Error(agent_detection::managed_agent_missing_message(agent_id));
  if (acp.npm_package) {
    std::string entry = co_await resolve_npm_acp_entry(agent_id, *acp.npm_package, acp.bin_name);
    co_return ResolvedAgentProgram{"node", {std::move(entry)}, std::move(selected)};
  }
  if (selected) co_return ResolvedAgentProgram{selected->path, acp.args, std::move(selected)};
  if (acp.install_cmd) {
    auto probe = [program = acp.program] { return install::is_program_available(program); };
    bool available = co_await blocking::run(std::move(probe));
    if (!available) {
      logging::get("common::agent")->info("[{}-agent] auto-installing via install cmd ...", agent_id);
      co_await install::auto_install_agent_cmd_with_output(*acp.install_cmd, agent_id);
    }
  }
  co_return ResolvedAgentProgram{acp.program, acp.args, std::nullopt};
}

void append_agent_runtime_env(EnvList& env, std::string_view agent_id) {
  const resources::AgentDef* def = catalog_entry(agent_id);
  if (!def || !def->built_in) return;
  fs::path data = config::data_dir();
  std::erase_if(env, [](const auto& entry) {
    return entry.first == "HOLLOWMERE_DATA_DIR" || entry.first == "HOLLOWMERE_AGENT_DIR";
  });
  env.emplace_back("HOLLOWMERE_AGENT_DIR", text_of(data / "agents" / std::string(agent_id)));
  env.emplace_back("HOLLOWMERE_DATA_DIR", text_of(data));
}

std::optional<std::string> selected_agent_path_env(const std::optional<std::string>& selected_path,
                                                   const std::map<std::string, std::string>& child_env) {
  if (!selected_path) return std::nullopt;
  fs::path parent = fs::path(*selected_path).parent_path();
  if (parent.empty()) return std::nullopt;
  std::vector<std::string> dirs{parent.string()};
  if (auto path = child_env.find("PATH"); path != child_env.end()) {
    std::string_view rest = path->second;
    while (true) {
      size_t colon = rest.find(':');
      dirs.emplace_back(rest.substr(0, colon));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  // A folder whose name holds the separator cannot be put on a PATH.
  if (dirs.front().find(':') != std::string::npos) return std::nullopt;
  std::string joined;
  for (const std::string& dir : dirs) {
    if (!joined.empty() || &dir != &dirs.front()) joined += ':';
    joined += dir;
  }
  return joined;
}

std::optional<std::pair<std::string, std::string>> selected_agent_executable_env(
    std::string_view agent_id, const std::optional<std::string>& selected_path,
    const std::map<std::string, std::string>& child_env, const EnvList& extra) {
  if (agent_id != "codex" || !selected_path || child_env.contains("CODEX_PATH")) return std::nullopt;
  if (std::any_of(extra.begin(), extra.end(), [](const auto& entry) { return entry.first == "CODEX_PATH"; })) {
    return std::nullopt;
  }
  return std::pair<std::string, std::string>("CODEX_PATH", *selected_path);
}

}  // namespace common::agent::runtime
