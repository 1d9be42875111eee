/*
 * Lists sessions from two sources and gives both the same shape. The database is asked first, and
 * the command line is used only when the database yields no answer at all. Database rows and
 * parsed command output both end in make_opencode_session, which settles title and time. For the
 * command line, run_listings starts a bounded number of child processes that share one deadline,
 * and sessions_from_cli then filters and deduplicates what they printed.
 */
#include "common/launch_sessions/opencode.hpp"

#include "common/config.hpp"
#include "common/json_outside.hpp"
#include "common/launch_sessions/sqlite_read.hpp"
#include "common/process/env.hpp"
#include "common/process/run.hpp"
#include "common/unicode.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <exception>
#include <functional>
#include <set>

namespace common::launch_sessions::opencode {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

constexpr std::uint64_t kOpencodeMillisAbove = 1'000'000'000'000;

// Accepts seconds and milliseconds: 1700000000000 is above the limit and becomes 1700000000, while
// 1700000000 is returned unchanged.
std::uint64_t seconds_of(std::uint64_t value) { return value > kOpencodeMillisAbove ? value / 1000 : value; }

LaunchSession make_opencode_session(std::string id, std::string directory, const std::optional<std::string>& title,
                                    std::uint64_t updated_at) {
  LaunchSession session;
  session.agent_id = "opencode";
  session.source = "opencode";
  auto cleaned = title ? clean_title(*title) : std::nullopt;
  // A missing title, or one that cleaning leaves with nothing, gets the fallback. This must
  // precede the moves of id and directory below, which the fallback reads.
  session.title = cleaned ? *cleaned : fallback_title(fs::path(directory), id);
  session.session_id = std::move(id);
  session.workspace = std::move(directory);
  session.updated_at = updated_at;
  return session;
}

// The listings run on a blocking worker, side by side on a private runtime
// there, at most kSideBySide at once, and all of them within one
// kCommandLimit: a hung `opencode` costs the listing that time once, not once
// a workspace. A listing that cannot start is left out.
std::vector<std::optional<process::run::Captured>> run_listings(const std::string& program,
                                                                const std::vector<fs::path>& dirs) {
  // One slot per directory, filled by index, so results keep the order of dirs whichever command
  // ends first. A slot stays empty when its command did not start or failed.
  std::vector<std::optional<process::run::Captured>> out(dirs.size());
  asio::io_context io;
  const auto deadline = std::chrono::steady_clock::now() + kCommandLimit;
  std::size_t next = 0;
  // Starts at most one command and returns; directories whose command cannot start are passed
  // over. It is a std::function so that the completion handler can call it again for the next
  // directory.
  std::function<void()> start_next = [&] {
    while (next < dirs.size()) {
      const std::size_t at = next++;
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // A command gets only what remains of the shared limit: one started 6 seconds in may run for
      // 9 of the 15. Once nothing remains, the other directories are passed over without a start.
      if (left <= std::chrono::milliseconds(0)) continue;
      try {
        auto command = process::env::command(program);
        command.args({"session", "list", "--format", "json"})
            .current_dir(dirs[at])
            .set_stdin(process::spawn::Stdio::Null);
        auto run = process::run::captured(std::move(command), left, process::run::Ending::Kill, kCommandOutputLimit);
        // The handler runs inside io.run() on this same thread, so next and out need no lock. The
        // captured references stay valid because run() returns before these locals go away.
        asio::co_spawn(io, std::move(run),
                       [&, at](std::exception_ptr error, std::optional<process::run::Captured> captured) {
                         if (!error) out[at] = std::move(captured);
                         start_next();
                       });
        return;
      } catch (const std::exception&) {
        continue;  // not installed, or not startable
      }
    }
  };
  // With 20 directories this starts 8 commands; the other 12 follow one by one as earlier ones
  // finish.
  for (std::size_t i = 0; i < std::min(kSideBySide, dirs.size()); ++i) start_next();
  io.run();
  return out;
}
}  // namespace

fs::path db_path() { return config::home_dir() / ".local" / "share" / "opencode" / "opencode.db"; }

