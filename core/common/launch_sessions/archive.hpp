#pragma once

// The user's archive of agents' own sessions: launch-session-archive.json in
// the data directory names the sessions hidden from session lists, by agent,
// workspace and session id, without touching the agents' own stores. Every
// operation reads the file afresh under one process-wide lock; every change
// rewrites it whole, atomically and owner-only. A file that cannot be read
// counts as an empty archive, and the next change first sets it aside as
// "<name>.corrupt-<unix seconds>" with a warning, so earlier marks are kept
// for the user to recover.

#include "common/launch_sessions/listing.hpp"
#include "common/record.hpp"
#include "common/result.hpp"

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace common::launch_sessions::archive {

inline constexpr std::string_view kArchiveFileName = "launch-session-archive.json";

struct ArchivedSession {
  std::string agent_id;
  std::string workspace;  // a workspace key
  std::string session_id;
  std::uint64_t archived_at = 0;  // Unix seconds

  bool operator==(const ArchivedSession&) const = default;
};

struct ArchiveStore {
  std::vector<ArchivedSession> sessions;  // the latest archived last

  // Drops the record with the same agent, workspace and session, then appends.
  void insert(ArchivedSession record);
  // Drops every record of the agent and session, whatever its workspace.
  void remove(std::string_view agent_id, std::string_view session_id);
  bool operator==(const ArchiveStore&) const = default;
};

void read_record(const record::Value& v, ArchivedSession& out);
Json write_record(const ArchivedSession& in);
void read_record(const record::Value& v, ArchiveStore& out);
Json write_record(const ArchiveStore& in);

// Workspaces are kept under the listing's key.
using common::launch_sessions::workspace_key;

std::filesystem::path archive_path();

// Marks the session archived in the workspace; again refreshes its time.
Result<void> archive_session(std::string_view agent_id, const std::filesystem::path& workspace,
                             std::string_view session_id);
// Removes the agent's session from every workspace; the file is written
// even when nothing was archived.
Result<void> unarchive_session(std::string_view agent_id, const std::filesystem::path& workspace,
                               std::string_view session_id);
// The agent's archived ids, whatever their workspace; agent ids compare
// exactly. Never fails: an unreadable file gives none.
std::set<std::string> archived_session_ids(std::string_view agent_id);

}  // namespace common::launch_sessions::archive

namespace common::launch_sessions {
using archive::archive_session;
using archive::unarchive_session;
}  // namespace common::launch_sessions
