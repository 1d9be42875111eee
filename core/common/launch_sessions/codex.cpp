#include "common/launch_sessions/codex.hpp"

#include "common/launch_sessions/sqlite_read.hpp"

#include "common/blocking.hpp"
#include "common/config.hpp"
#include "common/json_outside.hpp"
#include "common/time.hpp"
#include "common/unicode.hpp"

#include <chrono>

namespace common::launch_sessions::codex {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using sqlite_read::text_column;

namespace {

fs::path codex_dir() { return config::home_dir() / ".codex"; }

std::string lossy(const fs::path& path) { return unicode::from_utf8_lossy(path.native()); }

SessionIndex read_index() {
  auto text = read_store_file(session_index_path());
  if (!text || !unicode::is_valid_utf8(*text)) return {};
  return parse_session_index(*text);
}

std::vector<LaunchSession> from_rollouts(const std::set<std::string>& workspaces, bool include_archived) {
  std::vector<LaunchSession> out;
  if (workspaces.empty()) return out;
  const SessionIndex index = read_index();
  auto scan = [&](const fs::path& root, bool archived) {
    walk_files(root, [&](const fs::path& path) {
      if (path.extension() != ".jsonl") return;
      if (auto session = session_from_file(path, workspaces, archived, index)) out.push_back(std::move(*session));
    });
  };
  scan(codex_dir() / "sessions", false);
  if (include_archived) scan(codex_dir() / "archived_sessions", true);
  return out;
}

std::vector<LaunchSession> for_workspaces(const std::vector<fs::path>& workspaces, bool include_archived) {
  if (auto rows = sessions_from_state_db(workspaces, include_archived); rows && !rows->empty()) return *rows;
  std::set<std::string> texts;
  for (const auto& workspace : workspaces) texts.insert(lossy(workspace));
  return from_rollouts(texts, include_archived);
}

}  // namespace

fs::path state_db_path() { return codex_dir() / "state_5.sqlite"; }
fs::path session_index_path() { return codex_dir() / "session_index.jsonl"; }

std::vector<LaunchSession> sessions(const fs::path& workspace, bool include_archived) {
  return for_workspaces({workspace}, include_archived);
}

asio::awaitable<std::vector<LaunchSession>> sessions_for_workspaces_async(std::vector<fs::path> workspaces,
                                                                          bool include_archived) {
  // One job on the outside lane: the database's busy wait and the walk hold
  // one of its threads, never one of the runtime's or the shared pool's.
  auto job = [workspaces = std::move(workspaces), include_archived] {
    return for_workspaces(workspaces, include_archived);
  };
  std::vector<LaunchSession> found;
  try {
    auto running = blocking::run_outside(std::move(job));
    found = co_await std::move(running);
  } catch (const std::exception&) {
    found.clear();
  }
  co_return found;
}

std::optional<std::vector<LaunchSession>> sessions_from_state_db(const std::vector<fs::path>& workspaces,
                                                                 bool include_archived) {
  if (workspaces.empty()) return std::vector<LaunchSession>();
  auto db = sqlite_read::open(state_db_path());
  if (!db) return std::nullopt;
  const char* query = include_archived ? "SELECT id, title, cwd, updated_at, archived FROM threads WHERE cwd = ?1 "
                                         "ORDER BY updated_at_ms DESC, id DESC"
                                       : "SELECT id, title, cwd, updated_at, archived FROM threads WHERE archived = 0 "
                                         "AND cwd = ?1 ORDER BY updated_at_ms DESC, id DESC";
  std::vector<LaunchSession> out;
  for (const auto& workspace : workspaces) {
    const std::string text = lossy(workspace);
    auto statement = sqlite_read::prepare_with_text(db->get(), query, text);
    if (!statement) return std::nullopt;
    // A failing step ends this workspace's rows; what was read stays.
    while (sqlite3_step(statement->get()) == SQLITE_ROW) {
      sqlite3_stmt* row = statement->get();
      auto id = text_column(row, 0);
      auto cwd = text_column(row, 2);
      const int title_type = sqlite3_column_type(row, 1);
      if (!id || !cwd || (title_type != SQLITE_TEXT && title_type != SQLITE_NULL) ||
          sqlite3_column_type(row, 3) != SQLITE_INTEGER || sqlite3_column_type(row, 4) != SQLITE_INTEGER)
        continue;
      LaunchSession session;
      session.agent_id = "codex";
      session.source = "codex";
      auto stored_title = text_column(row, 1);
      auto cleaned = stored_title ? clean_title(*stored_title) : std::nullopt;
      session.title = cleaned ? *cleaned : fallback_title(fs::path(text), *id);
      session.session_id = std::move(*id);
      session.workspace = std::move(*cwd);
      const sqlite3_int64 updated = sqlite3_column_int64(row, 3);
      session.updated_at = updated < 0 ? 0 : static_cast<std::uint64_t>(updated);
      session.archived = sqlite3_column_int64(row, 4) != 0;
      out.push_back(std::move(session));
    }
  }
  return out;
}

SessionIndex parse_session_index(std::string_view text) {
  SessionIndex index;
  while (!text.empty()) {
    const auto lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    text = lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto value = json_outside::try_parse(line);
    if (!value || !value->is_object()) continue;
    auto id = value->find("id");
    if (id == value->end() || !id->is_string()) continue;
    CodexSessionIndexEntry entry;
    if (auto name = value->find("thread_name"); name != value->end() && name->is_string())
      entry.title = clean_title(name->get_ref<const std::string&>());
    if (auto at = value->find("updated_at"); at != value->end() && at->is_string())
      if (auto parsed = common::time::parse_rfc3339(at->get_ref<const std::string&>())) {
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(parsed->time_since_epoch()).count();
        if (seconds >= 0) entry.updated_at = static_cast<std::uint64_t>(seconds);
      }
    index[id->get<std::string>()] = std::move(entry);
  }
  return index;
}

std::optional<LaunchSession> session_from_metadata_line(std::string_view line, bool archived, std::uint64_t modified,
                                                        const SessionIndex& index) {
  auto value = json_outside::try_parse(line);
  if (!value || !value->is_object()) return std::nullopt;
  auto payload = value->find("payload");
  if (payload == value->end() || !payload->is_object()) return std::nullopt;
  auto id = payload->find("id");
  auto cwd = payload->find("cwd");
  if (id == payload->end() || !id->is_string() || cwd == payload->end() || !cwd->is_string()) return std::nullopt;
  LaunchSession session;
  session.agent_id = "codex";
  session.source = "codex";
  session.session_id = id->get<std::string>();
  session.workspace = cwd->get<std::string>();
  session.updated_at = modified;
  session.archived = archived;
  const auto found = index.find(session.session_id);
  if (found != index.end() && found->second.title) session.title = *found->second.title;
  else session.title = fallback_title(fs::path(session.workspace), session.session_id);
  if (found != index.end() && found->second.updated_at) session.updated_at = *found->second.updated_at;
  return session;
}

std::optional<LaunchSession> session_from_file(const fs::path& path, const std::set<std::string>& workspaces,
                                               bool archived, const SessionIndex& index) {
  auto line = read_first_line(path);
  if (!line || !unicode::is_valid_utf8(*line)) return std::nullopt;
  auto session = session_from_metadata_line(*line, archived, modified_secs(path), index);
  if (!session || !workspaces.contains(session->workspace)) return std::nullopt;
  return session;
}

}  // namespace common::launch_sessions::codex
