/*
 * Checks the Qwen Code reader against its two on-disk layouts, a folder named after the encoded
 * workspace path and one named after that path's SHA-256 digest. One test fills both with files
 * that differ in a single respect each, then looks up every resulting session by id to see where
 * its title and time came from. When both layouts hold the same id, the project folder's session
 * is the one kept.
 */
#include "common/launch_sessions/qwen.hpp"

#include "common/crypto.hpp"
#include "common/launch_sessions/listing.hpp"
#include "store_files.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

namespace {

namespace fs = std::filesystem;
namespace ls = common::launch_sessions;
namespace qwen = common::launch_sessions::qwen;

using hm_test::write_file;

class QwenStoreTest : public hm_test::TempHomeTest {
 protected:
  void SetUp() override {
    fs::create_directories(data());
    // The accented letter is two bytes in UTF-8 yet must become one dash, and the space another,
    // which gives "caf--x". The space also ends the hex escape, which would otherwise take in any
    // hex digits that followed.
    workspace_ = home() / "caf\xc3\xa9 x";
    fs::create_directories(workspace_);
  }
  // As Qwen Code names it: "...-caf--x".
  fs::path project() const { return home() / ".qwen" / "projects" / ls::dash_encoded_cwd(workspace_) / "chats"; }
  fs::path tmp() const { return home() / ".qwen" / "tmp" / common::crypto::sha256_hex(workspace_.string()) / "chats"; }
  fs::path workspace_;
};

TEST_F(QwenStoreTest, BothLayoutsAreListedAndTheProjectFolderWins) {
  // The first line as Qwen Code writes it: a user message with parts.
  write_file(project() / "3f2a-user.jsonl",
             R"({"uuid":"u1","parentUuid":null,"sessionId":"3f2a-user","timestamp":"2026-12-01T10:00:00.000Z",)"
             R"("type":"user","cwd":"x","message":{"role":"user","parts":[{"text":"  Refactor   the parser "}]}})"
             "\n{}\n");
  write_file(
      project() / "3f2a-system.jsonl",
      R"({"sessionId":"shared","timestamp":"2026-12-01T11:00:00Z","type":"system","message":{"parts":[{"text":"x"}]}})"
      "\n");
  write_file(project() / "broken.jsonl", "not json at all\n");
  write_file(project() / "ignored.json", R"({"sessionId":"json"})");
  write_file(tmp() / "session-old.json",
             R"({"sessionId":"old-json","summary":"  Old summary ","lastUpdated":"2026-11-01T00:00:00Z"})");
  // Shares its id with a project file that has no usable title; its summary must still not be
  // borrowed.
  write_file(tmp() / "session-shared.json", R"({"sessionId":"shared","summary":"from tmp"})");
  write_file(tmp() / "session-noid.json", R"({"summary":"no id"})");
  write_file(tmp() / "session-null.jsonl",
             R"({"sessionId":"old-jsonl","lastUpdated":null,"timestamp":"2026-11-02T00:00:00Z"})"
             "\n");
  write_file(tmp() / "session-ts.jsonl", R"({"sessionId":"old-ts","timestamp":"2026-11-03T00:00:00Z"})"
                                         "\n");
  write_file(tmp() / "chat-other.json", R"({"sessionId":"nope"})");

  std::map<std::string, ls::LaunchSession> by_id;
  for (auto& s : qwen::sessions(workspace_)) {
    // A failed insertion means the reader itself returned an id twice.
    EXPECT_TRUE(by_id.emplace(s.session_id, s).second) << s.session_id;
  }
  // Checked before the lookups, because operator[] would add a blank session for a missing id. Not
  // counted are ignored.json, chat-other.json, which lacks the "session-" prefix, and
  // session-noid.json; broken.jsonl in the project folder does count, under its file stem.
  ASSERT_EQ(by_id.size(), 6u);
  EXPECT_EQ(by_id["3f2a-user"].title, "Refactor the parser");
  EXPECT_EQ(by_id["3f2a-user"].updated_at, 1796119200u);
  EXPECT_EQ(by_id["shared"].title, ls::fallback_title(workspace_, "shared"));
  EXPECT_EQ(by_id["shared"].updated_at, 1796122800u);
  EXPECT_EQ(by_id["broken"].title, ls::fallback_title(workspace_, "broken"));
  EXPECT_EQ(by_id["broken"].updated_at, ls::modified_secs(project() / "broken.jsonl"));
  EXPECT_EQ(by_id["old-json"].title, "Old summary");
  EXPECT_EQ(by_id["old-json"].updated_at, 1793491200u);
  // A lastUpdated that is present but null leads to the file's modification time, not to
  // timestamp; timestamp is used when lastUpdated is absent, as for old-ts.
  EXPECT_EQ(by_id["old-jsonl"].updated_at, ls::modified_secs(tmp() / "session-null.jsonl"));
  EXPECT_EQ(by_id["old-ts"].updated_at, 1793664000u);
  EXPECT_EQ(by_id["old-ts"].agent_id, "qwen-code");
  EXPECT_EQ(by_id["old-ts"].workspace, workspace_.string());

  // A trailing slash gives another digest and another folder name.
  EXPECT_TRUE(qwen::sessions(workspace_.string() + "/").empty());
  EXPECT_EQ(ls::list_for_agent_workspace_with_archived("qwen-code", workspace_, 25, false).size(), 6u);
}

}  // namespace
