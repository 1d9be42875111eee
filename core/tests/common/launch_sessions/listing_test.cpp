/*
 * Checks the building blocks behind the agents' session listings, then the listing itself. Plain
 * tests pin the text helpers for titles, message text and path keys; the fixture's tests work in a
 * temporary home, where they read files within limits, then sort, merge and archive sessions. The
 * last ones write observed records to the store and follow them through canonical agent names and
 * workspace keys into listed sessions and profile ids. Archive marks and observed records stay on
 * disk between the calls of a test, so the order of its steps matters.
 */
#include "common/launch_sessions/listing.hpp"

#include "common/launch_sessions/archive.hpp"
#include "common/launch_sessions/observed.hpp"
#include "store_files.hpp"
#include "support/async.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace ls = common::launch_sessions;
using common::Json;
using hm_test::write_file;
using launch_sessions_test::ids;
using ls::LaunchSession;
using ls::ObservedLaunchSession;
using ls::ObservedLaunchSessionStore;

LaunchSession session(std::string id, std::uint64_t at, std::string workspace = "/w", bool archived = false) {
  return LaunchSession{"codex", std::move(id), "t", std::move(workspace), "codex", std::nullopt, at, archived};
}

class ListingTest : public hm_test::TempHomeTest {
 protected:
  void SetUp() override { fs::create_directories(data()); }
  // Replaces the whole store with the given records, bypassing the normalising done when a launch
  // is recorded; that is how a record with an empty session id gets in. A failed ASSERT leaves
  // this function, not the calling test.
  static void observe(std::vector<ObservedLaunchSession> records) {
    ASSERT_TRUE(ls::write_observed_store_unlocked(ObservedLaunchSessionStore{std::move(records)}).ok());
  }
};

TEST(CleanTitle, CollapsesBlanksRejectsMarkupAndCuts) {
  // Markup is recognised by its opening, in either case and after leading blanks; <local-commandx
  // shows that no closing bracket is needed. In the last case 30 + 1 + 41 characters make the 72
  // kept, in 73 bytes.
  struct Case {
    std::string text;
    std::optional<std::string> title;
  } cases[] = {
      {"  fix   the\nbuild  ", "fix the build"},
      {"<Command-Name>/clear</command-name>", std::nullopt},
      {"<local-commandx", std::nullopt},
      {"<SYSTEM-REMINDER> x", std::nullopt},
      {"  <command-name> late", std::nullopt},
      {std::string(100, 'a'), std::string(72, 'a')},
      {" \t\n ", std::nullopt},
      {"", std::nullopt},
      // 72 characters, not bytes: a two-byte letter is never cut in half.
      {std::string(30, 'a') + "\xc3\xa9" + std::string(60, 'b'),
       std::string(30, 'a') + "\xc3\xa9" + std::string(41, 'b')},
  };
  for (const auto& c : cases) EXPECT_EQ(ls::clean_title(c.text), c.title) << c.text;
}

TEST(FallbackTitle, LastFolderOrSessionThenShortId) {
  EXPECT_EQ(ls::fallback_title("/home/u/proj", "k9m2x7q4r1"), "proj k9m2x7q4");
  EXPECT_EQ(ls::fallback_title("/", "k9m2x7q4r1"), "Session k9m2x7q4");
  EXPECT_EQ(ls::fallback_title("/home/u/proj", "abcde"), "proj abcde");
  // A folder name that is not valid UTF-8 is not used in a title, so the word Session stands in,
  // as it does for the root, which has no last folder.
  EXPECT_EQ(ls::fallback_title("/home/\xff", "abcdefghij"), "Session abcdefgh");
  EXPECT_EQ(ls::short_id("\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9xyz"),
            "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9");
}

