/*
 * Checks how Claude sessions are listed from a made-up store in a temporary home. The helpers
 * build single JSON lines, which the tests join into session files under the project folder and
 * into one shared history file. A listing of the workspace is then looked up by session id, to see
 * which source gave the title and the time. Damaged and unreadable files are planted the same way.
 */
#include "common/launch_sessions/claude.hpp"

#include "common/launch_sessions/listing.hpp"
#include "store_files.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace ls = common::launch_sessions;
namespace claude = common::launch_sessions::claude;

using hm_test::write_file;

// The padding makes a line long enough to push its neighbours out of the parts of the file that
// are searched for a title.
std::string message(const std::string& id, std::size_t padding = 0) {
  return R"({"type":"user","sessionId":")" + id + R"(","message":{"role":"user","content":")" +
         std::string(padding, 'x') + "\"}}\n";
}
// The second argument is pasted in as raw JSON, so it is either empty or starts with its own
// comma, as in ,"sessionId":"zz".
std::string title_record(const std::string& title, const std::string& id_member) {
  return R"({"type":"ai-title","aiTitle":")" + title + "\"" + id_member + "}\n";
}
// The timestamp goes in without quotes, so a test can pass seconds, milliseconds or a fraction.
// Nothing is escaped: the other arguments must already be valid inside a JSON string.
std::string history(const std::string& project, const std::string& id, const std::string& display,
                    const std::string& timestamp) {
  return R"({"display":")" + display + R"(","pastedContents":{},"timestamp":)" + timestamp + R"(,"project":")" +
         project + R"(","sessionId":")" + id + "\"}\n";
}

class ClaudeStoreTest : public hm_test::TempHomeTest {
 protected:
  void SetUp() override {
    fs::create_directories(data());
    // The name holds a two-byte letter and a space. Each becomes one dash in the project folder's
    // name, so the encoding has to go by characters and not by bytes.
    workspace_ = home() / "caf\xc3\xa9 x";
    fs::create_directories(workspace_);
  }
  // As Claude Code names it: "-tmp-...-caf--x".
  fs::path project() const { return home() / ".claude" / "projects" / ls::dash_encoded_cwd(workspace_); }
  std::map<std::string, ls::LaunchSession> listed() const {
    std::map<std::string, ls::LaunchSession> out;
    for (auto& s : claude::sessions(workspace_)) out[s.session_id] = s;
    return out;
  }
  fs::path workspace_;
};

TEST_F(ClaudeStoreTest, NoProjectFolderListsNothing) { EXPECT_TRUE(claude::sessions(workspace_).empty()); }

