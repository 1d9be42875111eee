/*
 * Keeps a persistent record of launches and answers queries from it. A recording cleans its
 * inputs, then under the store lock loads the file, updates or appends one entry and writes the
 * whole store back. The queries load the file afresh through read_observed_store, filter it and
 * build their results from that private copy. They compare agent ids and workspaces as exact text,
 * so an entry is found only when recording and query use the same canonical id and workspace key.
 */
#include "common/launch_sessions/observed.hpp"

#include "common/agent/launch.hpp"
#include "common/config.hpp"
#include "common/error.hpp"
#include "common/file_read.hpp"
#include "common/file_replace.hpp"
#include "common/logging.hpp"
#include "common/quote.hpp"
#include "common/time.hpp"
#include "common/unicode.hpp"

#include <algorithm>
#include <chrono>
#include <system_error>

namespace common::launch_sessions {

namespace fs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger> observed_logger() { return logging::get("common::launch_sessions"); }

constexpr std::string_view kStoreFile = "launch-sessions.json";

// What the file held: nothing, a store, or something no store can be read from.
struct Loaded {
  ObservedLaunchSessionStore store;
  // Kept apart from an empty store because a recording must move a damaged file away before
  // writing, while a missing file needs no such step.
  bool unreadable = false;
};

// Turns failures to read, decode or parse into a flag, so callers get an empty store instead of an
// exception.
Loaded load(const fs::path& path) {
  std::string text;
  try {
    text = file_read::read_all(path);
  } catch (const OsError&) {
    // No file (or no folder for it) is an empty store; anything else there
    // that cannot be read is set aside by the next recording.
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link counts as something there. A status
    // that cannot be determined is not not_found either, and so also marks the store unreadable.
    return Loaded{{}, fs::symlink_status(path, ec).type() != fs::file_type::not_found};
  }
  if (!unicode::is_valid_utf8(text)) return Loaded{{}, true};
  try {
    // One entry that raises an Error while being read makes the whole file unreadable; the entries
    // before it are not kept.
    return Loaded{record::from_text<ObservedLaunchSessionStore>(text), false};
  } catch (const Error&) {
    return Loaded{{}, true};
  }
}

// The first free name "<file>.unreadable-<seconds>[-n]" beside the file.
fs::path aside_path(const fs::path& path, std::uint64_t now) {
  // With now = 1700000000 the first candidate is launch-sessions.json.unreadable-1700000000; if
  // that is taken, the next ones end in -1, -2 and so on. The search matters because a rename can
  // replace an existing file, which would lose an earlier damaged store.
  const std::string base = path.filename().string() + ".unreadable-" + std::to_string(now);
  fs::path candidate = path.parent_path() / base;
  std::error_code ec;
  for (int n = 1; fs::symlink_status(candidate, ec).type() != fs::file_type::not_found; ++n)
    candidate = path.parent_path() / (base + "-" + std::to_string(n));
  return candidate;
}

// Must run with the store lock held, as the free name is looked up first and used afterwards. The
// new name is in the same folder, so the rename stays within one directory and does not copy the
// contents.
Result<void> set_aside_observed(const fs::path& path, std::uint64_t now) {
  const fs::path aside = aside_path(path, now);
  std::error_code ec;
  fs::rename(path, aside, ec);
  if (ec)
    return failure(Error("failed to set aside unreadable launch session store " + quoted(path),
                         std::make_exception_ptr(OsError(ec.value()))));
  observed_logger()->warn("[Hollowmere] unreadable launch session store {} was moved to {}", quoted(path),
                          quoted(aside));
  return Result<void>::success();
}

}  // namespace

void read_record(const record::Value& v, ObservedLaunchSession& out) {
  record::Fields("ObservedLaunchSession")
      .req("launchId", out.launch_id)
      .req("agentId", out.agent_id)
      .opt("profileId", out.profile_id)
      .req("sessionId", out.session_id)
      .req("workspace", out.workspace)
      .req("source", out.source)
      .req("createdAt", out.created_at)
      .req("updatedAt", out.updated_at)
      .read(v);
}

