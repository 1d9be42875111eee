#pragma once

// Cursor's agent transcripts: <session id>.jsonl at any depth below
// ~/.cursor/projects/<project key>/agent-transcripts/, titled by the first
// line when it is the user's message, timed by the file.

#include "common/launch_sessions/listing.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace common::launch_sessions::cursor {

std::vector<LaunchSession> sessions(const std::filesystem::path& workspace);
// The workspace without its leading slashes, dash-encoded.
std::string project_key(const std::filesystem::path& workspace);
std::optional<std::string> title(const std::filesystem::path& path);
// The text inside "<user_query>" and "</user_query>" when both wrap it.
std::optional<std::string> clean_user_title(std::string_view text);

}  // namespace common::launch_sessions::cursor
