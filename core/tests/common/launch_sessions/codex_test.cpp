/*
 * Checks how Codex sessions are listed from a made-up store: a SQLite database, rollout files in
 * live and archived folders, and an index that names and times the rollouts. Tests fill some of
 * these and compare the ids, titles and times that come back. Rows from the database win; the
 * rollouts are read when it gives none, whether it is missing, damaged, locked or without a match.
 * The last test adds the separate archive and checks that listing leaves Codex's own files as they
 * were.
 */
#include "common/launch_sessions/codex.hpp"

#include "common/launch_sessions/archive.hpp"
#include "common/launch_sessions/listing.hpp"
#include "common/launch_sessions/opencode.hpp"
#include "store_files.hpp"
#include "support/async.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace ls = common::launch_sessions;
namespace codex = common::launch_sessions::codex;
using hm_test::read_file;
using hm_test::write_file;
using launch_sessions_test::ids;

constexpr auto exec = launch_sessions_test::exec_sql;

// The threads table with the columns Codex writes and reads back.
constexpr const char* kThreads =
    "CREATE TABLE threads (id TEXT PRIMARY KEY, rollout_path TEXT, created_at INTEGER, updated_at INTEGER, "
    "source TEXT, model_provider TEXT, cwd TEXT, title TEXT, sandbox_policy TEXT, approval_mode TEXT, "
    "tokens_used INTEGER, has_user_event INTEGER, archived INTEGER, archived_at INTEGER, updated_at_ms INTEGER);";

// The title is pasted in as an SQL expression, so the caller passes it with its quotes, or NULL
// without any. The id and the folder are quoted here but not escaped, so they must not contain an
// apostrophe.
std::string row(const std::string& id, const std::string& cwd, const std::string& title, long long updated,
                int archived, long long updated_ms) {
  return "INSERT INTO threads (id, cwd, title, updated_at, archived, updated_at_ms) VALUES ('" + id + "', '" + cwd +
         "', " + title + ", " + std::to_string(updated) + ", " + std::to_string(archived) + ", " +
         std::to_string(updated_ms) + ");";
}

// A rollout's opening line, whose payload carries the session id and the folder it ran in. The
// tests match a rollout to a workspace through this "cwd", not through the place of the file.
std::string meta_line(const std::string& id, const std::string& cwd) {
  return R"({"timestamp":"2026-12-01T10:00:00.000Z","type":"session_meta","payload":{"id":")" + id +
         R"(","timestamp":"2026-12-01T10:00:00.000Z","cwd":")" + cwd +
         R"(","originator":"codex_exec","cli_version":"0.63.0","instructions":null,"source":"exec"}})";
}

class CodexStoreTest : public hm_test::TempHomeTest {
 protected:
  // The folders are made but no database, so a test that does not create one starts with rollouts
  // alone.
  void SetUp() override {
    fs::create_directories(data());
    fs::create_directories(codex_dir());
    workspace_ = home() / "proj";
    fs::create_directories(workspace_);
  }
  fs::path codex_dir() const { return home() / ".codex"; }
  fs::path db() const { return codex_dir() / "state_5.sqlite"; }
  // The folder decides whether a rollout counts as archived; the text written is the same in both
  // cases.
  void rollout(const fs::path& relative, const std::string& id, const std::string& cwd, bool archived = false) {
    write_file(codex_dir() / (archived ? "archived_sessions" : "sessions") / relative,
               meta_line(id, cwd) + "\n" + R"({"type":"response_item","payload":{}})" + "\n");
  }
  std::string ws() const { return workspace_.string(); }
  fs::path workspace_;
};