TEST_F(ClaudeStoreTest, TitlesComeFromTheFileThenTheHistoryThenTheFallback) {
  const std::string ws = workspace_.string();
  EXPECT_TRUE(project().filename().string().ends_with("caf--x")) << project();
  // Two titles in the tail: the later one.
  write_file(project() / "s-tail.jsonl", message("s-tail") + title_record("First", "") +
                                             title_record("  Second   title ", R"(,"sessionId":"s-tail")"));
  // Another session's title record is ignored.
  write_file(project() / "s-foreign.jsonl", message("s-foreign") + title_record("Not mine", R"(,"sessionId":"zz")"));
  // The only title lies past the head and before the tail: the history's.
  write_file(project() / "s-middle.jsonl",
             message("s-middle", 70000) + title_record("Hidden", "") + message("s-middle", 70000));
  // A title only in the head of a long file is found there.
  write_file(project() / "s-head.jsonl", title_record("Head title", "") + message("s-head", 70000));
  write_file(project() / "s-plain.jsonl", message("s-plain"));
  write_file(project() / "notes.txt", "x");
  write_file(project() / "sub" / "s-sub.jsonl", message("s-sub"));
  // For "s-middle" the command entry gives no title, so the next prompt does. Its times are
  // 1796119200000 and 1796119250000 in milliseconds and 1796119300 in seconds; brought to seconds,
  // the largest is 1796119300, although it is not the last line. Project paths compare exactly, so
  // neither entry for "s-plain" applies to this workspace.
  write_file(home() / ".claude" / "history.jsonl",
             history(ws, "s-middle", "<command-name>/clear</command-name>", "1796119200000") +
                 history(ws, "s-middle", "second prompt", "1796119300") +
                 history(ws, "s-middle", "third prompt", "1796119250000") + history(ws, "s-tail", "tail", "1.5") +
                 history(ws + "/", "s-plain", "trailing", "1796119999") +
                 history("/elsewhere", "s-plain", "other project", "1796119999"));

  auto by_id = listed();
  // The five .jsonl files directly in the project folder count; the text file and the one in the
  // subfolder do not.
  EXPECT_EQ(by_id.size(), 5u);
  EXPECT_EQ(by_id["s-tail"].title, "Second title");
  EXPECT_EQ(by_id["s-foreign"].title, ls::fallback_title(workspace_, "s-foreign"));
  EXPECT_EQ(by_id["s-middle"].title, "second prompt");
  EXPECT_EQ(by_id["s-middle"].updated_at, 1796119300u);
  EXPECT_EQ(by_id["s-head"].title, "Head title");
  EXPECT_EQ(by_id["s-plain"].title, ls::fallback_title(workspace_, "s-plain"));
  EXPECT_EQ(by_id["s-plain"].updated_at, ls::modified_secs(project() / "s-plain.jsonl"));
  // A fractional timestamp counts as none.
  EXPECT_EQ(by_id["s-tail"].updated_at, ls::modified_secs(project() / "s-tail.jsonl"));
  EXPECT_EQ(by_id["s-tail"].workspace, ws);
  EXPECT_EQ(by_id["s-tail"].agent_id, "claude");
  EXPECT_EQ(by_id["s-tail"].source, "claude");
}

TEST_F(ClaudeStoreTest, AnInvalidHistoryLineEndsTheHistory) {
  const std::string ws = workspace_.string();
  write_file(project() / "s-a.jsonl", message("s-a"));
  write_file(project() / "s-b.jsonl", message("s-b"));
  // The middle line holds a byte that is not valid UTF-8. The entry before it still gives "s-a"
  // its title, while "s-b", named after it, falls back to its file's time and the fallback title.
  write_file(home() / ".claude" / "history.jsonl", history(ws, "s-a", "before", "1796119200") +
                                                       "{\"display\":\"\xff\"}\n" +
                                                       history(ws, "s-b", "after", "1796119200"));
  auto by_id = listed();
  EXPECT_EQ(by_id["s-a"].title, "before");
  EXPECT_EQ(by_id["s-b"].title, ls::fallback_title(workspace_, "s-b"));
  EXPECT_EQ(by_id["s-b"].updated_at, ls::modified_secs(project() / "s-b.jsonl"));
}

TEST_F(ClaudeStoreTest, DamagedFilesAreListedByNameWithoutStallingTheListing) {
  write_file(project() / "s-good.jsonl", message("s-good") + title_record("Good", ""));
  // Opening a FIFO for reading normally waits for a writer, and none comes here, so a plain open
  // of either one would hang the listing.
  ASSERT_EQ(::mkfifo((project() / "s-fifo.jsonl").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((home() / ".claude" / "history.jsonl").c_str(), 0600), 0);
  auto by_id = listed();
  EXPECT_EQ(by_id["s-good"].title, "Good");
  // A session's name is all the listing needs; its unreadable file only
  // costs it the title.
  EXPECT_EQ(by_id["s-fifo"].title, ls::fallback_title(workspace_, "s-fifo"));
}

TEST_F(ClaudeStoreTest, TheListingDispatchesClaudeOnly) {
  write_file(project() / "s-a.jsonl", message("s-a"));
  EXPECT_EQ(ls::list_for_agent_workspace_with_archived("claude", workspace_, 25, false).size(), 1u);
  // Agent names compare exactly, capitals included.
  EXPECT_TRUE(ls::list_for_agent_workspace_with_archived("Claude", workspace_, 25, false).empty());
}

}  // namespace