// An item counts when its text or data is a string: the one with just a kind and the one with the
// number 7 are passed over. The parts are tried when the content yields nothing, be it an object
// or a list without text.
TEST(MessageText, ContentStringThenItemsThenParts) {
  struct Case {
    Json message;
    std::optional<std::string> text;
  } cases[] = {
      {Json{{"content", "plain"}}, "plain"},
      {Json::parse(R"({"content":[{"kind":1},{"data":"second"},{"text":"third"}]})"), "second"},
      {Json::parse(R"({"content":{"x":1},"parts":[{"text":"from parts"}]})"), "from parts"},
      {Json::parse(R"({"content":[]})"), std::nullopt},
      {Json::parse(R"({"content":[{"text":7}],"parts":[{"data":"d"}]})"), "d"},
      {Json::array(), std::nullopt},
  };
  for (const auto& c : cases) {
    auto text = ls::message_text(c.message);
    EXPECT_EQ(text ? std::optional<std::string>(*text) : std::nullopt, c.text) << c.message.dump();
  }
}

TEST(PathKeys, WorkspaceKeyAndDashEncoding) {
  EXPECT_EQ(ls::workspace_key("/a/b//"), "/a/b");
  EXPECT_EQ(ls::workspace_key("/"), "/");
  EXPECT_EQ(ls::workspace_key("  "), "");
  // The observed store and the archive keep workspaces under the same key.
  EXPECT_EQ(ls::archive::workspace_key(" /a/b/ "), ls::workspace_key(" /a/b/ "));
  struct Case {
    std::string path;
    std::string key;
  } cases[] = {
      {"/tmp/my_app 2", "-tmp-my-app-2"},
      {"/home/u/my.proj", "-home-u-my-proj"},
      // As Claude Code and Qwen Code write them: one dash per UTF-16 unit.
      {"/tmp/caf\xc3\xa9 x", "-tmp-caf--x"},
      {"/tmp/\xf0\x9f\x98\x80", "-tmp---"},
      {"/tmp/\xff", "-tmp--"},
  };
  // The emoji is two UTF-16 units, so with the slash before it three dashes end the key; a byte
  // that is not UTF-8 gives one dash.
  for (const auto& c : cases) EXPECT_EQ(ls::dash_encoded_cwd(c.path), c.key) << c.path;
}

TEST_F(ListingTest, WalkVisitsEveryDepthEntersEachFolderOnceAndSkipsMissingRoots) {
  std::vector<fs::path> seen;
  auto visit = [&](const fs::path& p) { seen.push_back(p); };
  ls::walk_files(home() / "missing", visit);
  EXPECT_TRUE(seen.empty());

  const fs::path root = home() / "root";
  fs::create_directories(root / "x" / "y" / "z");
  write_file(root / "a.jsonl", "");
  write_file(root / "x" / "y" / "z" / "deep.jsonl", "");
  // A cycle of links and a second link to one folder: each folder once.
  fs::create_directory_symlink(root, root / "x" / "back");
  // deep.jsonl can now be reached through x/y, through again and by way of back, yet it must be
  // reported once, so folders have to be told apart by what they are and not by their path.
  fs::create_directory_symlink(root / "x" / "y", root / "again");
  ls::walk_files(root, visit);
  std::vector<std::string> names;
  for (const auto& p : seen) names.push_back(p.filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.jsonl", "deep.jsonl"}));
}

TEST_F(ListingTest, BoundedReadsSkipFifosLongLinesAndHugeFiles) {
  const fs::path fifo = home() / "x.jsonl";
  // Opening a FIFO for reading usually blocks until a writer comes, and none does here; the
  // readers must turn it down without waiting.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(ls::read_first_line(fifo));
  EXPECT_FALSE(ls::read_store_file(fifo));
  EXPECT_FALSE(ls::for_each_line(fifo, [](std::string_view) { return true; }));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));

  const fs::path lines = home() / "lines.jsonl";
  // Covers a carriage return before the line break, which is dropped, and a last line without a
  // break, which is still delivered.
  write_file(lines, "first\r\nsecond\nlast");
  EXPECT_EQ(ls::read_first_line(lines), "first");
  std::vector<std::string> all;
  ls::for_each_line(lines, [&](std::string_view l) {
    all.emplace_back(l);
    return true;
  });
  EXPECT_EQ(all, (std::vector<std::string>{"first", "second", "last"}));
  EXPECT_EQ(ls::read_chunk(lines, 4, true), "last");
  EXPECT_EQ(ls::read_chunk(lines, 5, false), "first");

  const fs::path long_line = home() / "long.jsonl";
  write_file(long_line, std::string(ls::kMaxLineBytes + 10, 'a') + "\nnext\n");
  // An overlong line gives no result at all, neither its first part nor the line after it.
  EXPECT_FALSE(ls::read_first_line(long_line));

  // Sparse: no disk is spent on it.
  const fs::path huge = home() / "huge.json";
  { std::ofstream(huge) << "{}"; }
  fs::resize_file(huge, ls::kMaxFileBytes + 1);
  EXPECT_FALSE(ls::read_store_file(huge));
  EXPECT_TRUE(ls::read_store_file(lines));
}

