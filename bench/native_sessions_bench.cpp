// One workspace's sessions listed from each agent's own store, as the
// launch-session routes list them (async, limit 25), with 10,000 sessions in
// each store laid out as the agent writes them, one in a hundred damaged
// (not JSON, cut short, empty, a folder where a file should be).
//
//   native_sessions_bench [--benchmark_filter=...]
//
// Counters: "sessions" (25 each), "peak_MiB" (the most the process's
// resident size rose above its size before the listing, over all
// iterations). Goals: 1 s per listing, 2 s for Claude Code (whose titles are
// read from each file's tail), 64 MiB peak.
//
// The stores are written once per run under the bench's own HOME; Codex is
// listed twice, from its database and, with the database set aside, from
// its rollout files.

#include "bench_main.hpp"
#include "common/crypto.hpp"
#include "common/launch_sessions/cursor.hpp"
#include "common/launch_sessions/listing.hpp"
#include "common/launch_sessions/opencode.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace ls = common::launch_sessions;

constexpr int kSessions = 10'000;
// Passed to each listing as its limit and compared with the count that comes back, so every store
// must hold at least this many readable sessions of the workspace.
constexpr std::size_t kLimit = 25;

fs::path home() { return fs::path(std::getenv("HOME")); }
fs::path workspace() { return home() / "project"; }

// Creates the missing parent folders and replaces a file already there. Binary mode keeps the
// bytes as given, and the temporary stream is closed by the end of the statement, so the file is
// complete on return.
void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// One session in a hundred is damaged, each kind in turn.
std::optional<std::string> damaged(int i) {
  // Picks 7, 107, 207 and so on, 100 of the 10,000 indexes. Session 7 gets the plain text, 107 the
  // record cut inside a string, 207 the empty file, and 307 starts over. The file stores call this
  // with the same index, so their damage falls on the same session numbers.
  if (i % 100 != 7) return std::nullopt;
  switch ((i / 100) % 3) {
    case 0:
      return std::string("not json at all\n");
    case 1:
      return std::string("{\"type\":\"user\",\"sessionId\":\"cut");
    default:
      // An empty string is still a value, so value_or in the callers writes an empty file here;
      // only nullopt selects the good text.
      return std::string();
  }
}

// Something like a real turn's worth of records after the first line.
std::string filler(int records) {
  // Each record is one line of JSON of about 490 bytes, its text one letter repeated 400 times,
  // from a to z and round again. 36 records come to roughly 17 kB, 4 to about 2 kB.
  std::string out;
  for (int r = 0; r < records; ++r)
    out += R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":")" +
           std::string(400, 'a' + r % 26) + "\"}]}}\n";
  return out;
}

// Every field is wrapped into its range, so the result is a valid December date for any index from
// 0 up: 59 gives 2026-12-04T11:59:00.000Z. The pattern repeats after 840 indexes, so many sessions
// share a time.
std::string iso_time(int i) { return fmt::format("2026-12-{:02}T{:02}:{:02}:00.000Z", 1 + i % 28, i % 24, i % 60); }

void exec_sql(sqlite3* db, const std::string& sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    // The message belongs to SQLite, so it is copied before sqlite3_free releases it and the copy
    // is thrown.
    std::string message = error ? error : "sqlite error";
    sqlite3_free(error);
    throw std::runtime_error(message);
  }
}

// Rows through one transaction, as a program writing its own database would.
void fill_database(const fs::path& path, const std::string& schema, const std::function<std::string(int)>& insert_of) {
  fs::create_directories(path.parent_path());
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) throw std::runtime_error("cannot open " + path.string());
  // The schemas create their table unconditionally, so the path must not already hold a database
  // with that table.
  exec_sql(db, schema);
  // Without the explicit transaction each of the 10,000 inserts would commit on its own, which
  // makes filling far slower.
  exec_sql(db, "BEGIN");
  for (int i = 0; i < kSessions; ++i) exec_sql(db, insert_of(i));
  exec_sql(db, "COMMIT");
  sqlite3_close(db);
}