TEST_F(CodexStoreTest, DatabaseRowsWinOverRolloutsAndKeepTheirOrder) {
  exec(db(), kThreads);
  // The rows come back by updated_at_ms, newest first: 200000, 100000, 50. "t-bad" would lead with
  // 500000, but its updated_at is text, which SQLite keeps as text even in an INTEGER column, and
  // the row is left out without spoiling the others.
  exec(db(), row("t-old", ws(), "'  first   prompt '", 100, 0, 100000) + row("t-new", ws(), "NULL", 200, 0, 200000) +
                 row("t-neg", ws(), "'   '", -5, 0, 50) + row("t-arch", ws(), "'gone'", 300, 1, 300000) +
                 row("t-other", ws() + "/", "'x'", 400, 0, 400000) +
                 "INSERT INTO threads (id, cwd, title, updated_at, archived, updated_at_ms) VALUES "
                 "('t-bad', '" +
                 ws() + "', 'y', 'soon', 0, 500000);");
  // This rollout matches the workspace, yet it must not show up below, because the database has
  // rows for it.
  rollout("2026/12/01/rollout-a.jsonl", "from-file", ws());

  auto live = codex::sessions(workspace_, false);
  EXPECT_EQ(ids(live), (std::vector<std::string>{"t-new", "t-old", "t-neg"}));
  ASSERT_EQ(live.size(), 3u);
  // A NULL title gives the fallback, made of the folder's name and the start of the id. The blank
  // title of "t-neg" does the same.
  EXPECT_EQ(live[0].title, "proj t-new");
  EXPECT_EQ(live[1].title, "first prompt");
  EXPECT_EQ(live[1].updated_at, 100u);
  // The stored time is -5; a time before the epoch is listed as 0.
  EXPECT_EQ(live[2].updated_at, 0u);
  EXPECT_EQ(live[2].title, "proj t-neg");
  EXPECT_EQ(live[1].agent_id, "codex");
  EXPECT_EQ(live[1].source, "codex");
  EXPECT_EQ(live[1].workspace, ws());

  auto all = codex::sessions(workspace_, true);
  EXPECT_EQ(ids(all), (std::vector<std::string>{"t-arch", "t-new", "t-old", "t-neg"}));
  EXPECT_TRUE(all[0].archived);
  // A trailing separator makes another workspace text: only the row stored
  // with it matches, and it does not match the plain text above.
  EXPECT_EQ(ids(codex::sessions(ws() + "/", false)), (std::vector<std::string>{"t-other"}));
}

TEST_F(CodexStoreTest, RolloutsAreReadWhenTheDatabaseGivesNothing) {
  rollout("2026/12/01/rollout-a.jsonl", "s-live", ws());
  rollout("deep/er/still/rollout-b.jsonl", "s-deep", ws());
  // The extension is matched with its case, so this file is passed over although its content would
  // match.
  rollout("2026/12/01/rollout-c.JSONL", "s-case", ws());
  rollout("2026/12/01/rollout-d.jsonl", "s-elsewhere", ws() + "-other");
  rollout("2026/11/rollout-e.jsonl", "s-arch", ws(), true);
  // The first line has a number for "cwd". The valid line after it must not rescue the file, as
  // the opening line alone identifies a rollout.
  write_file(codex_dir() / "sessions" / "no-cwd.jsonl",
             std::string(R"({"payload":{"id":"s-nocwd","cwd":7}})") + "\n" + meta_line("s-nocwd", ws()) + "\n");
  write_file(codex_dir() / "sessions" / "empty.jsonl", "");

  // Each entry is a way for the database to give nothing. A sound table without a matching row
  // counts too, so an empty result leads to the rollouts just as a broken file does.
  const std::map<std::string, std::function<void()>> databases{
      {"missing", [] {}},
      {"no threads table", [&] { exec(db(), "CREATE TABLE other (x INTEGER);"); }},
      {"no matching rows", [&] { exec(db(), std::string(kThreads) + row("t", "/elsewhere", "'x'", 1, 0, 1)); }},
      {"a text file", [&] { write_file(db(), "this is not a database, only text\n"); }},
  };
  for (const auto& [name, make] : databases) {
    // Clears what the round before made; removing a file that is not there is no error, which
    // suits the first round and the missing case.
    fs::remove(db());
    make();
    auto live = codex::sessions(workspace_, false);
    // The rollouts' order is not what is tested here, so they are sorted by id before comparing.
    std::sort(live.begin(), live.end(), [](auto& a, auto& b) { return a.session_id < b.session_id; });
    EXPECT_EQ(ids(live), (std::vector<std::string>{"s-deep", "s-live"})) << name;
    auto all = codex::sessions(workspace_, true);
    ASSERT_EQ(all.size(), 3u) << name;
    for (const auto& s : all) EXPECT_EQ(s.archived, s.session_id == "s-arch") << name;
  }
}

