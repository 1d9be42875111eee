/*
 * Drives the store that ties launches to their sessions, through its public functions and by
 * writing its file directly. Recording a launch reads the file, adds or updates the record for
 * that launch id and writes the file again; the tests follow this from blank input and normalising
 * to the exact bytes on disk. Further tests put damaged, odd or unwritable files in the way and
 * record from several threads at once. The steps of a test build on that one file, so the loops
 * over stored cases remove or overwrite it first.
 */
#include "common/launch_sessions/observed.hpp"

#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using common::launch_sessions::observed_store_path;
using common::launch_sessions::ObservedLaunchSession;
using common::launch_sessions::ObservedLaunchSessionStore;
using common::launch_sessions::read_observed_store;
using common::launch_sessions::record_observed_launch_session;
using common::launch_sessions::workspace_key;
using common::launch_sessions::write_observed_store_unlocked;
using hm_test::mode_of;
using hm_test::read_file;
using hm_test::write_file;

class ObservedStoreTest : public hm_test::TempHomeTest {
 protected:
  void SetUp() override { fs::create_directories(data()); }
  // Uses EXPECT because a fatal assertion cannot stand in a function that returns a value; an
  // empty store therefore fails the check and still yields a default record instead of reading
  // front() of an empty vector.
  static ObservedLaunchSession only_record() {
    auto store = read_observed_store();
    EXPECT_EQ(store.sessions.size(), 1u);
    return store.sessions.empty() ? ObservedLaunchSession{} : store.sessions.front();
  }
};

TEST(WorkspaceKey, TrimsBlanksAndTrailingSeparatorsButKeepsTheRoot) {
  // One separator survives when nothing else is left, so // becomes /; blanks alone give an empty
  // key, and a trailing backslash goes like a slash.
  struct Case {
    std::string path;
    std::string key;
  } cases[] = {
      {"/a/b//", "/a/b"},           {"/", "/"}, {"//", "/"}, {"  ", ""}, {"/home/u/proj/", "/home/u/proj"},
      {" C:\\work\\ ", "C:\\work"},
  };
  for (const auto& c : cases) EXPECT_EQ(workspace_key(c.path), c.key) << c.path;
}

TEST_F(ObservedStoreTest, BlankLaunchOrSessionIdsRecordNothingAndCreateNoFile) {
  struct Case {
    std::optional<std::string_view> launch;
    std::string_view session;
  } cases[] = {{std::nullopt, "s1"}, {"", "s1"}, {"   ", "s1"}, {"L1", ""}, {"L1", " \t "}};
  for (const auto& c : cases) {
    auto recorded = record_observed_launch_session(c.launch, "claude", std::nullopt, std::nullopt, c.session, "route");
    // Blank ids are no error: the call succeeds and leaves no trace, so a caller need not test for
    // them first.
    EXPECT_TRUE(recorded.ok());
  }
  EXPECT_FALSE(fs::exists(observed_store_path()));
}