void claude_store() {
  const fs::path project = home() / ".claude" / "projects" / ls::dash_encoded_cwd(workspace());
  for (int i = 0; i < kSessions; ++i) {
    const std::string id = fmt::format("c1a0de00-0000-4000-8000-{:012}", i);
    // The damaged text stands in for the whole file, closing title record included. In a good file
    // the title comes after 36 filler records, some 17 kB behind the first line, so reading only
    // the head does not reach it.
    std::string text = damaged(i).value_or(
        R"({"type":"user","sessionId":")" + id + R"(","cwd":")" + workspace().string() +
        R"(","message":{"role":"user","content":"Refactor the parser, step )" + std::to_string(i) + "\"}}\n" +
        filler(36) + R"({"type":"ai-title","aiTitle":"Parser refactor )" + std::to_string(i) + "\"}\n");
    write(project / (id + ".jsonl"), text);
  }
}

std::string codex_meta(const std::string& id) {
  // Only the id differs between sessions; the timestamps are the same in every rollout, so the
  // first line gives nothing to order them by.
  return R"({"timestamp":"2026-12-01T10:00:00.000Z","type":"session_meta","payload":{"id":")" + id +
         R"(","timestamp":"2026-12-01T10:00:00.000Z","cwd":")" + workspace().string() +
         R"(","originator":"codex_exec","cli_version":"0.63.0","instructions":null,"source":"exec"}})" + "\n";
}

void codex_rollouts(const fs::path& codex) {
  for (int i = 0; i < kSessions; ++i) {
    const std::string id = fmt::format("019a0000-0000-7000-8000-{:012}", i);
    // Spreads the files over 28 day folders by index, about 357 in each: 0 goes to 01, 27 to 28,
    // and 28 back to 01.
    const fs::path file =
        codex / "sessions" / "2026" / "12" / fmt::format("{:02}", 1 + i % 28) / fmt::format("rollout-{}.jsonl", id);
    write(file, damaged(i).value_or(codex_meta(id) + filler(4)));
  }
}

void codex_database(const fs::path& db) {
  fill_database(
      db,
      "CREATE TABLE threads (id TEXT PRIMARY KEY, rollout_path TEXT, created_at INTEGER, updated_at INTEGER, "
      "source TEXT, model_provider TEXT, cwd TEXT, title TEXT, sandbox_policy TEXT, approval_mode TEXT, "
      "tokens_used INTEGER, has_user_event INTEGER, archived INTEGER, archived_at INTEGER, updated_at_ms INTEGER);",
      [](int i) {
        // Damaged rows: no title, a negative time, another folder.
        const std::string cwd = i % 100 == 7 ? "/elsewhere" : workspace().string();
        // NULL goes in unquoted, so it is a real SQL null and not a title of that name. Row 9 has
        // updated_at -1 but keeps a positive updated_at_ms, so the two columns disagree there.
        // Rows 3, 53, 103 and so on, 200 in all, are marked archived. The LL suffix matters
        // because the millisecond product does not fit in 32 bits.
        return fmt::format(
            "INSERT INTO threads (id, cwd, title, updated_at, archived, updated_at_ms) VALUES "
            "('019a0000-0000-7000-8000-{:012}', '{}', {}, {}, {}, {});",
            i, cwd, i % 100 == 8 ? "NULL" : fmt::format("'Fix the build {}'", i), i % 100 == 9 ? -1 : 1796119200 + i,
            i % 50 == 3 ? 1 : 0, (1796119200LL + i) * 1000);
      });
}

