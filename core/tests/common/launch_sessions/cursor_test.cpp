// Cursor's agent is not published where the tests can install it: these
// transcripts are laid out as it writes them.

#include "common/launch_sessions/cursor.hpp"

#include "common/launch_sessions/listing.hpp"
#include "store_files.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace {

namespace fs = std::filesystem;
namespace ls = common::launch_sessions;
namespace cursor = common::launch_sessions::cursor;

using hm_test::write_file;

// The text is pasted into the JSON unescaped, so callers pass it already escaped: a line break
// goes in as a backslash and an n, not as a real newline, which would split the record in two.
std::string user_line(const std::string& text) {
  return R"({"role":"user","message":{"content":[{"type":"text","text":")" + text + "\"}]}}\n";
}

class CursorStoreTest : public hm_test::TempHomeTest {
 protected:
  void SetUp() override { fs::create_directories(data()); }
};

TEST(CursorKeys, ProjectKeyAndUserTitles) {
  EXPECT_EQ(cursor::project_key("/srv/web app"), "srv-web-app");
  EXPECT_EQ(cursor::project_key("//srv/web app"), "srv-web-app");
  // The two bytes of the accented letter give one dash, and leading slashes give none, unlike the
  // dash encoding checked in listing_test.cpp, which keeps a leading dash.
  EXPECT_EQ(cursor::project_key("/srv/caf\xc3\xa9"), "srv-caf-");
  struct Case {
    std::string text;
    std::optional<std::string> title;
  } cases[] = {
      {"  <user_query>\n  Fix   the tests\n</user_query> ", "Fix the tests"},
      {"<user_query> only the opening", "<user_query> only the opening"},
      {"<user_query></user_query>", std::nullopt},
      {"<user_query>  <command-name>x  </user_query>", std::nullopt},
      {"   ", std::nullopt},
  };
  // An opening tag without its closing one stays in the title. With both present the wrapper goes,
  // and the rest is cleaned like other titles, so a command inside it yields none.
  for (const auto& c : cases) EXPECT_EQ(cursor::clean_user_title(c.text), c.title) << c.text;
}

TEST_F(CursorStoreTest, TranscriptsAtAnyDepthWithTitlesFromTheFirstLine) {
  const fs::path workspace = home() / "web app";
  const fs::path root = home() / ".cursor" / "projects" / cursor::project_key(workspace) / "agent-transcripts";
  write_file(root / "c0ffee-1.jsonl", user_line("<user_query>\\nAdd a login page\\n</user_query>") +
                                          R"({"role":"assistant","message":{"content":"x"}})" + "\n");
  // The title may come from the first line alone: here that is the assistant's, so the later user
  // prompt is passed over and the fallback title is expected.
  write_file(root / "nested" / "deeper" / "c0ffee-2.jsonl", R"({"role":"assistant","message":{"content":"hi"}})"
                                                            "\n" +
                                                                user_line("later prompt"));
  write_file(root / "c0ffee-3.jsonl", "not json\n");
  write_file(root / "c0ffee-4.jsonl", user_line("<command-name>/clear</command-name>"));
  write_file(root / "notes.txt", "x");
  std::map<std::string, ls::LaunchSession> by_id;
  for (auto& s : ls::list_for_agent_workspace_with_archived("cursor", workspace, 25, false)) by_id[s.session_id] = s;
  // Four transcripts count, even the one that is not JSON; notes.txt does not, having another
  // extension.
  ASSERT_EQ(by_id.size(), 4u);
  EXPECT_EQ(by_id["c0ffee-1"].title, "Add a login page");
  EXPECT_EQ(by_id["c0ffee-2"].title, ls::fallback_title(workspace, "c0ffee-2"));
  EXPECT_EQ(by_id["c0ffee-3"].title, ls::fallback_title(workspace, "c0ffee-3"));
  EXPECT_EQ(by_id["c0ffee-4"].title, ls::fallback_title(workspace, "c0ffee-4"));
  // The transcripts here carry no time of their own, so the file's modification time is expected.
  EXPECT_EQ(by_id["c0ffee-2"].updated_at, ls::modified_secs(root / "nested" / "deeper" / "c0ffee-2.jsonl"));
  EXPECT_EQ(by_id["c0ffee-1"].workspace, workspace.string());
  EXPECT_EQ(by_id["c0ffee-1"].source, "cursor");
  EXPECT_TRUE(cursor::sessions(home() / "elsewhere").empty());
}

}  // namespace