TEST_F(ObservedStoreTest, RecordsAreNormalisedWhenStored) {
  // An unknown agent name is stored untouched, blanks included, while qwen becomes qwen-code. The
  // profiles OFF and Default both turn into direct, a blank one is dropped, and a blank source
  // becomes mcp.
  struct Case {
    std::string_view agent;
    std::optional<std::string_view> profile;
    std::optional<fs::path> workspace;
    std::string_view source;
    std::string agent_id;
    std::optional<std::string> profile_id;
    std::string workspace_text;
    std::string source_text;
  } cases[] = {
      {"Claude-Code", "p1", fs::path("/w/proj/"), " route ", "claude", "p1", "/w/proj", "route"},
      {" mystery ", " OFF ", std::nullopt, "", " mystery ", "direct", "", "mcp"},
      {"qwen", "   ", fs::path("  "), "argument", "qwen-code", std::nullopt, "", "argument"},
      {"codex", " Default", fs::path("/"), "\t", "codex", "direct", "/", "mcp"},
  };
  for (const auto& c : cases) {
    // All cases use launch L1, so without this a later case would update the earlier record and
    // keep its creation time, and its profile where none is given.
    fs::remove(observed_store_path());
    ASSERT_TRUE(record_observed_launch_session(" L1 ", c.agent, c.profile, c.workspace, " s1 ", c.source).ok());
    auto record = only_record();
    EXPECT_EQ(record.launch_id, "L1");
    EXPECT_EQ(record.session_id, "s1");
    EXPECT_EQ(record.agent_id, c.agent_id) << c.agent;
    EXPECT_EQ(record.profile_id, c.profile_id) << c.agent;
    EXPECT_EQ(record.workspace, c.workspace_text) << c.agent;
    EXPECT_EQ(record.source, c.source_text) << c.agent;
    EXPECT_EQ(record.created_at, record.updated_at);
    EXPECT_GT(record.created_at, 1'600'000'000u);
  }
}

TEST_F(ObservedStoreTest, RecordingALaunchAgainUpdatesItInPlace) {
  // Written directly to get times far in the past, so that a kept created_at and a renewed
  // updated_at can be told apart.
  ObservedLaunchSessionStore earlier{{
      {"L1", "claude", "p1", "old", "/w", "route", 100, 100},
      {"L2", "codex", std::nullopt, "other", "/v", "argument", 200, 200},
  }};
  ASSERT_TRUE(write_observed_store_unlocked(earlier).ok());

  ASSERT_TRUE(
      record_observed_launch_session("L1", "gemini-cli", std::nullopt, std::nullopt, "new", "auto-discovery").ok());
  auto store = read_observed_store();
  ASSERT_EQ(store.sessions.size(), 2u);
  const auto& first = store.sessions[0];
  EXPECT_EQ(first.launch_id, "L1");
  EXPECT_EQ(first.agent_id, "gemini");
  // No profile and no workspace were passed, so the earlier ones stay; agent, session and source
  // are replaced.
  EXPECT_EQ(first.profile_id, "p1");
  EXPECT_EQ(first.session_id, "new");
  EXPECT_EQ(first.workspace, "/w");
  EXPECT_EQ(first.source, "auto-discovery");
  EXPECT_EQ(first.created_at, 100u);
  EXPECT_GT(first.updated_at, 100u);
  EXPECT_EQ(store.sessions[1], earlier.sessions[1]);

  ASSERT_TRUE(record_observed_launch_session("L3", "pi", "p3", fs::path("/x"), "third", "route").ok());
  store = read_observed_store();
  ASSERT_EQ(store.sessions.size(), 3u);
  // A launch id not yet in the store goes to the end, behind the records already there.
  EXPECT_EQ(store.sessions[2].launch_id, "L3");
}

TEST_F(ObservedStoreTest, TheFileIsPrettyOrderedOwnerOnlyJson) {
  ASSERT_TRUE(write_observed_store_unlocked({}).ok());
  EXPECT_EQ(read_file(observed_store_path()), "{\n  \"sessions\": []\n}");

  ASSERT_TRUE(write_observed_store_unlocked({{
                                                {"L1", "claude", "p1", "s1", "/w", "route", 1, 2},
                                                {"L2", "codex", std::nullopt, "s2", "", "mcp", 3, 4},
                                            }})
                  .ok());
  // The whole text is compared, so member order, indentation and the missing final newline are all
  // fixed. An absent profile leaves out its member, whereas an empty workspace is written as an
  // empty string.
  EXPECT_EQ(read_file(observed_store_path()),
            "{\n"
            "  \"sessions\": [\n"
            "    {\n"
            "      \"launchId\": \"L1\",\n"
            "      \"agentId\": \"claude\",\n"
            "      \"profileId\": \"p1\",\n"
            "      \"sessionId\": \"s1\",\n"
            "      \"workspace\": \"/w\",\n"
            "      \"source\": \"route\",\n"
            "      \"createdAt\": 1,\n"
            "      \"updatedAt\": 2\n"
            "    },\n"
            "    {\n"
            "      \"launchId\": \"L2\",\n"
            "      \"agentId\": \"codex\",\n"
            "      \"sessionId\": \"s2\",\n"
            "      \"workspace\": \"\",\n"
            "      \"source\": \"mcp\",\n"
            "      \"createdAt\": 3,\n"
            "      \"updatedAt\": 4\n"
            "    }\n"
            "  ]\n"
            "}");
  EXPECT_EQ(mode_of(observed_store_path()), 0600u);
}

TEST_F(ObservedStoreTest, FilesThatHoldNoValidStoreReadAsEmpty) {
  // Left without its closing brace so that the cases can add members before closing it.
  const std::string good =
      R"({"launchId":"L","agentId":"a","sessionId":"s","workspace":"/w","source":"mcp","createdAt":1,"updatedAt":2)";
  // One bad record discards the whole store: under missing createdAt the first record is good and
  // still none is read. A null profile counts as absent and unknown members are ignored, but a
  // repeated member is refused.
  struct Case {
    std::string name;
    std::string text;
    std::size_t records;
  } cases[] = {
      {"no sessions member", R"({"other": 1})", 0},
      {"null profile", R"({"sessions":[)" + good + R"(,"profileId":null}]})", 1},
      {"extra members", R"({"x":1,"sessions":[)" + good + R"(,"extra":true}]})", 1},
      {"missing createdAt",
       R"({"sessions":[)" + good + "}," +
           R"({"launchId":"L2","agentId":"a","sessionId":"s","workspace":"/w","source":"mcp","updatedAt":2}]})",
       0},
      {"negative time",
       R"({"sessions":[{"launchId":"L","agentId":"a","sessionId":"s","workspace":"/w",)"
       R"("source":"mcp","createdAt":-1,"updatedAt":2}]})",
       0},
      {"fractional time",
       R"({"sessions":[{"launchId":"L","agentId":"a","sessionId":"s","workspace":"/w",)"
       R"("source":"mcp","createdAt":1.5,"updatedAt":2}]})",
       0},
      {"number for text",
       R"({"sessions":[{"launchId":7,"agentId":"a","sessionId":"s","workspace":"/w",)"
       R"("source":"mcp","createdAt":1,"updatedAt":2}]})",
       0},
      {"repeated member", R"({"sessions":[)" + good + R"(,"sessionId":"t"}]})", 0},
      {"trailing text", R"({"sessions":[]} x)", 0},
      {"malformed", "{", 0},
      {"invalid UTF-8", "{\"sessions\":[], \"x\":\"\xff\"}", 0},
  };
  for (const auto& c : cases) {
    write_file(observed_store_path(), c.text);
    EXPECT_EQ(read_observed_store().sessions.size(), c.records) << c.name;
  }
}

TEST_F(ObservedStoreTest, ExtraMembersAreGoneAfterTheNextWrite) {
  write_file(observed_store_path(),
             R"({"x":1,"sessions":[{"launchId":"L","agentId":"a","sessionId":"s","workspace":"/w",)"
             R"("source":"mcp","createdAt":1,"updatedAt":2,"extra":true}]})");
  ASSERT_TRUE(record_observed_launch_session("L", "a", std::nullopt, std::nullopt, "s2", "route").ok());
  const auto text = read_file(observed_store_path());
  EXPECT_EQ(text.find("extra"), std::string::npos);
  EXPECT_EQ(text.find("\"x\""), std::string::npos);
  // A creation time of 1 shows that the old record was read and updated; a file set aside as
  // unreadable would have led to a new record with the current time.
  EXPECT_EQ(only_record().created_at, 1u);
}

TEST_F(ObservedStoreTest, AnUnreadableFileIsMovedAsideBeforeTheRecordIsWritten) {
  // Well-formed JSON, but the record lacks required members, so it counts as unreadable just like
  // the plain text further down.
  const std::string damaged = R"({"sessions":[{"launchId":"L0","agentId":"claude"}]})";
  write_file(observed_store_path(), damaged);
  ASSERT_TRUE(record_observed_launch_session("L1", "claude", std::nullopt, std::nullopt, "s1", "route").ok());
  EXPECT_EQ(only_record().launch_id, "L1");

  write_file(observed_store_path(), "not json");
  ASSERT_TRUE(record_observed_launch_session("L2", "claude", std::nullopt, std::nullopt, "s2", "route").ok());
  EXPECT_EQ(only_record().launch_id, "L2");

  std::vector<std::string> aside;
  // Both damaged files must still be there with their contents unchanged, so the second must not
  // have taken the name of the first.
  for (const auto& name : hm_test::entries(observed_store_path().parent_path()))
    if (name.starts_with("launch-sessions.json.unreadable-")) aside.push_back(read_file(data() / name));
  std::sort(aside.begin(), aside.end());
  EXPECT_EQ(aside, (std::vector<std::string>{"not json", damaged}));
}

TEST_F(ObservedStoreTest, AFailedWriteIsReportedWithItsStep) {
  // A regular file in the path makes creating the directory fail whatever the user's permissions,
  // even for root.
  write_file(home() / "blocker", "a file where the data directory should be");
  hm_test::ScopedEnv data_dir("HOLLOWMERE_DATA_DIR", (home() / "blocker" / "data").c_str());
  auto recorded = record_observed_launch_session("L1", "claude", std::nullopt, std::nullopt, "s1", "route");
  ASSERT_FALSE(recorded.ok());
  EXPECT_TRUE(std::string(recorded.error().what()).starts_with("failed to create launch session store dir: "))
      << recorded.error().what();
}

TEST_F(ObservedStoreTest, ConcurrentRecordingsAllLand) {
  constexpr int kThreads = 4;
  constexpr int kEach = 2;
  std::vector<std::thread> threads;
  // The threads rewrite one file: if reading and writing it were not a single step, a record
  // written in between could be lost and fewer than 4 * 2 = 8 would remain. The session id is the
  // same throughout, so records are told apart by launch id.
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) {
        const auto id = "L" + std::to_string(t) + "-" + std::to_string(i);
        EXPECT_TRUE(record_observed_launch_session(id, "claude", std::nullopt, std::nullopt, "s", "route").ok());
      }
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(read_observed_store().sessions.size(), static_cast<std::size_t>(kThreads * kEach));
}

}  // namespace
