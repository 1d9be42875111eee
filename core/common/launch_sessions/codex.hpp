#pragma once

// Codex's own sessions under ~/.codex: the threads table of state_5.sqlite
// first; only when it gives none for the workspaces asked for, the rollout
// files (their first line) named through session_index.jsonl.

#include "common/launch_sessions/listing.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace common::launch_sessions::codex {

struct CodexSessionIndexEntry {
  std::optional<std::uint64_t> updated_at;  // Unix seconds
  std::optional<std::string> title;         // already cleaned
  bool operator==(const CodexSessionIndexEntry&) const = default;
};
using SessionIndex = std::map<std::string, CodexSessionIndexEntry>;

std::vector<LaunchSession> sessions(const std::filesystem::path& workspace, bool include_archived);
// The same for several workspaces, off the runtime's threads.
boost::asio::awaitable<std::vector<LaunchSession>> sessions_for_workspaces_async(
    std::vector<std::filesystem::path> workspaces, bool include_archived);

// None when the database cannot be opened or queried (then the rollouts are
// read); the rows found otherwise, possibly none.
std::optional<std::vector<LaunchSession>> sessions_from_state_db(const std::vector<std::filesystem::path>& workspaces,
                                                                 bool include_archived);
std::filesystem::path state_db_path();
std::filesystem::path session_index_path();
// A later line for an id replaces the whole entry.
SessionIndex parse_session_index(std::string_view text);
std::optional<LaunchSession> session_from_metadata_line(std::string_view line, bool archived, std::uint64_t modified,
                                                        const SessionIndex& index);
// Kept only when the payload's cwd is one of `workspaces`, byte for byte.
std::optional<LaunchSession> session_from_file(const std::filesystem::path& path,
                                               const std::set<std::string>& workspaces, bool archived,
                                               const SessionIndex& index);

}  // namespace common::launch_sessions::codex