TEST_F(ListingTest, FinalizeSortsDedupesAndLimitsPerWorkspace) {
  std::vector<LaunchSession> sessions{session("a", 10, "/w"), session("b", 30, "/w"), session("a", 5, "/w"),
                                      session("c", 20, "/v"), session("d", 30, "/v"), session("e", 1, "/w"),
                                      session("f", 30, "/v")};
  // Newest first, /w holds b, a, e and /v holds d, f, c; a limit of 2 for each workspace keeps b,
  // a and d, f, which are then merged by time. The two entries for a count as one.
  EXPECT_EQ(ids(ls::finalize_workspace_sessions("codex", sessions, 2, false)),
            (std::vector<std::string>{"b", "d", "f", "a"}));
  EXPECT_TRUE(ls::finalize_workspace_sessions("codex", sessions, 0, true).empty());

  // With equal times the earlier entry stays: native before observed.
  std::vector<LaunchSession> twins{session("a", 7), session("a", 7)};
  twins[1].source = "hollowmere-route";
  auto kept = ls::finalize_workspace_sessions("codex", twins, 5, false);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].source, "codex");
}

TEST_F(ListingTest, ArchiveMarksAndDropsOnlyWhenTheAgentHasArchivedIds) {
  std::vector<LaunchSession> sessions{session("a", 3), session("b", 2, "/w", true), session("c", 1)};
  auto untouched = sessions;
  ls::apply_archive_flags("codex", untouched, false);
  // b stays although it is marked archived and archived sessions are not asked for: with no
  // archived ids for the agent the list is left as it is.
  EXPECT_EQ(ids(untouched), (std::vector<std::string>{"a", "b", "c"}));

  // Archiving under /elsewhere still hides c in /w, since agent and id decide and the workspace
  // does not; the mark on a belongs to claude and leaves codex alone.
  ASSERT_TRUE(ls::archive_session("codex", "/elsewhere", "c").ok());
  ASSERT_TRUE(ls::archive_session("claude", "/w", "a").ok());
  auto hidden = sessions;
  ls::apply_archive_flags("codex", hidden, false);
  EXPECT_EQ(ids(hidden), (std::vector<std::string>{"a"}));
  auto marked = sessions;
  ls::apply_archive_flags("codex", marked, true);
  ASSERT_EQ(marked.size(), 3u);
  EXPECT_FALSE(marked[0].archived);
  EXPECT_TRUE(marked[1].archived);
  EXPECT_TRUE(marked[2].archived);
}

