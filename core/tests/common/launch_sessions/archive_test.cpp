/*
 * Checks the archive of sessions through the file it keeps in a temporary home. A test archives or
 * unarchives sessions, then reads the file again, so what is compared is what reached the disk.
 * Some tests first plant a damaged, partial or blocking file and check what is read from it and
 * what the next write does about it.
 */
#include "common/launch_sessions/archive.hpp"

#include "common/record.hpp"
#include "support/log_capture.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace common::launch_sessions::archive {
namespace {

namespace fs = std::filesystem;
using hm_test::read_file;
using hm_test::write_file;
using Ids = std::set<std::string>;

class Archive : public hm_test::TempHomeTest {
 protected:
  fs::path file() const { return data() / kArchiveFileName; }
  ArchiveStore stored() const { return record::from_text<ArchiveStore>(read_file(file())); }
  // "agent workspace session" per record, in file order.
  std::vector<std::string> records() const {
    // The three fields are joined with single spaces, so a record with three empty fields reads as
    // two spaces.
    std::vector<std::string> out;
    for (const auto& s : stored().sessions) out.push_back(s.agent_id + " " + s.workspace + " " + s.session_id);
    return out;
  }
  // An ASSERT here ends this helper, not the test that called it. The error is read on failure
  // alone, because the streamed message is not evaluated when the assertion holds.
  static void ok(const Result<void>& result) { ASSERT_TRUE(result.ok()) << result.error().what(); }
};

TEST(ArchiveWorkspaceKey, TrimsBlanksAndTrailingSeparatorsButKeepsTheRoot) {
  struct Case {
    const char* path;
    const char* key;
  };
  // A backslash counts as a trailing separator too. Text made up of separators keeps one, while
  // blank text gives an empty key and not the root.
  const Case cases[] = {
      {"/w/p", "/w/p"}, {"/w/p/", "/w/p"}, {"  /w/p//  ", "/w/p"}, {"/w/p\\", "/w/p"}, {"/", "/"}, {"///", "/"},
      {"", ""},         {" ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(workspace_key(c.path), c.key) << c.path;
}

TEST_F(Archive, ArchivingAgainRefreshesTheOneRecordAndMovesItLast) {
  ok(archive_session("codex", "/w/p", "a"));
  ok(archive_session("codex", "/w/p/", "b"));
  // Once trimmed, this is the workspace of the first call, so the record of "a" is replaced and
  // goes behind "b" instead of becoming a third one.
  ok(archive_session("codex", " /w/p ", "a"));
  EXPECT_EQ(records(), (std::vector<std::string>{"codex /w/p b", "codex /w/p a"}));
  EXPECT_GT(stored().sessions.back().archived_at, 1'600'000'000u);
  EXPECT_EQ(hm_test::mode_of(file()), 0600u);
}

TEST_F(Archive, OneSessionUnderTwoWorkspacesIsListedOnceAndUnarchivedEverywhere) {
  ok(archive_session("codex", "/w/one", "s"));
  ok(archive_session("codex", "/w/two", "s"));
  ok(archive_session("claude", "/w/one", "s"));
  EXPECT_EQ(records().size(), 3u);
  EXPECT_EQ(archived_session_ids("codex"), Ids{"s"});
  EXPECT_EQ(archived_session_ids("Codex"), Ids{}) << "agent ids compare exactly";
  // This workspace matches no record, yet both codex records go: agent and session id decide. The
  // claude record with the same session id stays.
  ok(unarchive_session("codex", "/elsewhere", "s"));
  EXPECT_EQ(records(), (std::vector<std::string>{"claude /w/one s"}));
  EXPECT_EQ(archived_session_ids("codex"), Ids{});
}

TEST_F(Archive, UnarchivingWithoutAFileWritesAnEmptyList) {
  EXPECT_EQ(archived_session_ids("codex"), Ids{});
  ok(unarchive_session("codex", "/w", "s"));
  EXPECT_EQ(read_file(file()), "{\n  \"sessions\": []\n}");
}

TEST_F(Archive, TheFileIsPrettyJsonWithMembersInOrderAndExtraMembersDropped) {
  fs::create_directories(data());
  write_file(file(),
             R"({"x":1,"sessions":[{"archived_at":7,"session_id":"s","workspace":"/w","agent_id":"a","k":2}]})");
  EXPECT_EQ(archived_session_ids("a"), Ids{"s"});
  // No record has this id, but the file is written anew, which drops "x" and "k" and puts the
  // members in order.
  ok(unarchive_session("a", "/w", "other"));
  EXPECT_EQ(read_file(file()), R"({
  "sessions": [
    {
      "agent_id": "a",
      "workspace": "/w",
      "session_id": "s",
      "archived_at": 7
    }
  ]
})");
}

TEST_F(Archive, AnUnreadableFileCountsAsEmptyAndIsSetAsideBeforeTheNextWrite) {
  const std::string record = R"({"agent_id":"codex","workspace":"/w","session_id":"s","archived_at":1})";
  const std::string texts[] = {
      R"({"sessions":[)" + record,                                                 // truncated
      R"({"sessions":[{"agent_id":"codex","workspace":"/w","session_id":"s"}]})",  // a member missing
      R"({"sessions":[{"agent_id":"codex","workspace":"/w","session_id":"s","archived_at":-1}]})",
      R"({"sessions":[{"agent_id":"codex","workspace":"/w","session_id":"s","archived_at":1.5}]})",
      R"({"sessions":[)" + record + "]} x",
      "{\"sessions\":[{\"agent_id\":\"codex\",\"workspace\":\"/w\xff\",\"session_id\":\"s\",\"archived_at\":1}]}",
  };
  for (const auto& text : texts) {
    // Each text gets a fresh folder, so the files counted as set aside below belong to this round.
    fs::remove_all(data());
    fs::create_directories(data());
    write_file(file(), text);
    EXPECT_EQ(archived_session_ids("codex"), Ids{}) << text;

    hm_test::LogCapture log("common::launch_sessions::archive");
    ok(archive_session("codex", "/w", "new"));
    EXPECT_EQ(records(), (std::vector<std::string>{"codex /w new"})) << text;
    std::vector<fs::path> aside;
    for (const auto& entry : fs::directory_iterator(data()))
      if (entry.path().filename().string().starts_with(std::string(kArchiveFileName) + ".corrupt-"))
        aside.push_back(entry.path());
    ASSERT_EQ(aside.size(), 1u) << text;
    EXPECT_EQ(read_file(aside[0]), text);
    EXPECT_TRUE(log.contains("set aside as")) << log.text();
  }
}

TEST_F(Archive, ARootWithoutSessionsIsAnEmptyArchiveLeftInPlace) {
  fs::create_directories(data());
  write_file(file(), R"({"other":true})");
  EXPECT_EQ(archived_session_ids("codex"), Ids{});
  ok(archive_session("codex", "/w", "s"));
  EXPECT_EQ(records(), (std::vector<std::string>{"codex /w s"}));
  // One entry means the archive file alone: its text was readable, so nothing was set aside.
  EXPECT_EQ(std::distance(fs::directory_iterator(data()), fs::directory_iterator()), 1);
}

TEST_F(Archive, AFailedWriteIsReported) {
  // A plain file where the data folder belongs makes creating the folder fail. Once it is gone the
  // same call succeeds, so a failed write does not block a later one.
  write_file(home() / "data", "not a folder");
  auto result = archive_session("codex", "/w", "s");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), "failed to create archive store dir");

  fs::remove(home() / "data");
  ok(archive_session("codex", "/w", "s"));
  EXPECT_EQ(records(), (std::vector<std::string>{"codex /w s"}));
}

TEST_F(Archive, EmptyArgumentsAreStoredAsGiven) {
  ok(archive_session("", "", ""));
  EXPECT_EQ(records(), (std::vector<std::string>{"  "}));
  EXPECT_EQ(archived_session_ids(""), Ids{""});
}

}  // namespace
}  // namespace common::launch_sessions::archive
