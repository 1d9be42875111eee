#pragma once

// Claude Code's own sessions: one <session id>.jsonl per session in
// ~/.claude/projects/<dash-encoded workspace>/, titled by its last
// "ai-title" record (read from the file's tail, then its head) or by the
// first prompt of ~/.claude/history.jsonl, timed by the latest prompt.

#include "common/launch_sessions/listing.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace common::launch_sessions::claude {

inline constexpr std::size_t kTitleChunkBytes = 65536;

std::vector<LaunchSession> sessions(const std::filesystem::path& workspace);
std::optional<std::string> ai_title(const std::filesystem::path& path, std::string_view session_id);
std::optional<std::string> title_from_file_chunk(const std::filesystem::path& path, std::string_view session_id,
                                                 bool from_end);

}  // namespace common::launch_sessions::claude