Json write_record(const ObservedLaunchSession& in) {
  Json out = Json::object();
  out["launchId"] = in.launch_id;
  out["agentId"] = in.agent_id;
  // The member is left out when there is no profile, which matches the optional read above.
  if (in.profile_id) out["profileId"] = *in.profile_id;
  out["sessionId"] = in.session_id;
  out["workspace"] = in.workspace;
  out["source"] = in.source;
  out["createdAt"] = in.created_at;
  out["updatedAt"] = in.updated_at;
  return out;
}

void read_record(const record::Value& v, ObservedLaunchSessionStore& out) {
  // The list is optional, so an object without it is still accepted as a store.
  record::Fields("ObservedLaunchSessionStore").opt("sessions", out.sessions).read(v);
}

Json write_record(const ObservedLaunchSessionStore& in) {
  Json out = Json::object();
  out["sessions"] = record::write(in.sessions);
  return out;
}

fs::path observed_store_path() { return config::data_dir() / kStoreFile; }

// The mutex is created on first use, which the language makes thread-safe. It is not recursive:
// code that holds it must call the _unlocked functions, since read_observed_store would try to
// lock it a second time.
std::mutex& observed_store_lock() {
  static std::mutex lock;
  return lock;
}

ObservedLaunchSessionStore read_observed_store() {
  std::lock_guard lock(observed_store_lock());
  return read_observed_store_unlocked();
}

// Drops the unreadable flag, so a caller cannot tell a damaged file from an empty one. A recording
// calls load directly because it needs that difference before it writes.
ObservedLaunchSessionStore read_observed_store_unlocked() { return load(observed_store_path()).store; }

// Works in the order folder, text, file. An error in the first two steps returns before the store
// file is touched, so the previous contents stay as they were.
Result<void> write_observed_store_unlocked(const ObservedLaunchSessionStore& store) {
  const fs::path path = observed_store_path();
  if (path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec)
      return failure(Error("failed to create launch session store dir", std::make_exception_ptr(OsError(ec.value()))));
  }
  std::string text;
  try {
    text = json::pretty(record::write(store));
  } catch (const std::exception&) {
    return failure(Error("failed to serialize launch session store", std::current_exception()));
  }
  // The writer creates the file owner-only and moves it into place, so the
  // file is never seen with looser bits.
  try {
    file_replace::write_private(path, text);
  } catch (const Error&) {
    return failure(Error("failed to write launch session store", std::current_exception()));
  }
  return Result<void>::success();
}

