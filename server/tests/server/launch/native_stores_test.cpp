// The service's launch-session routes over the agents' own stores, as the
// agents leave them in the home folder.

#include "../resources/fixture.hpp"
#include "common/launch_sessions/listing.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace server::launch::test {
namespace {

namespace fs = std::filesystem;
using common::Json;

using hm_test::write_file;

// Adds nothing to ResourcesTest; the name of its own puts the test below in a suite of its own.
class NativeStoreRoutes : public resources::test::ResourcesTest {};

TEST_F(NativeStoreRoutes, TheRoutesListSessionsFromTheAgentsStores) {
  // One canonical spelling goes into both stores and the request. The two-byte UTF-8 letter and
  // the space put a name beyond plain ASCII through the dash encoding and the path match.
  const fs::path ws = fs::canonical(home()) / "caf\xc3\xa9 x";
  fs::create_directories(ws);
  const fs::path db_path = home() / ".codex" / "state_5.sqlite";
  fs::create_directories(db_path.parent_path());
  const std::string sql =
      "CREATE TABLE threads (id TEXT, cwd TEXT, title TEXT, updated_at INTEGER, archived INTEGER, updated_at_ms "
      "INTEGER); INSERT INTO threads VALUES ('019b-codex-thread', '" +
      ws.string() + "', 'Fix the build', 1796119200, 0, 1796119200000);";
  // The shell sees the SQL in double quotes, so the single quotes around its values reach sqlite3
  // unchanged.
  ASSERT_EQ(std::system(("sqlite3 '" + db_path.string() + "' \"" + sql + "\"").c_str()), 0);
  write_file(home() / ".claude" / "projects" / common::launch_sessions::dash_encoded_cwd(ws) / "c1a0de-session.jsonl",
             R"({"type":"ai-title","aiTitle":"Explain the parser"})"
             "\n");
  // The history line gives the workspace and the time, 1796119300000 ms, listed below as
  // 1796119300 s. Its display text "explain" loses to the ai-title of the session file.
  write_file(home() / ".claude" / "history.jsonl", R"({"display":"explain","timestamp":1796119300000,"project":")" +
                                                       ws.string() +
                                                       R"(","sessionId":"c1a0de-session"})"
                                                       "\n");

  const Json body = {{"agent_ids", {"codex", "claude"}}, {"workspace_paths", {ws.string()}}};
  auto reply = call("POST", "/hm/api/launch-sessions", body.dump());
  ASSERT_EQ(reply.status, 200) << reply.body;
  const Json rows = Json::parse(reply.body);
  ASSERT_EQ(rows.size(), 2u) << reply.body;
  // Newest first: the Claude session is 100 seconds younger, so it leads although the request
  // names codex first.
  EXPECT_EQ(rows[0]["session_id"], "c1a0de-session");
  EXPECT_EQ(rows[0]["title"], "Explain the parser");
  EXPECT_EQ(rows[0]["updated_at"], 1796119300u);
  EXPECT_EQ(rows[0]["short_id"], "c1a0de-s");
  EXPECT_EQ(rows[1]["session_id"], "019b-codex-thread");
  EXPECT_EQ(rows[1]["title"], "Fix the build");
  EXPECT_EQ(rows[1]["updated_at"], 1796119200u);
}

}  // namespace
}  // namespace server::launch::test
