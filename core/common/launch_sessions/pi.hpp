#pragma once

// Pi's and hm-agent's session files, one format for both: a JSON-lines file
// per session at any depth below the agent's root, whose first line is a
// "session" header naming the id and the working folder.

#include "common/launch_sessions/listing.hpp"

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace common::launch_sessions::pi {

// Below ~/.pi/agent/sessions/.
std::vector<LaunchSession> sessions(const std::filesystem::path& workspace);
// The agent of every session is the root's.
std::vector<LaunchSession> sessions_from_root(const std::filesystem::path& root, const std::filesystem::path& workspace,
                                              std::string_view agent_id);
std::optional<LaunchSession> session_from_file(const std::filesystem::path& file,
                                               const std::filesystem::path& workspace, std::string_view agent_id);

}  // namespace common::launch_sessions::pi

namespace common::launch_sessions::hm_agent {

// Below agents/hm-agent/sessions/ in the data directory.
std::vector<LaunchSession> sessions(const std::filesystem::path& workspace);

}  // namespace common::launch_sessions::hm_agent
