#pragma once

// Which sessions of a coding agent can be resumed in a workspace: the
// agent's own store read through its reader, merged with what the system
// observed at launch and with the user's archive, newest first, one entry
// per session id. Nothing is kept between calls and nothing fails: what
// cannot be read adds nothing.

#include "common/json.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace common::launch_sessions {

struct LaunchSession {
  std::string agent_id;
  std::string session_id;  // the agent's own id; the key of de-duplication
  std::string title;
  std::string workspace;  // the key of the per-workspace limit
  std::string source;     // the reader's agent, or "hollowmere-<tag>" when observed
  std::optional<std::string> profile_id;
  std::uint64_t updated_at = 0;  // Unix seconds; 0 when unknown
  bool archived = false;

  bool operator==(const LaunchSession&) const = default;
};

inline constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();

// ---- listings ----

// The reader of the agent id exactly as given (no trimming, no aliases), in
// the reader's order; an unknown agent has none.
std::vector<LaunchSession> raw_sessions_for_agent_workspace(std::string_view agent_id,
                                                            const std::filesystem::path& workspace,
                                                            bool include_archived);
// Native and observed sessions, archive applied, newest first, at most `limit`.
std::vector<LaunchSession> list_for_agent_workspace_with_archived(std::string_view agent_id,
                                                                  const std::filesystem::path& workspace,
                                                                  std::size_t limit, bool include_archived);
std::optional<LaunchSession> latest_for_agent_workspace(std::string_view agent_id,
                                                        const std::filesystem::path& workspace);

// How long one agent's stores may take to list: a store that takes longer
// (a hung `opencode`, a folder on a stalled network mount) lists nothing.
// Longer than OpenCode's command limit, whose listings end within it.
inline constexpr std::chrono::seconds kStoreListingLimit{20};

// The stores are read on the blocking pool's outside lane, each agent's
// within kStoreListingLimit; observed records only lend their profile ids.
// The limit counts per workspace text.
boost::asio::awaitable<std::vector<LaunchSession>> list_native_for_agent_workspace_with_archived_async(
    std::string agent_id, std::filesystem::path workspace, std::size_t limit, bool include_archived);
boost::asio::awaitable<std::vector<LaunchSession>> list_native_for_agent_workspaces_with_archived_async(
    std::string agent_id, std::vector<std::filesystem::path> workspaces, std::size_t limit, bool include_archived);
boost::asio::awaitable<std::vector<LaunchSession>> native_sessions_for_agent_workspaces_async(
    std::string agent_id, std::vector<std::filesystem::path> workspaces, bool include_archived);
// Archived sessions count; ids compare exactly.
boost::asio::awaitable<std::optional<std::uint64_t>> native_session_updated_at(std::string agent_id,
                                                                               std::filesystem::path workspace,
                                                                               std::string session_id);

std::vector<LaunchSession> finalize_workspace_sessions(std::string_view agent_id, std::vector<LaunchSession> sessions,
                                                       std::size_t limit, bool include_archived);
// Marks the archive's sessions; when archived ones are not wanted and the
// archive names any session of the agent, drops every marked one.
void apply_archive_flags(std::string_view agent_id, std::vector<LaunchSession>& sessions, bool include_archived);
void dedupe_by_session_id(std::vector<LaunchSession>& sessions);

// The catalog id of the agent (trimmed, lower-cased, aliases known), else
// the id as passed.
std::string canonical_agent_id(std::string_view agent_id);

// ---- what the readers share ----

// Blanks collapsed, trimmed, at most 72 characters; none for an empty text
// or one that starts as an agent's own command or reminder markup.
std::optional<std::string> clean_title(std::string_view text);
// "<last folder> <short id>", "Session <short id>" without a folder name.
std::string fallback_title(const std::filesystem::path& workspace, std::string_view session_id);
// The text of a stored chat message: "content" as a string, else the first
// item of "content" (then of "parts") with a string "text" or "data".
std::optional<std::string_view> message_text(const Json& message);
// The first 8 characters of the id.
std::string short_id(std::string_view session_id);
// The text form under which workspaces are kept: lossy UTF-8, trimmed, then
// trailing "/" and "\" removed while more than one character is left.
std::string workspace_key(const std::filesystem::path& workspace);
// The folder name Claude Code and Qwen Code give a working folder: ASCII
// letters and digits kept, every other character "-" (two for one beyond
// U+FFFF, as those agents count in UTF-16 units).
std::string dash_encoded_cwd(const std::filesystem::path& path);
// Modification time in Unix seconds (links followed); 0 when unknown.
std::uint64_t modified_secs(const std::filesystem::path& path);
// Visits every file below `root`, following links, entering each folder once
// (by device and inode), so a cycle of links ends. A missing root visits none.
void walk_files(const std::filesystem::path& root, const std::function<void(const std::filesystem::path&)>& visitor);

// ---- bounded reads of other programs' files ----

inline constexpr std::size_t kMaxLineBytes = std::size_t{1} << 20;
inline constexpr std::size_t kMaxFileBytes = std::size_t{64} << 20;

// The whole of a regular file (opened without blocking, so a FIFO is
// skipped), or none when it is missing, not regular, over kMaxFileBytes or
// cannot be read.
std::optional<std::string> read_store_file(const std::filesystem::path& path);
// The first line without its line feed (and carriage return), or the whole
// file when it has none; none as above or when the line is over kMaxLineBytes.
std::optional<std::string> read_first_line(const std::filesystem::path& path);
// Calls `line` for each line of a regular file, line feed and carriage return
// removed, until it returns false; stops at a line over kMaxLineBytes or past
// kMaxFileBytes. False when the file could not be opened.
bool for_each_line(const std::filesystem::path& path, const std::function<bool(std::string_view)>& line);
// Up to `length` bytes from `offset` (from the end when `from_end`, the
// whole file when shorter); none when the file cannot be read.
std::optional<std::string> read_chunk(const std::filesystem::path& path, std::size_t length, bool from_end);

}  // namespace common::launch_sessions
