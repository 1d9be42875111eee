#include "common/launch_sessions/archive.hpp"

#include "common/config.hpp"
#include "common/error.hpp"
#include "common/file_read.hpp"
#include "common/file_replace.hpp"
#include "common/json.hpp"
#include "common/logging.hpp"
#include "common/quote.hpp"
#include "common/time.hpp"
#include "common/unicode.hpp"

#include <chrono>
#include <mutex>
#include <optional>
#include <system_error>

namespace common::launch_sessions::archive {

namespace fs = std::filesystem;
using record::Fields;

namespace {

auto session_archive_logger() { return logging::get("common::launch_sessions::archive"); }

std::mutex& archive_store_lock() {
  static std::mutex lock;
  return lock;
}

// What a read found: the store, and whether a file was there that gave none.
struct ReadStore {
  ArchiveStore store;
  bool unreadable = false;
};

ReadStore read_store_unlocked(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec))) return {};
  try {
    const std::string text = file_read::read_all(path);
    if (!unicode::is_valid_utf8(text)) return {ArchiveStore{}, true};
    return {record::from_text<ArchiveStore>(text), false};
  } catch (const std::exception&) {
    return {ArchiveStore{}, true};
  }
}

// The damaged file keeps its name's stem, so the user finds it beside the new one.
void set_aside(const fs::path& path) {
  fs::path aside = path;
  aside += ".corrupt-" + std::to_string(common::time::unix_seconds_now());
  std::error_code ec;
  fs::rename(path, aside, ec);
  if (ec)
    session_archive_logger()->warn("[Hollowmere] launch session archive {} could not be read nor set aside: {}",
                                   quoted(path), ec.message());
  else
    session_archive_logger()->warn("[Hollowmere] launch session archive {} could not be read; set aside as {}",
                                   quoted(path), quoted(aside));
}

Result<void> write_store_unlocked(const fs::path& path, const ArchiveStore& store) {
  try {
    if (path.has_parent_path()) file_replace::create_private_dirs(path.parent_path());
  } catch (const Error&) {
    return failure(Error("failed to create archive store dir", std::current_exception()));
  }
  std::string bytes;
  try {
    bytes = json::pretty(write_record(store));
  } catch (const std::exception&) {
    return failure(Error("failed to serialize archive store", std::current_exception()));
  }
  try {
    file_replace::write_private(path, bytes);
  } catch (const Error&) {
    return failure(Error("failed to write archive store", std::current_exception()));
  }
  return Result<void>::success();
}

// One read-modify-write under the lock.
template <class F>
Result<void> change_store(F&& change) {
  const fs::path path = archive_path();
  std::lock_guard lock(archive_store_lock());
  ReadStore read = read_store_unlocked(path);
  change(read.store);
  if (read.unreadable) set_aside(path);
  return write_store_unlocked(path, read.store);
}

}  // namespace

void ArchiveStore::insert(ArchivedSession record) {
  std::erase_if(sessions, [&](const ArchivedSession& s) {
    return s.agent_id == record.agent_id && s.workspace == record.workspace && s.session_id == record.session_id;
  });
  sessions.push_back(std::move(record));
}

void ArchiveStore::remove(std::string_view agent_id, std::string_view session_id) {
  std::erase_if(sessions,
                [&](const ArchivedSession& s) { return s.agent_id == agent_id && s.session_id == session_id; });
}

void read_record(const record::Value& v, ArchivedSession& out) {
  Fields("ArchivedSession")
      .req("agent_id", out.agent_id)
      .req("workspace", out.workspace)
      .req("session_id", out.session_id)
      .req("archived_at", out.archived_at)
      .no_array_form()
      .read(v);
}

Json write_record(const ArchivedSession& in) {
  Json out = Json::object();
  out["agent_id"] = in.agent_id;
  out["workspace"] = in.workspace;
  out["session_id"] = in.session_id;
  out["archived_at"] = in.archived_at;
  return out;
}

void read_record(const record::Value& v, ArchiveStore& out) {
  Fields("ArchiveStore").opt("sessions", out.sessions).no_array_form().read(v);
}

Json write_record(const ArchiveStore& in) {
  Json sessions = Json::array();
  for (const auto& session : in.sessions) sessions.push_back(write_record(session));
  Json out = Json::object();
  out["sessions"] = std::move(sessions);
  return out;
}

fs::path archive_path() { return config::data_dir() / kArchiveFileName; }

Result<void> archive_session(std::string_view agent_id, const fs::path& workspace, std::string_view session_id) {
  ArchivedSession record{std::string(agent_id), workspace_key(workspace), std::string(session_id),
                         common::time::unix_seconds_now()};
  return change_store([&](ArchiveStore& store) { store.insert(std::move(record)); });
}

Result<void> unarchive_session(std::string_view agent_id, const fs::path&, std::string_view session_id) {
  return change_store([&](ArchiveStore& store) { store.remove(agent_id, session_id); });
}

std::set<std::string> archived_session_ids(std::string_view agent_id) {
  ReadStore read;
  {
    std::lock_guard lock(archive_store_lock());
    read = read_store_unlocked(archive_path());
  }
  std::set<std::string> ids;
  for (auto& session : read.store.sessions)
    if (session.agent_id == agent_id) ids.insert(std::move(session.session_id));
  return ids;
}

}  // namespace common::launch_sessions::archive
