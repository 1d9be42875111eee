#pragma once

// Which program runs a catalog agent over the agent protocol: a native
// command line, or an npm adapter run by Node.js (installed when missing);
// and the environment entries that point the adapter at the executable that
// detection or the user chose.

#include "common/agent/runtime.hpp"
#include "common/agent_detection/records.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace common::agent::runtime {

using EnvList = std::vector<std::pair<std::string, std::string>>;

struct ResolvedAgentProgram {
  std::string program;  // a path, or a bare name looked up on the child's PATH
  std::vector<std::string> args;
  // Kept when an adapter runs: it still feeds the child's PATH and CODEX_PATH.
  std::optional<agent_detection::AgentCandidate> selected;
};

// Where an adapter's install reports how it goes; awaited on the resolving
// task, so a slow listener slows the reports, never the install.
using InstallReport = std::function<boost::asio::awaitable<void>(AdapterInstall)>;

// How often a running install is reported.
inline constexpr std::chrono::seconds kInstallReportPeriod{2};

// Throws common::Error with the messages of a failed resolution.
boost::asio::awaitable<ResolvedAgentProgram> resolve_agent_program(std::string agent_id, InstallReport report = {});

// How long an adapter's install may take when an agent starts (on
// common::Clock): a hung registry must not hang the start. The large
// adapters take about a minute on a slow line.
inline constexpr std::chrono::minutes kAdapterInstallLimit{10};

// The file Node.js runs for an adapter package, installing the package into
// <data>/plugins first when its bin is missing. An install still running
// after `install_limit` is stopped with npm's process group and fails with
// "npm install {package} did not finish within {limit}". An install is
// reported to `report` as it goes (the last line npm wrote, cut to a
// length a status line can show) and at its end.
boost::asio::awaitable<std::string> resolve_npm_acp_entry(std::string agent_id, std::string npm_package,
                                                          std::optional<std::string> bin_name,
                                                          InstallReport report = {});
boost::asio::awaitable<std::string> resolve_npm_acp_entry(std::string agent_id, std::string npm_package,
                                                          std::optional<std::string> bin_name,
                                                          std::chrono::milliseconds install_limit,
                                                          InstallReport report = {});

// Built-in agents get their private folder and the data directory, replacing
// any entries of those names; others are left as they are.
void append_agent_runtime_env(EnvList& env, std::string_view agent_id);

// The selected executable's folder before the child's PATH.
std::optional<std::string> selected_agent_path_env(const std::optional<std::string>& selected_path,
                                                   const std::map<std::string, std::string>& child_env);

// CODEX_PATH for "codex" unless the child or the caller has one already.
std::optional<std::pair<std::string, std::string>> selected_agent_executable_env(
    std::string_view agent_id, const std::optional<std::string>& selected_path,
    const std::map<std::string, std::string>& child_env, const EnvList& extra);

}  // namespace common::agent::runtime
