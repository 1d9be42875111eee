// Every reader only reads: after listings of every agent, sync and async,
// each store file is byte for byte what it was; only SQLite's own "-wal"
// and "-shm" files may appear beside a database.

#include "common/crypto.hpp"
#include "common/launch_sessions/listing.hpp"
#include "common/launch_sessions/opencode.hpp"
#include "store_files.hpp"
#include "support/async.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

namespace {

namespace fs = std::filesystem;
namespace ls = common::launch_sessions;
using hm_test::write_file;
using launch_sessions_test::exec_sql;

// Keeps the fingerprint of the whole temporary home that the test compares before and after.
class ReadOnlyStores : public hm_test::TempHomeTest {
 protected:
  // Maps each file's full path to a digest of its content, so a created, deleted or renamed file
  // shows up as well as a changed one.
  std::map<std::string, std::string> snapshot() const {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(home()))
      if (entry.is_regular_file()) {
        const std::string name = entry.path().string();
        // Opening a WAL database can create these files even for a reader, so their coming and
        // going must not count as a change. The main database file is still hashed.
        if (name.ends_with("-wal") || name.ends_with("-shm")) continue;
        files[name] = common::crypto::sha256_hex(hm_test::read_file(entry.path()));
      }
    return files;
  }
};

TEST_F(ReadOnlyStores, ListingsOfEveryAgentChangeNoStoreFile) {
  const fs::path ws = home() / "proj";
  fs::create_directories(ws);
  // Pasted unescaped into both SQL and JSON below, so the path must hold no quotes or backslashes.
  const std::string w = ws.string();
  // WAL mode, as Codex and OpenCode keep their databases.
  exec_sql(home() / ".codex" / "state_5.sqlite",
           "PRAGMA journal_mode=WAL; CREATE TABLE threads (id TEXT, cwd TEXT, title TEXT, updated_at INTEGER, "
           "archived INTEGER, updated_at_ms INTEGER); INSERT INTO threads VALUES ('t1', '" +
               w + "', 't', 1, 0, 1);");
  // A second Codex session, r1, beside the database's t1; the differing ids let the count at the
  // end tell whether the two sources were merged.
  write_file(home() / ".codex" / "sessions" / "r.jsonl", R"({"payload":{"id":"r1","cwd":")" + w + "\"}}\n");
  write_file(home() / ".codex" / "session_index.jsonl", R"({"id":"r1","thread_name":"n"})"
                                                        "\n");
  exec_sql(ls::opencode::db_path(),
           "PRAGMA journal_mode=WAL; CREATE TABLE session (id TEXT, directory TEXT, title TEXT, time_updated "
           "INTEGER, time_archived INTEGER); INSERT INTO session VALUES ('o1', '" +
               w + "', 't', 1, NULL);");
  write_file(home() / ".claude" / "projects" / ls::dash_encoded_cwd(ws) / "c1.jsonl",
             R"({"type":"ai-title","aiTitle":"t"})"
             "\n");
  write_file(home() / ".claude" / "history.jsonl", R"({"project":")" + w +
                                                       R"(","sessionId":"c1","display":"d"})"
                                                       "\n");
  // Gemini's folder is named by the digest of the workspace path, while Claude's and Qwen's use
  // the dash-encoded path. A wrong folder name would leave the reader with nothing to open and the
  // test with little to prove.
  write_file(home() / ".gemini" / "tmp" / common::crypto::sha256_hex(w) / "chats" / "session-g1.json",
             R"({"sessionId":"g1"})");
  write_file(home() / ".qwen" / "projects" / ls::dash_encoded_cwd(ws) / "chats" / "q1.jsonl", R"({"type":"user"})");
  write_file(home() / ".cursor" / "projects" / "x" / "agent-transcripts" / "k1.jsonl", "{}");
  write_file(home() / ".pi" / "agent" / "sessions" / "p.jsonl", R"({"type":"session","id":"p1","cwd":")" + w + "\"}");
  // Taken after the last store is written; any seeding below this line would look like a change
  // made by a reader.
  const auto before = snapshot();

  // The results are dropped, as only the effect on disk matters here. Archived sessions are
  // included so that those code paths run too. No hm-agent file is seeded, so for that agent the
  // comparison shows that none is created.
  for (const char* agent : {"codex", "opencode", "claude", "gemini", "qwen-code", "cursor", "pi", "hm-agent"}) {
    ls::list_for_agent_workspace_with_archived(agent, ws, 25, true);
    hm_test::run_async(ls::list_native_for_agent_workspace_with_archived_async(agent, ws, 25, true));
  }
  EXPECT_EQ(snapshot(), before);
  // Unchanged files would prove nothing if the databases had never been read, so both must yield
  // their session. Codex gives 1, not 2: the rollout r1 is not added when the database answers.
  EXPECT_EQ(ls::list_for_agent_workspace_with_archived("codex", ws, 25, false).size(), 1u);
  EXPECT_EQ(ls::list_for_agent_workspace_with_archived("opencode", ws, 25, false).size(), 1u);
}

}  // namespace
