#pragma once

// OpenCode's own sessions: the session table of its database, read-only;
// when that cannot be used, what `opencode session list --format json`
// prints, run in each workspace (elsewhere it lists only its own project).

#include "common/launch_sessions/listing.hpp"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace common::launch_sessions::opencode {

// A command that never ends, or prints without end, must not hold the
// listing: the commands of one listing run at most kSideBySide at once and
// all end within kCommandLimit.
inline constexpr std::chrono::seconds kCommandLimit{15};
inline constexpr std::size_t kSideBySide = 8;
inline constexpr std::size_t kCommandOutputLimit = std::size_t{16} << 20;

std::vector<LaunchSession> sessions_for_workspaces(const std::vector<std::filesystem::path>& workspaces);
std::filesystem::path db_path();
// None when the database cannot be opened, or a query prepared or bound.
std::optional<std::vector<LaunchSession>> sessions_from_db(const std::vector<std::filesystem::path>& workspaces);
// `program` is looked up on the child environment's PATH unless it holds "/".
std::vector<LaunchSession> sessions_from_cli(const std::vector<std::filesystem::path>& workspaces,
                                             const std::string& program = "opencode");

}  // namespace common::launch_sessions::opencode