std::vector<LaunchSession> sessions_for_workspaces(const std::vector<fs::path>& workspaces) {
  // An empty list from the database is still an answer and does not lead to the command line.
  if (auto rows = sessions_from_db(workspaces)) return *rows;
  return sessions_from_cli(workspaces);
}

std::optional<std::vector<LaunchSession>> sessions_from_db(const std::vector<fs::path>& workspaces) {
  auto db = sqlite_read::open(db_path());
  if (!db) return std::nullopt;
  std::vector<LaunchSession> out;
  for (const auto& workspace : workspaces) {
    const std::string text = unicode::from_utf8_lossy(workspace.native());
    auto statement = sqlite_read::prepare_with_text(
        db->get(),
        "SELECT id, directory, title, time_updated FROM session WHERE directory = ?1 AND time_archived IS NULL "
        "ORDER BY time_updated DESC",
        text);
    // A failure for one workspace discards the rows gathered for the others too, so the caller
    // falls back for the whole set rather than mixing sources.
    if (!statement) return std::nullopt;
    while (sqlite3_step(statement->get()) == SQLITE_ROW) {
      sqlite3_stmt* row = statement->get();
      auto id = sqlite_read::text_column(row, 0);
      auto directory = sqlite_read::text_column(row, 1);
      // Read before the title's text is fetched, because SQLite leaves a column's type undefined
      // after a conversion. A null title is allowed and gets the fallback; a row with another
      // title type is skipped.
      const int title_type = sqlite3_column_type(row, 2);
      if (!id || !directory || (title_type != SQLITE_TEXT && title_type != SQLITE_NULL) ||
          sqlite3_column_type(row, 3) != SQLITE_INTEGER)
        continue;
      const sqlite3_int64 updated = sqlite3_column_int64(row, 3);
      // A negative time becomes 0; cast to unsigned it would turn into a huge one.
      out.push_back(make_opencode_session(std::move(*id), std::move(*directory), sqlite_read::text_column(row, 2),
                                          updated < 0 ? 0 : seconds_of(static_cast<std::uint64_t>(updated))));
    }
  }
  return out;
}

std::vector<LaunchSession> sessions_from_cli(const std::vector<fs::path>& workspaces, const std::string& program) {
  std::vector<LaunchSession> out;
  // The workspaces as text, to drop listed sessions that belong to some other directory.
  std::set<std::string> texts;
  std::set<std::string> seen;
  for (const auto& workspace : workspaces) texts.insert(unicode::from_utf8_lossy(workspace.native()));
  std::vector<fs::path> dirs;
  for (const auto& workspace : workspaces) {
    std::error_code ec;
    // A command cannot be started in a folder that does not exist, so such workspaces are not
    // tried.
    if (fs::is_directory(workspace, ec)) dirs.push_back(workspace);
  }
  for (const auto& captured : run_listings(program, dirs)) {
    // Truncated output is passed over as a whole, since cut-off JSON cannot be relied on to hold
    // the full list.
    if (!captured || captured->truncated || captured->status != process::spawn::ExitStatus::exited(0) ||
        captured->out.empty())
      continue;
    auto listed = json_outside::try_parse(captured->out);
    if (!listed || !listed->is_array()) continue;
    for (const auto& element : *listed) {
      if (!element.is_object()) continue;
      auto directory = element.find("directory");
      auto id = element.find("id");
      if (directory == element.end() || !directory->is_string() || !texts.contains(directory->get<std::string>()) ||
          id == element.end() || !id->is_string())
        continue;
      // Two workspaces may both see one session; the first run names it.
      if (!seen.insert(id->get<std::string>()).second) continue;
      std::optional<std::string> title;
      if (auto t = element.find("title"); t != element.end() && t->is_string()) title = t->get<std::string>();
      // Stays 0 when the time is absent, negative or not a whole number; the session is still
      // listed.
      std::uint64_t updated = 0;
      if (auto u = element.find("updated"); u != element.end() && u->is_number_unsigned())
        updated = seconds_of(u->get<std::uint64_t>());
      out.push_back(make_opencode_session(id->get<std::string>(), directory->get<std::string>(), title, updated));
    }
  }
  return out;
}

}  // namespace common::launch_sessions::opencode