TEST_F(CodexStoreTest, TheIndexNamesAndTimesRollouts) {
  rollout("a.jsonl", "s-named", ws());
  rollout("b.jsonl", "s-renamed", ws());
  rollout("c.jsonl", "s-old", ws());
  rollout("d.jsonl", "s-none", ws());
  // An old file time makes sure that the time expected for "s-old" below comes from the file and
  // cannot pass for the present.
  fs::last_write_time(codex_dir() / "sessions" / "c.jsonl",
                      fs::file_time_type::clock::now() - std::chrono::hours(24 * 400));
  // Lines may end in CR LF, and a line that is not JSON, is blank or has an id that is not a
  // string is skipped without ending the index.
  const std::string index = R"({"id":"s-named","thread_name":"  Fix   login ","updated_at":"2026-12-01T10:00:00Z"})"
                            "\r\n"
                            R"({"id":"s-renamed","thread_name":"first name","updated_at":"2026-12-01T10:00:00Z"})"
                            "\n"
                            "not json\n\n"
                            R"({"id":"s-renamed","updated_at":"2026-12-02T00:00:00+02:00"})"
                            "\n"
                            R"({"id":"s-old","thread_name":"old","updated_at":"1969-12-31T23:59:59Z"})"
                            "\n"
                            R"({"id":7,"thread_name":"bad id"})"
                            "\n";
  write_file(codex_dir() / "session_index.jsonl", index);
  std::map<std::string, ls::LaunchSession> by_id;
  for (auto& s : codex::sessions(workspace_, false)) by_id[s.session_id] = s;
  ASSERT_EQ(by_id.size(), 4u);
  EXPECT_EQ(by_id["s-named"].title, "Fix login");
  EXPECT_EQ(by_id["s-named"].updated_at, 1796119200u);
  // The later line wins whole: no name, so the fallback title.
  EXPECT_EQ(by_id["s-renamed"].title, "proj s-rename");
  // Midnight at +02:00 is 22:00 UTC on the day before, twelve hours after the first entry:
  // 1796119200 + 43200 = 1796162400.
  EXPECT_EQ(by_id["s-renamed"].updated_at, 1796162400u);
  EXPECT_EQ(by_id["s-old"].title, "old");
  // The index time lies one second before the epoch and counts as none, so the file's own time is
  // used while the name from the same line is kept.
  EXPECT_EQ(by_id["s-old"].updated_at, ls::modified_secs(codex_dir() / "sessions" / "c.jsonl"));
  EXPECT_EQ(by_id["s-none"].title, "proj s-none");

  // One invalid byte anywhere empties the whole index.
  write_file(codex_dir() / "session_index.jsonl", index + "\xff\n");
  for (auto& s : codex::sessions(workspace_, false)) EXPECT_EQ(s.title, ls::fallback_title(workspace_, s.session_id));
}