Result<void> record_observed_launch_session(std::optional<std::string_view> launch_id, std::string_view agent_id,
                                            std::optional<std::string_view> profile_id,
                                            const std::optional<fs::path>& workspace, std::string_view session_id,
                                            std::string_view source) {
  const std::string_view launch = launch_id ? unicode::trim(*launch_id) : std::string_view();
  if (launch.empty()) return Result<void>::success();
  const std::string_view session = unicode::trim(session_id);
  // Without a session id there is nothing to link the launch to, and an existing entry keeps the
  // session it had.
  if (session.empty()) return Result<void>::success();

  const std::string agent = canonical_agent_id(agent_id);
  std::optional<std::string> workspace_text;
  if (workspace) {
    // An empty key is treated like no workspace at all, so a refresh does not blank out a
    // workspace that was recorded earlier.
    if (auto key = workspace_key(*workspace); !key.empty()) workspace_text = std::move(key);
  }
  std::optional<std::string> profile;
  if (profile_id && !unicode::trim(*profile_id).empty())
    profile = agent::launch::normalize_launch_profile_id(unicode::trim(*profile_id));
  std::string source_text(unicode::trim(source));
  if (source_text.empty()) source_text = "mcp";
  const std::uint64_t now = common::time::unix_seconds_now();

  // Held from the load to the end of the write. If it were released in between, two threads could
  // load the same store and the later write would drop the other's entry.
  std::lock_guard lock(observed_store_lock());
  const fs::path path = observed_store_path();
  Loaded loaded = load(path);
  // The move has to come before the write, which would otherwise replace the damaged file. After a
  // successful move the loaded store is empty, so the new file starts with just this entry.
  if (loaded.unreadable) {
    if (auto moved = set_aside_observed(path, now); !moved) return moved;
  }
  auto& sessions = loaded.store.sessions;
  auto found = std::find_if(sessions.begin(), sessions.end(),
                            [&](const ObservedLaunchSession& s) { return s.launch_id == launch; });
  // A launch recorded at 100 has both times at 100. Recorded again at 160 without a profile, it
  // keeps its position, profile and created time of 100, takes the new session and source, and has
  // an updated time of 160.
  if (found != sessions.end()) {
    found->agent_id = agent;
    if (profile) found->profile_id = std::move(profile);
    found->session_id = std::string(session);
    if (workspace_text) found->workspace = std::move(*workspace_text);
    found->source = std::move(source_text);
    found->updated_at = now;
  } else {
    sessions.push_back(ObservedLaunchSession{std::string(launch), agent, std::move(profile), std::string(session),
                                             workspace_text.value_or(""), std::move(source_text), now, now});
  }
  return write_observed_store_unlocked(loaded.store);
}

std::vector<LaunchSession> observed_sessions_for_agent_workspace(std::string_view agent_id, std::string_view key) {
  std::vector<LaunchSession> out;
  // The loop keeps the temporary store alive until it ends. No one else sees that copy, so its
  // strings can be moved out.
  for (auto& record : read_observed_store().sessions) {
    if (record.agent_id != agent_id || record.workspace != key || record.session_id.empty()) continue;
    LaunchSession session;
    session.agent_id = record.agent_id;
    // The title is built from the workspace and session id, so it has to be made before both are
    // moved away below.
    session.title = fallback_title(fs::path(record.workspace), record.session_id);
    session.session_id = std::move(record.session_id);
    session.workspace = std::move(record.workspace);
    // The prefix marks where the session was learnt: a recorded source of "mcp" is listed as
    // "hollowmere-mcp".
    session.source = "hollowmere-" + record.source;
    session.profile_id = std::move(record.profile_id);
    session.updated_at = record.updated_at;
    out.push_back(std::move(session));
  }
  return out;
}

std::map<std::pair<std::string, std::string>, std::string> observed_profile_ids_for_agent_workspaces(
    std::string_view agent_id, const std::set<std::string>& keys) {
  std::map<std::pair<std::string, std::string>, std::string> out;
  for (auto& record : read_observed_store().sessions) {
    if (record.agent_id != agent_id || !keys.contains(record.workspace) || record.session_id.empty() ||
        !record.profile_id)
      continue;
    // Several launches can share one workspace and session; the entry later in the file then
    // overwrites the earlier one.
    out[{std::move(record.workspace), std::move(record.session_id)}] = std::move(*record.profile_id);
  }
  return out;
}

void apply_observed_profile_ids(std::string_view agent_id, const std::vector<fs::path>& workspaces,
                                std::vector<LaunchSession>& sessions) {
  std::set<std::string> keys;
  for (const auto& workspace : workspaces) keys.insert(workspace_key(workspace));
  // The agent id is canonicalised here because the lookup compares it as it stands with the stored
  // ids.
  const auto profiles = observed_profile_ids_for_agent_workspaces(canonical_agent_id(agent_id), keys);
  if (profiles.empty()) return;
  for (auto& session : sessions) {
    // A profile the session already carries wins over the recorded one. The lookup below needs the
    // session's workspace text to equal the stored key exactly.
    if (session.profile_id) continue;
    if (auto found = profiles.find({session.workspace, session.session_id}); found != profiles.end())
      session.profile_id = found->second;
  }
}

}  // namespace common::launch_sessions
