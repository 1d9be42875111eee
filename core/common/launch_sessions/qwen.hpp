#pragma once

// Qwen Code's own sessions: JSON-lines files in
// ~/.qwen/projects/<dash-encoded workspace>/chats/, and the older
// "session-*" files of ~/.qwen/tmp/<workspace digest>/chats/; a session in
// both is taken from the project folder.

#include "common/launch_sessions/listing.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace common::launch_sessions::qwen {

struct QwenSessionMetadata {
  std::optional<std::uint64_t> updated_at;
  std::optional<std::string> session_id;
  std::optional<std::string> title;
};

std::vector<LaunchSession> sessions(const std::filesystem::path& workspace);
std::optional<QwenSessionMetadata> session_metadata(const std::filesystem::path& path);
std::optional<QwenSessionMetadata> old_json_metadata(const std::filesystem::path& path);
std::optional<QwenSessionMetadata> old_jsonl_metadata(const std::filesystem::path& path);
std::vector<LaunchSession> sessions_from_project_dir(const std::filesystem::path& dir,
                                                     const std::filesystem::path& workspace);
std::vector<LaunchSession> sessions_from_tmp_dir(const std::filesystem::path& dir,
                                                 const std::filesystem::path& workspace);

}  // namespace common::launch_sessions::qwen