TEST_F(CodexStoreTest, DamagedRolloutsAreSkippedAndTheRestListed) {
  rollout("good.jsonl", "s-good", ws());
  const fs::path sessions = codex_dir() / "sessions";
  // Nothing writes to this FIFO, so an ordinary open for reading would wait without end.
  ASSERT_EQ(::mkfifo((sessions / "x.jsonl").c_str(), 0600), 0);
  // A link back to its own parent: a walk that followed it would meet the same files again and
  // list "s-good" more than once.
  fs::create_directory_symlink(sessions, sessions / "loop");
  // A first line that never ends: sparse, 200 MiB, no line feed.
  { std::ofstream(sessions / "huge.jsonl") << "{\"payload\":{\"id\":\"s-huge\",\"cwd\":\""; }
  // The stream above sits in its own block so that it is closed, and its text written, before the
  // file grows. 200 << 20 is 209715200 bytes, and the added part reads as zeros.
  fs::resize_file(sessions / "huge.jsonl", std::uintmax_t{200} << 20);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ids(codex::sessions(workspace_, false)), (std::vector<std::string>{"s-good"}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// A FIFO where an agent keeps its database (or a link to one) is no
// database: the open neither waits for a writer nor reads it, and the
// listing goes on with what else there is. A reader that does wait is let go
// by the test, so that a failure ends.
TEST_F(CodexStoreTest, AFifoInPlaceOfADatabaseIsNoDatabase) {
  rollout("r.jsonl", "s-file", ws());
  const fs::path fifo = home() / "store.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // There is one FIFO for all rounds. The first case moves it to the database's path and the
  // second leaves it in place and links to it, so each round has to put things back at its end.
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
  } cases[] = {
      {"a FIFO", [&](const fs::path& at) { fs::rename(fifo, at); }},
      {"a link to a FIFO", [&](const fs::path& at) { fs::create_symlink(fifo, at); }},
  };
  const std::vector<fs::path> workspaces{workspace_};
  // The check is that the reader gives no result at all, which is not the same as an empty list:
  // no result is what sends the listing on to other sources.
  struct Reader {
    const char* agent;
    fs::path path;
    std::function<bool()> unread;
  } readers[] = {
      {"codex", codex::state_db_path(), [&] { return !codex::sessions_from_state_db(workspaces, true); }},
      {"opencode", common::launch_sessions::opencode::db_path(),
       [&] { return !common::launch_sessions::opencode::sessions_from_db(workspaces); }},
  };
  for (const auto& reader : readers)
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(reader.agent) + ": " + c.what);
      // SetUp makes the Codex folder, but not the one for the other agent's database.
      fs::create_directories(reader.path.parent_path());
      c.make(reader.path);
      // The read runs on its own thread so that the test can stop waiting for it and report the
      // failure.
      auto reading = std::async(std::launch::async, reader.unread);
      if (reading.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << "the open waits for a writer";
        // On Linux, opening a FIFO for both reading and writing does not wait, and it supplies the
        // writer that a stuck open is waiting for.
        const int writer = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
        reading.wait();
        ::close(writer);
      }
      EXPECT_TRUE(reading.get());
      // Codex lists its rollouts then.
      EXPECT_EQ(ids(codex::sessions(workspace_, false)), (std::vector<std::string>{"s-file"}));
      // symlink_status looks at the link itself. Following it would take the link for the FIFO and
      // rename it over the real one, leaving the next round without a FIFO.
      if (fs::is_fifo(fs::symlink_status(reader.path))) fs::rename(reader.path, fifo);
      else fs::remove(reader.path);
    }
}

