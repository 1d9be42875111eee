#pragma once

// The sessions the system learnt for agents it launched: which launch id ran
// which agent session, under which model profile, in which workspace. Kept in
// launch-sessions.json in the data directory, rewritten whole on each change
// under one process-wide lock (no lock file: other processes are not kept
// out). Readers never fail: a missing or unreadable file reads as empty. A
// recording that finds the file unreadable moves it aside before it writes,
// so what a damaged file still held can be recovered by hand.

#include "common/json.hpp"
#include "common/launch_sessions/listing.hpp"
#include "common/record.hpp"
#include "common/result.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace common::launch_sessions {

// One observed launch; its members are written in this order.
struct ObservedLaunchSession {
  std::string launch_id;  // the key, trimmed
  std::string agent_id;   // the canonical agent id
  std::optional<std::string> profile_id;
  std::string session_id;
  std::string workspace;  // a workspace_key, empty when none was known
  std::string source;
  std::uint64_t created_at = 0;  // seconds since the Unix epoch
  std::uint64_t updated_at = 0;
  bool operator==(const ObservedLaunchSession&) const = default;
};

struct ObservedLaunchSessionStore {
  std::vector<ObservedLaunchSession> sessions;  // in order of first recording
  bool operator==(const ObservedLaunchSessionStore&) const = default;
};

void read_record(const record::Value& v, ObservedLaunchSession& out);
Json write_record(const ObservedLaunchSession& in);
void read_record(const record::Value& v, ObservedLaunchSessionStore& out);
Json write_record(const ObservedLaunchSessionStore& in);

// data_dir()/launch-sessions.json.
std::filesystem::path observed_store_path();

// Records or refreshes the session of one launch. A blank launch id or
// session id records nothing and succeeds. The agent is kept under its
// catalog id (as passed when the catalog does not know it), the profile
// normalised ("direct" for off, none, default), a blank source as "mcp".
// A refresh keeps the first recording's place and createdAt, and the old
// profile and workspace when none is given. Fails with the write's error
// ("failed to write launch session store: ..."), or when an unreadable file
// could not be moved aside; nothing is written then.
Result<void> record_observed_launch_session(std::optional<std::string_view> launch_id, std::string_view agent_id,
                                            std::optional<std::string_view> profile_id,
                                            const std::optional<std::filesystem::path>& workspace,
                                            std::string_view session_id, std::string_view source);

// Guards every read and read-modify-write of the file in this process.
std::mutex& observed_store_lock();

// The store under the lock; empty when missing or unreadable.
ObservedLaunchSessionStore read_observed_store();
// The same for callers that hold the lock.
ObservedLaunchSessionStore read_observed_store_unlocked();
// Replaces the file with the store (pretty JSON, owner-only). For callers
// that hold the lock.
Result<void> write_observed_store_unlocked(const ObservedLaunchSessionStore& store);

// The observed entries of the agent (its canonical id) in the workspace key,
// in file order, as sessions of their own.
std::vector<LaunchSession> observed_sessions_for_agent_workspace(std::string_view agent_id,
                                                                 std::string_view workspace_key);
// (workspace key, session id) to the profile recorded last for it.
std::map<std::pair<std::string, std::string>, std::string> observed_profile_ids_for_agent_workspaces(
    std::string_view agent_id, const std::set<std::string>& workspace_keys);
// Lends recorded profile ids to the sessions that have none.
void apply_observed_profile_ids(std::string_view agent_id, const std::vector<std::filesystem::path>& workspaces,
                                std::vector<LaunchSession>& sessions);

}  // namespace common::launch_sessions
