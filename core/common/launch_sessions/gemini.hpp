#pragma once

// The Gemini CLI's own sessions: chat files "session-*.json" and
// "session-*.jsonl" under ~/.gemini/tmp/<project key>/chats/, the project
// key being the workspace's SHA-256 and any key projects.json names for it;
// logs.json of the same folder supplies titles and times by session id and
// by its first eight characters.

#include "common/launch_sessions/listing.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace common::launch_sessions::gemini {

struct GeminiLogEntry {
  std::string session_id;
  std::optional<std::string> title;
  std::optional<std::uint64_t> updated_at;
};
using LogIndex = std::map<std::string, GeminiLogEntry>;

struct GeminiSessionMetadata {
  std::optional<std::uint64_t> updated_at;
  std::string session_id;
  std::optional<std::string> title;
};

std::vector<LaunchSession> sessions(const std::filesystem::path& workspace);
// The last "-" piece of the file stem.
std::optional<std::string> session_key(const std::filesystem::path& path);
// Keeps the first session id and title, and the latest time.
void upsert_log_entry(LogIndex& index, const std::string& key, const std::string& session_id,
                      const std::optional<std::string>& title, std::optional<std::uint64_t> updated);
std::optional<GeminiSessionMetadata> metadata_from_json(const std::filesystem::path& path);
std::optional<GeminiSessionMetadata> metadata_from_jsonl(const std::filesystem::path& path);
// None for text that is no RFC 3339 time, or one before 1970.
std::optional<std::uint64_t> parse_rfc3339_secs(std::string_view text);

}  // namespace common::launch_sessions::gemini