TEST_F(CodexStoreTest, ALockedDatabaseFallsBackToRolloutsAfterTheBusyWait) {
  // The row would be listed if the database could be read, so seeing "s-file" alone proves the
  // fallback.
  exec(db(), std::string(kThreads) + row("t-db", ws(), "'db'", 1, 0, 1));
  rollout("r.jsonl", "s-file", ws());
  // sqlite3 itself holds the exclusive lock while the listing runs.
  const fs::path ready = home() / "locked";
  const fs::path release = home() / "release";
  // The lock is held until the test creates `release`; then sqlite3 reads
  // the end of its input and leaves, and "release.done" says so.
  const std::string command =
      "((echo 'PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE; CREATE TABLE held(x);'; echo "
      "\".shell touch '" +
      ready.string() + "'\"; while [ ! -e '" + release.string() + "' ]; do sleep 0.1; done) | sqlite3 '" +
      db().string() + "' > /dev/null 2>&1; touch '" + release.string() + ".done') &";
  // The command ends in an ampersand, so the shell returns at once and sqlite3 goes on holding the
  // lock in the background.
  ASSERT_EQ(std::system(command.c_str()), 0);
  // Its destructor also runs when an ASSERT leaves the test early, so the background process is
  // told to stop in that case too.
  struct Release {
    fs::path file;
    // Waits for sqlite3 to end, so the folder is not removed under it.
    ~Release() {
      hm_test::write_file(file, "");
      fs::path done = file;
      done += ".done";
      // Waits at most about 5 seconds, 100 times 50 ms, so a process that does not end cannot hang
      // the test here.
      for (int i = 0; i < 100 && !fs::exists(done); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  } release_at_end{release};
  // The file appears after sqlite3 has worked through the statements that take the lock, since its
  // touch command comes later in the same input. Listing any earlier could find the database still
  // open to readers.
  for (int i = 0; i < 100 && !fs::exists(ready); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(fs::exists(ready));
  // The clock starts once the lock is held, so the time sqlite3 needs to start does not count
  // towards the wait.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ids(codex::sessions(workspace_, false)), (std::vector<std::string>{"s-file"}));
  // The lower bound shows that the listing waited for the lock before it gave up; falling back at
  // once would fail here.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4500));
}

TEST_F(CodexStoreTest, TheAsyncListingMergesArchiveAndLeavesTheStoreUnchanged) {
  exec(db(), std::string(kThreads) + row("t-1", ws(), "'one'", 10, 0, 10) + row("t-2", ws(), "'two'", 20, 0, 20) +
                 row("t-3", ws(), "'three'", 30, 1, 30) + row("t-4", "/other", "'four'", 40, 0, 40));
  rollout("r.jsonl", "s-file", ws());
  // Maps each regular file's path to its full content, so an added, removed or altered file makes
  // two snapshots differ.
  auto snapshot = [&] {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(codex_dir()))
      if (entry.is_regular_file()) files[entry.path().string()] = read_file(entry.path());
    return files;
  };
  const auto before = snapshot();

  // "t-1" is archived in the separate archive while its row still says 0; "t-3" is archived by its
  // row alone. The live listing has to honour both, which leaves "t-2".
  ASSERT_TRUE(ls::archive_session("codex", workspace_, "t-1").ok());
  auto listed =
      hm_test::run_async(ls::list_native_for_agent_workspace_with_archived_async("codex", workspace_, 25, false));
  EXPECT_EQ(ids(listed), (std::vector<std::string>{"t-2"}));
  auto with_archived = hm_test::run_async(
      ls::list_native_for_agent_workspaces_with_archived_async("codex", {workspace_, "/other"}, 25, true));
  // The sessions of both workspaces are merged by time, newest first: 40, 30, 20, 10.
  EXPECT_EQ(ids(with_archived), (std::vector<std::string>{"t-4", "t-3", "t-2", "t-1"}));
  // The time is found for an archived session as well, while the id must match in its case.
  EXPECT_EQ(hm_test::run_async(ls::native_session_updated_at("codex", workspace_, "t-3")), 30u);
  EXPECT_FALSE(hm_test::run_async(ls::native_session_updated_at("codex", workspace_, "T-3")));
  EXPECT_TRUE(hm_test::run_async(codex::sessions_for_workspaces_async({}, true)).empty());
  EXPECT_EQ(ids(ls::list_for_agent_workspace_with_archived("codex", workspace_, 1, false)),
            (std::vector<std::string>{"t-2"}));

  auto after = snapshot();
  for (auto it = after.begin(); it != after.end();) {
    const std::string name = it->first;
    // SQLite may create these side files even for a reader, so they do not count as a change.
    // erase returns the iterator after the removed entry, which keeps the loop valid.
    it = name.ends_with("-wal") || name.ends_with("-shm") ? after.erase(it) : std::next(it);
  }
  EXPECT_EQ(after, before);
}

}  // namespace
