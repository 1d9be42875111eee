/*
 * Checks the readers for Pi and hm-agent, which share one file format: a JSONL file whose first
 * line is a session header naming its working directory. The tests write such files under both
 * roots and compare what each reader returns with what the combined listing returns. The root a
 * file lies under decides its agent, and the listing removes repeated ids that the reader itself
 * keeps.
 */
#include "common/launch_sessions/pi.hpp"

#include "common/launch_sessions/listing.hpp"
#include "store_files.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace ls = common::launch_sessions;

using hm_test::write_file;

// id_member is a raw JSON fragment with its own leading comma, such as ,"id":"pi-a", or empty to
// leave the id out. Values are pasted in unescaped, so cwd must hold no quotes or backslashes.
std::string header(const std::string& id_member, const std::string& cwd, const std::string& type = "session") {
  return R"({"type":")" + type + "\"" + id_member + R"(,"version":3,"timestamp":"2026-12-01T10:00:00.000Z","cwd":")" +
         cwd + "\"}\n" + R"({"type":"message","message":{"role":"user","content":"hi"}})" + "\n";
}

// Directory traversal has no fixed order, hence the sort. Duplicates stay visible, and the agent
// prefix shows which agent a session was credited to.
std::vector<std::string> sorted_ids(std::vector<ls::LaunchSession> sessions) {
  std::vector<std::string> out;
  for (const auto& s : sessions) out.push_back(s.agent_id + ":" + s.session_id);
  std::sort(out.begin(), out.end());
  return out;
}

class PiStoreTest : public hm_test::TempHomeTest {
 protected:
  void SetUp() override {
    fs::create_directories(data());
    // The folder is not created: a session is matched by the cwd text in its header.
    workspace_ = home() / "proj";
  }
  fs::path pi_root() const { return home() / ".pi" / "agent" / "sessions"; }
  fs::path hm_root() const { return data() / "agents" / "hm-agent" / "sessions"; }
  fs::path workspace_;
};

TEST_F(PiStoreTest, HeadersOfTheWorkspaceUnderEachRootAreTheRootsAgentsSessions) {
  const std::string ws = workspace_.string();
  write_file(pi_root() / "--proj--" / "2026-12-01_a.jsonl", header(R"(,"id":"pi-a")", ws));
  write_file(pi_root() / "deep" / "er" / "no-id.jsonl", header("", ws));
  write_file(pi_root() / "slash.jsonl", header(R"(,"id":"pi-slash")", ws + "/"));
  write_file(pi_root() / "message.jsonl", header(R"(,"id":"pi-msg")", ws, "message"));
  write_file(pi_root() / "other.json", header(R"(,"id":"pi-json")", ws));
  write_file(pi_root() / "twice.jsonl", header(R"(,"id":"pi-a")", ws));
  // An hm-agent file under Pi's root is Pi's, and the other way round.
  write_file(pi_root() / "from-hm.jsonl", header(R"(,"id":"hm-x")", ws));
  write_file(hm_root() / "2026" / "s.jsonl", header(R"(,"id":"hm-1")", ws));
  write_file(hm_root() / "from-pi.jsonl", header(R"(,"id":"pi-y")", ws));

  // Without an id in the header, the file name's stem "no-id" serves. The trailing slash, the
  // "message" type and the .json extension each rule a file out.
  EXPECT_EQ(sorted_ids(ls::pi::sessions(workspace_)),
            (std::vector<std::string>{"pi:hm-x", "pi:no-id", "pi:pi-a", "pi:pi-a"}));
  EXPECT_EQ(sorted_ids(ls::hm_agent::sessions(workspace_)),
            (std::vector<std::string>{"hm-agent:hm-1", "hm-agent:pi-y"}));
  auto listed = ls::list_for_agent_workspace_with_archived("pi", workspace_, 25, false);
  // Four sessions become three, as pi-a is listed once.
  EXPECT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0].title, ls::fallback_title(workspace_, listed[0].session_id));
  EXPECT_EQ(listed[0].source, "pi");
  EXPECT_EQ(ls::list_for_agent_workspace_with_archived("hm-agent", workspace_, 25, false).size(), 2u);
}

}  // namespace