void gemini_store() {
  // The project folder is named by the SHA-256 of the workspace path, so the path hashed here must
  // be spelled exactly as the listing spells it.
  const fs::path chats = home() / ".gemini" / "tmp" / common::crypto::sha256_hex(workspace().string()) / "chats";
  for (int i = 0; i < kSessions; ++i) {
    const std::string id = fmt::format("9e3101a0-0000-4000-8000-{:012}", i);
    write(chats / fmt::format("session-2026-12-01T10-00-{:08}.jsonl", i),
          damaged(i).value_or(R"({"sessionId":")" + id + R"(","projectHash":"x","startTime":")" + iso_time(i) +
                              R"(","lastUpdated":")" + iso_time(i) + R"(","kind":"main"})" + "\n" +
                              R"({"type":"user","content":[{"text":"Add a login page )" + std::to_string(i) +
                              "\"}]}\n" + filler(4)));
  }
}

void qwen_store() {
  const fs::path chats = home() / ".qwen" / "projects" / ls::dash_encoded_cwd(workspace()) / "chats";
  for (int i = 0; i < kSessions; ++i) {
    const std::string id = fmt::format("0e9e0000-0000-4000-8000-{:012}", i);
    // The first record carries the session id, the folder and the user's prompt together, so this
    // one line identifies the session.
    write(chats / (id + ".jsonl"),
          damaged(i).value_or(R"({"uuid":"u1","parentUuid":null,"sessionId":")" + id + R"(","timestamp":")" +
                              iso_time(i) + R"(","type":"user","cwd":")" + workspace().string() +
                              R"(","message":{"role":"user","parts":[{"text":"Refactor the parser )" +
                              std::to_string(i) + "\"}]}}\n" + filler(4)));
  }
}

void opencode_store() {
  fill_database(ls::opencode::db_path(),
                "CREATE TABLE session (id TEXT PRIMARY KEY, project_id TEXT, parent_id TEXT, slug TEXT, directory "
                "TEXT, title TEXT, version TEXT, time_created INTEGER, time_updated INTEGER, time_archived INTEGER);",
                [](int i) {
                  // Rows of the other folder stand in for damage here, 100 of them, at the same
                  // indexes the file stores damage. Both times grow with the index, so the highest
                  // numbers are the newest sessions, and time_archived stays null in every row.
                  const std::string dir = i % 100 == 7 ? "/elsewhere" : workspace().string();
                  return fmt::format(
                      "INSERT INTO session (id, directory, title, time_created, time_updated) VALUES "
                      "('ses_{:012}', '{}', 'Add tests {}', {}, {});",
                      i, dir, i, (1796119200LL + i) * 1000, (1796119200LL + i) * 1000);
                });
}

void cursor_store() {
  // The records hold neither id, folder nor time: the id is found only in the file name and the
  // workspace only in the project folder's name.
  const fs::path root = home() / ".cursor" / "projects" / ls::cursor::project_key(workspace()) / "agent-transcripts";
  for (int i = 0; i < kSessions; ++i)
    write(root / fmt::format("c0ffee00-0000-4000-8000-{:012}.jsonl", i),
          damaged(i).value_or(R"({"role":"user","message":{"content":[{"type":"text","text":"<user_query>\nAdd a )"
                              R"(login page )" +
                              std::to_string(i) + "\\n</user_query>\"}]}}\n" + filler(4)));
}

void pi_store() {
  // The file name carries a padded number while the id is in the header line: session 12 is in a
  // file ending in 00000012.jsonl and has the id pi-12.
  const fs::path root = home() / ".pi" / "agent" / "sessions" / ls::dash_encoded_cwd(workspace());
  for (int i = 0; i < kSessions; ++i)
    write(root / fmt::format("2026-12-01T10-00-00_{:08}.jsonl", i),
          damaged(i).value_or(R"({"type":"session","id":"pi-)" + std::to_string(i) + R"(","version":3,"timestamp":")" +
                              iso_time(i) + R"(","cwd":")" + workspace().string() + "\"}\n" +
                              R"({"type":"message","message":{"role":"user","content":"hi"}})" + "\n" + filler(4)));
}

