/*
 * Checks the two routes to OpenCode's sessions: rows read from its SQLite database, and the JSON
 * printed by its listing command. sessions_from_db returns an optional, so an empty list counts as
 * an answer while an unset value leaves the question to the command; sessions_from_cli reports
 * failure as an empty list. The tests seed a database or a shell script under a temporary home,
 * then check which sessions survive and what titles, times and order they get. The last test times
 * a listing whose commands hang.
 */
#include "common/launch_sessions/opencode.hpp"

#include "common/launch_sessions/listing.hpp"
#include "store_files.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using launch_sessions_test::ids;
namespace ls = common::launch_sessions;
namespace opencode = common::launch_sessions::opencode;

// A function pointer under a local name; auto can deduce it only while exec_sql has no overloads.
constexpr auto exec_opencode_sql = launch_sessions_test::exec_sql;

class OpenCodeStoreTest : public hm_test::TempHomeTest {
 protected:
  void SetUp() override {
    fs::create_directories(data());
    workspace_ = home() / "proj";
    fs::create_directories(workspace_);
  }
  // A stand-in for the opencode program, running `script`.
  fs::path fake(const std::string& script) {
    // Each call overwrites the same bin/opencode, so a later script replaces an earlier one. The
    // owner's execute permission is needed because the file is started as a program.
    const fs::path path = home() / "bin" / "opencode";
    fs::create_directories(path.parent_path());
    hm_test::write_file(path, "#!/bin/sh\n" + script + "\n");
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }
  std::string ws() const { return workspace_.string(); }
  fs::path workspace_;
};

TEST_F(OpenCodeStoreTest, TheDatabaseAnswersWhenItCanEvenWithNothing) {
  exec_opencode_sql(
      opencode::db_path(),
      "CREATE TABLE session (id TEXT PRIMARY KEY, project_id TEXT, parent_id TEXT, slug TEXT, directory TEXT, "
      "title TEXT, version TEXT, time_created INTEGER, time_updated INTEGER, time_archived INTEGER);"
      "INSERT INTO session (id, directory, title, time_updated) VALUES ('ses_ms', '" +
          ws() +
          "', '  Add   tests ', 1796119200123);"
          "INSERT INTO session (id, directory, title, time_updated) VALUES ('ses_s', '" +
          ws() +
          "', '<command-name>x', 1000000000000);"
          "INSERT INTO session (id, directory, title, time_updated) VALUES ('ses_neg', '" +
          ws() +
          "', NULL, -4);"
          "INSERT INTO session (id, directory, title, time_updated, time_archived) VALUES ('ses_arch', '" +
          ws() +
          "', 'gone', 1796119300, 1796119300);"
          "INSERT INTO session (id, directory, title, time_updated) VALUES ('ses_slash', '" +
          ws() + "/', 'x', 5);");
  auto rows = opencode::sessions_from_db({workspace_});
  ASSERT_TRUE(rows);
  // ses_arch drops out because it has an archive time, and ses_slash because directories are
  // compared as text: "proj/" is not "proj". The order agrees with the raw column values,
  // 1796119200123, then 1000000000000, then -4, before they are brought to seconds.
  ASSERT_EQ(ids(*rows), (std::vector<std::string>{"ses_ms", "ses_s", "ses_neg"}));
  EXPECT_EQ((*rows)[0].title, "Add tests");
  // Above 10^12 a time is read as milliseconds, so 1796119200123 / 1000 gives 1796119200. The
  // negative time of ses_neg is clamped to 0.
  EXPECT_EQ((*rows)[0].updated_at, 1796119200u);
  // A stored title that begins with a command tag is not shown; the workspace folder's name and
  // the session id stand in for it.
  EXPECT_EQ((*rows)[1].title, "proj ses_s");
  EXPECT_EQ((*rows)[1].updated_at, 1000000000000u);
  EXPECT_EQ((*rows)[2].updated_at, 0u);
  EXPECT_EQ((*rows)[0].agent_id, "opencode");
  EXPECT_EQ((*rows)[0].workspace, ws());
  // No rows for the workspace is an answer too: the command is not asked.
  auto none = opencode::sessions_from_db({home() / "elsewhere"});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(opencode::sessions_from_db({})->empty());
  // At 10^12 exactly a time is seconds, so the listing puts it first.
  EXPECT_EQ(ids(ls::list_for_agent_workspace_with_archived("opencode", workspace_, 25, false)),
            (std::vector<std::string>{"ses_s", "ses_ms", "ses_neg"}));
}

