#pragma once

// The executables that serve an agent, as the window lists, pins, compares
// and updates them.

#include "common/agent_detection/records.hpp"
#include "common/agent_state.hpp"
#include "common/json.hpp"
#include "hollowmere_desktop/profiles/commands.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hollowmere_desktop::profiles::executables {

using common::agent_detection::AgentCandidate;

inline constexpr std::chrono::seconds kNpmViewLimit{8};

common::Json candidate_view(std::string_view agent_id, const AgentCandidate& candidate, bool selected);
// The first candidate of each key (its realpath, else its path), in order.
std::vector<AgentCandidate> dedupe_agent_candidates(const std::vector<AgentCandidate>& candidates);
// What is stored for a desktop app's typed path: its detected location's
// source when the path is that location, a Start-menu id when it looks like
// one and has a label, else a manual path.
common::agent_state::AgentExecutablePreference direct_only_executable_preference(
    std::string_view agent_id, const std::filesystem::path& path, const std::optional<std::string>& label);

// The first line npm prints for "view <package> version" within 8 seconds.
boost::asio::awaitable<std::optional<std::string>> npm_latest_version(std::string package);
// Nothing for Homebrew on Linux, manual and app-bundled copies, and sources without a package.
boost::asio::awaitable<std::optional<std::string>> latest_version_for_candidate(std::string agent_id,
                                                                                AgentCandidate candidate);

boost::asio::awaitable<commands::Answer> resolution_body(CommandHost& host, common::Json args);
boost::asio::awaitable<commands::Answer> set_path_body(CommandHost& host, common::Json args);
boost::asio::awaitable<commands::Answer> latest_body(CommandHost& host, common::Json args);
boost::asio::awaitable<commands::Answer> update_body(CommandHost& host, common::Json args);

}  // namespace hollowmere_desktop::profiles::executables