TEST_F(ListingTest, SyncListingAddsObservedEntriesOfTheCanonicalAgent) {
  // Three of the four must stay out of a claude listing for /w/proj: L2 has another workspace, L3
  // no session id, L4 another agent.
  observe({
      {"L1", "claude", "p1", "s-observed-1", "/w/proj", "route", 5, 50},
      {"L2", "claude", std::nullopt, "s-observed-2", "/w/other", "route", 5, 60},
      {"L3", "claude", std::nullopt, "", "/w/proj", "route", 5, 70},
      {"L4", "kiro", std::nullopt, "s-kiro", "/w/proj", "argument", 5, 40},
  });
  struct Case {
    std::string agent;
    std::vector<std::string> ids;
  } cases[] = {
      // Unknown to the dispatch, yet observed under its canonical id.
      {"Claude ", {"s-observed-1"}},
      {"claude-code", {"s-observed-1"}},
      {"kiro", {"s-kiro"}},
      {"", {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ids(ls::list_for_agent_workspace_with_archived(c.agent, "/w/proj/", 10, false)), c.ids) << c.agent;

  auto listed = ls::list_for_agent_workspace_with_archived("claude", "/w/proj", 10, false);
  ASSERT_EQ(listed.size(), 1u);
  // The title is the folder name with the first eight characters of the id, the source route gets
  // a prefix, and the time is the record's last update, 50, not its creation, 5.
  EXPECT_EQ(listed[0],
            (LaunchSession{"claude", "s-observed-1", "proj s-observ", "/w/proj", "hollowmere-route", "p1", 50, false}));
  EXPECT_TRUE(ls::list_for_agent_workspace_with_archived("claude", "/w/proj", 0, false).empty());
  EXPECT_EQ(ls::latest_for_agent_workspace("claude", "/w/proj")->session_id, "s-observed-1");

  ASSERT_TRUE(ls::archive_session("claude", "/w/proj", "s-observed-1").ok());
  EXPECT_FALSE(ls::latest_for_agent_workspace("claude", "/w/proj"));
  auto with_archived = ls::list_for_agent_workspace_with_archived("claude", "/w/proj", 10, true);
  ASSERT_EQ(with_archived.size(), 1u);
  EXPECT_TRUE(with_archived[0].archived);
}

TEST_F(ListingTest, ObservedProfilesFillOnlyMissingOnesAndTheLaterRecordWins) {
  observe({
      {"L1", "claude", "first", "s1", "/w", "route", 1, 1},
      {"L2", "claude", "second", "s1", "/w", "route", 1, 2},
      {"L3", "claude", "other", "s2", "/w", "route", 1, 3},
      {"L4", "claude", "empty", "", "/w", "route", 1, 4},
      {"L5", "claude", "elsewhere", "s3", "/v", "route", 1, 5},
  });
  std::vector<LaunchSession> sessions{session("s1", 1), session("s2", 1), session("s3", 1), session("", 1)};
  sessions[1].profile_id = "own";
  // The agent argument, in its canonical form, selects the records; the sessions' own agent_id is
  // codex and plays no part. s3 was observed under /v, which is not among the workspaces given,
  // and an empty id matches nothing.
  ls::apply_observed_profile_ids("Claude-Code", {fs::path("/w/")}, sessions);
  EXPECT_EQ(sessions[0].profile_id, "second");
  EXPECT_EQ(sessions[1].profile_id, "own");
  EXPECT_EQ(sessions[2].profile_id, std::nullopt);
  EXPECT_EQ(sessions[3].profile_id, std::nullopt);
}

TEST_F(ListingTest, AsyncListingOfAnUnknownAgentIsEmptyAndFindsNoUpdateTime) {
  observe({{"L1", "kiro", "p", "s1", "/w", "route", 1, 1}});
  auto listed = hm_test::run_async(ls::list_native_for_agent_workspace_with_archived_async("kiro", "/w", 10, true));
  // A kiro record like this one does appear in the synchronous listing above; the native listing
  // leaves observed records out.
  EXPECT_TRUE(listed.empty());
  EXPECT_FALSE(hm_test::run_async(ls::native_session_updated_at("kiro", "/w", "s1")));
}

}  // namespace