// The stores, each written the first time a benchmark needs it.
struct Stores {
  // Writes all the stores in one go, except the Codex database, which Listing creates and removes
  // around its own run.
  Stores() {
    fs::create_directories(workspace());
    claude_store();
    codex_rollouts(home() / ".codex");
    gemini_store();
    qwen_store();
    opencode_store();
    cursor_store();
    pi_store();
    // A folder where a session file should be, in every file store.
    fs::create_directories(home() / ".claude" / "projects" / ls::dash_encoded_cwd(workspace()) / "dir.jsonl");
  }
};

// A function-local static is built on the first call and kept until the process ends, so later
// benchmarks reuse the same files. If the constructor throws, the next call tries again.
void ensure_stores() { static Stores stores; }

// The field is given with its colon, as the line begins with it. strtol skips the blanks after it
// and stops at the unit, so "VmRSS:   20480 kB" gives 20480. A missing field or an unreadable file
// gives 0.
long status_kib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(field, 0) == 0) return std::strtol(line.c_str() + std::string(field).size(), nullptr, 10);
  return 0;
}

// Resets the high-water mark to the present size, so each listing's own peak shows.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

std::vector<ls::LaunchSession> listed(const std::string& agent) {
  // Each listing has a context of its own, and run() returns once the coroutine and its completion
  // handler are done. The handler can therefore fill the locals by reference, and an exception is
  // carried out of the loop and rethrown to the caller.
  boost::asio::io_context io;
  std::exception_ptr error;
  std::vector<ls::LaunchSession> out;
  boost::asio::co_spawn(io, ls::list_native_for_agent_workspace_with_archived_async(agent, workspace(), kLimit, false),
                        [&](std::exception_ptr e, std::vector<ls::LaunchSession> sessions) {
                          error = e;
                          out = std::move(sessions);
                        });
  io.run();
  if (error) std::rethrow_exception(error);
  return out;
}

void Listing(benchmark::State& state, const std::string& agent, bool codex_database_present = false) {
  ensure_stores();
  const fs::path db = home() / ".codex" / "state_5.sqlite";
  // Written before the timed loop and removed after it, since the library may call this function
  // several times while it settles on an iteration count. Leaving the file behind would make the
  // next CREATE TABLE fail and would give the rollout benchmark a database to read.
  if (codex_database_present) codex_database(db);
  double peak_mib = 0;
  std::size_t count = 0;
  for (auto _ : state) {
    // The reset must come before the resident size is read, and both before the listing, or the
    // peak of earlier work would count. With 51200 KiB before and a high-water mark of 61440 KiB
    // the iteration gives 10 MiB; the largest iteration is kept.
    reset_peak();
    const long before = status_kib("VmRSS:");
    count = listed(agent).size();
    peak_mib = std::max(peak_mib, static_cast<double>(status_kib("VmHWM:") - before) / 1024.0);
  }
  if (codex_database_present) fs::remove(db);
  // Checks the last iteration's count. A listing that loses sessions to the damaged entries, or
  // returns more than the limit, is reported as an error and not as a fast time.
  if (count != kLimit) state.SkipWithError(fmt::format("listed {} sessions, not {}", count, kLimit).c_str());
  state.counters["sessions"] = static_cast<double>(count);
  state.counters["peak_MiB"] = peak_mib;
}

}  // namespace

BENCHMARK_CAPTURE(Listing, claude, std::string("claude"))->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(Listing, codex_database, std::string("codex"), true)->Unit(benchmark::kMillisecond)->UseRealTime();
// Runs with no database in place, so it depends on the database variant having removed its own
// file.
BENCHMARK_CAPTURE(Listing, codex_rollouts, std::string("codex"))->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(Listing, gemini, std::string("gemini"))->Unit(benchmark::kMillisecond)->UseRealTime();
// The benchmark is named qwen, but the agent id passed to the listing is qwen-code.
BENCHMARK_CAPTURE(Listing, qwen, std::string("qwen-code"))->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(Listing, opencode, std::string("opencode"))->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(Listing, cursor, std::string("cursor"))->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(Listing, pi, std::string("pi"))->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) { return hm_bench::run_benchmarks(argc, argv, true); }