TEST_F(OpenCodeStoreTest, AnUnusableDatabaseLeavesItToTheCommand) {
  // A directory in the database's place cannot be opened as a file. The next two cases are a
  // database without a session table and no database at all; each must give an unset optional, not
  // an empty list.
  fs::create_directories(opencode::db_path());
  EXPECT_FALSE(opencode::sessions_from_db({workspace_}));
  fs::remove(opencode::db_path());
  exec_opencode_sql(opencode::db_path(), "CREATE TABLE other (x INTEGER);");
  EXPECT_FALSE(opencode::sessions_from_db({workspace_}));
  fs::remove(opencode::db_path());
  EXPECT_FALSE(opencode::sessions_from_db({workspace_}));
}

TEST_F(OpenCodeStoreTest, TheCommandRunsInEachWorkspaceAndItsOutputIsFiltered) {
  const fs::path other = home() / "other";
  fs::create_directories(other);
  // Like the real one, it lists the project of the folder it runs in.
  const fs::path program = fake(
      R"sh(d=$(pwd); [ "$1 $2 $3 $4" = "session list --format json" ] || exit 3
printf '[{"id":"ses_%s","directory":"%s","title":"  Hello  ","updated":1796119200500},' "$(basename "$d")" "$d"
printf '{"id":"ses_frac","directory":"%s","updated":1.5},{"id":7,"directory":"%s"},' "$d" "$d"
printf '{"id":"ses_foreign","directory":"/not/asked","updated":1}]')sh");
  // Sessions come in the order of the workspaces asked for, then in printed order. The entry with
  // the numeric id 7 and the one from "/not/asked" are dropped, and the fractional time 1.5
  // becomes 0 without losing its session.
  auto listed = opencode::sessions_from_cli({workspace_, other, home() / "missing"}, program.string());
  // The folder that does not exist is not run in; a session both runs
  // print is kept once.
  ASSERT_EQ(ids(listed), (std::vector<std::string>{"ses_proj", "ses_frac", "ses_other"}));
  EXPECT_EQ(listed[0].title, "Hello");
  EXPECT_EQ(listed[0].updated_at, 1796119200u);
  EXPECT_EQ(listed[0].workspace, ws());
  EXPECT_EQ(listed[1].updated_at, 0u);
  EXPECT_EQ(listed[1].title, "proj ses_frac");
  // The script prints its folder without the slash, which does not equal the text asked for, so
  // nothing matches, as with the database row.
  EXPECT_TRUE(opencode::sessions_from_cli({workspace_.string() + "/"}, program.string()).empty());

  struct Case {
    const char* name;
    std::string script;
  } cases[] = {
      {"exit 1", "printf '[{\"id\":\"a\",\"directory\":\"'$(pwd)'\"}]'; exit 1"},
      {"an object", "printf '{\"id\":\"a\"}'"},
      {"nothing", "true"},
      {"not json", "echo nope"},
  };
  for (const auto& c : cases) EXPECT_TRUE(opencode::sessions_from_cli({workspace_}, fake(c.script)).empty()) << c.name;
  EXPECT_TRUE(opencode::sessions_from_cli({workspace_}, (home() / "no-such-program").string()).empty());
}

// The commands of one listing run side by side: a hung one in every
// workspace costs the listing its limit once.
TEST_F(OpenCodeStoreTest, ACommandThatNeverEndsIsKilledWithItsGroup) {
  // The background sleep inherits the script's output, so killing just the shell would leave a
  // process holding that pipe open.
  const fs::path program = fake("sleep 60 & sleep 60");
  std::vector<fs::path> workspaces;
  for (int i = 0; i < 12; ++i) {
    workspaces.push_back(home() / ("w" + std::to_string(i)));
    fs::create_directories(workspaces.back());
  }
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(opencode::sessions_from_cli(workspaces, program.string()).empty());
  const auto took = std::chrono::steady_clock::now() - start;
  // The lower bound shows that the commands really hung, since an empty list would also come from
  // a script that failed at once. Run one after another, the twelve would need about twelve times
  // kCommandLimit and break the upper bound.
  EXPECT_GE(took, opencode::kCommandLimit - std::chrono::seconds(1));
  EXPECT_LT(took, opencode::kCommandLimit + std::chrono::seconds(10));
}

}  // namespace
