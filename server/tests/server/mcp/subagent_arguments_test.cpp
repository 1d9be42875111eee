// The subagent tools' own rules: names, branch prefixes, modes, waits and
// argument shapes, worktrees made by real git from a folder and a
// repository, and the tools' answers to calls that cannot go ahead.

#include "common/json.hpp"
#include "mcp_peer.hpp"
#include "server/mcp/subagent_worktrees.hpp"
#include "server/mcp/subagents.hpp"
#include "support/async.hpp"
#include "support/git.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace {

namespace fs = std::filesystem;
namespace wt = server::mcp::subagent_worktrees;
namespace sa = server::mcp::subagents;
namespace model = common::workspace::threads::store::model;
using common::Json;
using hm_test::tool_text;
using namespace std::chrono_literals;

// The bounds are inclusive: 64 letters pass and 65 are refused. Length is checked on the trimmed
// name, and that trimmed name is handed back even when there is an error.
TEST(SubagentNames, AreTrimmedCountedInCharactersAndNeedALetterOrDigit) {
  const std::string long_name(65, 'a');
  struct Case {
    std::string given;
    std::string name;
    std::string error;
  } cases[] = {
      {"  Al  ", "Al", ""},
      {"Al", "Al", ""},
      {"A", "A", "Subagent name must be 2-64 characters."},
      {long_name, long_name, "Subagent name must be 2-64 characters."},
      {std::string(64, 'b'), std::string(64, 'b'), ""},
      {"a/b", "a/b", "Subagent name `a/b` contains unsupported characters."},
      {"a\tb", "a\tb", "Subagent name `a\tb` contains unsupported characters."},
      {"--", "--", "Subagent name `--` must contain at least one letter or number."},
      {"Ünïcode Test", "Ünïcode Test", ""},
      // Two characters, six bytes.
      {"日本", "日本", ""},
  };
  for (const auto& c : cases) {
    auto checked = wt::check_subagent_name(c.given);
    // The name is checked for refused rows too. In the next check value_or turns "no error" into
    // an empty text, so an empty third column means the name is accepted.
    EXPECT_EQ(checked.name, c.name);
    EXPECT_EQ(checked.error.value_or(""), c.error) << c.given;
  }
}

// Only the outer blanks and slashes go; the slash inside `team/agents` stays and gives nested
// branch names. A lone `/` trims down to nothing and is refused just like the empty prefix.
TEST(SubagentBranchPrefixes, AreTrimmedOfBlanksAndSlashesAndRefuseWhatGitCannotName) {
  EXPECT_EQ(wt::normalized_branch_prefix(" /team/agents/ "), "team/agents");
  EXPECT_EQ(wt::normalized_branch_prefix("hm/subagents"), "hm/subagents");
  // The `z` ends the hex escape: a letter from a to f in its place would be read as part of the
  // character's number.
  for (const char* refused : {"/", "", "a..b", "a b", "a:b", "a\\b", "a\x01z"})
    EXPECT_EQ(wt::normalized_branch_prefix(refused), std::nullopt) << refused;
  // The short id is made of the first eight hex digits, skipping all other characters. In
  // `mat_0123...` the `a` of the prefix is itself a hex digit, so the result is `a` and then
  // `0123456`. A text with fewer hex digits gives what there is: `xyz12` becomes `12`.
  EXPECT_EQ(wt::short_id("mat_0123456789abcdef0123456789abcdef"), "a0123456");
  EXPECT_EQ(wt::short_id("0f1e2d3c-aaaa-bbbb-cccc-000000000000"), "0f1e2d3c");
  EXPECT_EQ(wt::short_id("xyz12"), "12");
}

// No limit given means ten minutes. A given one is held between one second and one hour, so 500 is
// raised to 1000 ms, 1500 stays, and 7200000 comes down to 3600000 ms.
TEST(SubagentWaits, ClampTheLimitAndPickTheLatestTurn) {
  EXPECT_EQ(sa::wait_limit(std::nullopt), 600000ms);
  EXPECT_EQ(sa::wait_limit(0), 1000ms);
  EXPECT_EQ(sa::wait_limit(500), 1000ms);
  EXPECT_EQ(sa::wait_limit(1500), 1500ms);
  EXPECT_EQ(sa::wait_limit(7200000), 3600000ms);

  // Makes a turn without agents; only its id and creation time matter to the choice below.
  auto turn = [](const char* id, const char* created) {
    auto t = model::MultiAgentTurn::make(model::MultiAgentTurnId::from(id), model::MultiAgentTurnMode::Parallel, {});
    t.created_at = created;
    return t;
  };
  EXPECT_EQ(sa::latest_turn_id({}), std::nullopt);
  // The creation time decides and not the place in the list, so `late` wins although it stands
  // first. With equal times the one further back in the list wins, as `second` does below.
  EXPECT_EQ(sa::latest_turn_id({turn("late", "2026-01-02T00:00:00.000Z"), turn("early", "2026-01-01T00:00:00.000Z")}),
            "late");
  EXPECT_EQ(sa::latest_turn_id({turn("first", "2026-01-01T00:00:00.000Z"), turn("second", "2026-01-01T00:00:00.000Z")}),
            "second");

  EXPECT_EQ(sa::parse_multi_agent_mode("  Parallel ").value(), model::MultiAgentTurnMode::Parallel);
  EXPECT_EQ(sa::parse_multi_agent_mode("collaboration").value(), model::MultiAgentTurnMode::Collaboration);
  // The mode is trimmed and lowered before it is looked up, so the error quotes `serial` although
  // `Serial` was given.
  auto serial = sa::parse_multi_agent_mode("Serial");
  ASSERT_FALSE(serial);
  EXPECT_STREQ(serial.error().what(),
               "Unknown subagent mode `serial`. Valid modes: parallel, collaboration, brainstorming.");
}

// Runs the worktree functions directly in a temporary home, with real git but without the service.
class SubagentWorktrees : public hm_test::TempHomeTest {
 protected:
  void SetUp() override {
    if (!hm_test::has_git()) GTEST_SKIP() << "git is not installed";
  }
  // Runs one parallel turn's setup to its end. A refusal leaves as an exception, which `refused`
  // turns into text.
  wt::InitializedSubagents made(const fs::path& dir, std::vector<wt::SubagentSpec> specs,
                                std::optional<std::string> prefix = std::nullopt) {
    return hm_test::run_async(wt::initialize_subagent_worktrees(dir, std::move(specs), std::move(prefix),
                                                                model::MultiAgentTurnMode::Parallel));
  }
  // Gives the error's text, or "made" if nothing was refused, so an unexpected success shows up as
  // a plain text mismatch. Exceptions of other types pass through and fail the test.
  std::string refused(const fs::path& dir, std::vector<wt::SubagentSpec> specs) {
    try {
      made(dir, std::move(specs));
    } catch (const common::Error& e) {
      return e.what();
    }
    return "made";
  }
};

TEST_F(SubagentWorktrees, AnEmptyFolderBecomesARepositoryWhoseFirstCommitTheWorktreesBranchFrom) {
  const fs::path dir = home() / "fresh";
  fs::create_directories(dir);
  // The prefix comes with blanks and slashes to be trimmed, and neither name is plain ASCII, so
  // the branch names below show how each part is reduced.
  auto turn = made(dir, {{"Ünïcode Test", "Claude-Code", "p1", "  "}, {"日本", "codex", std::nullopt, "Do it"}},
                   " /team/agents/ ");
  ASSERT_EQ(turn.agents.size(), 2u);
  EXPECT_TRUE(turn.created_repository);
  // The whole log is one line: exactly one commit was made, under the application's own author
  // name.
  EXPECT_EQ(hm_test::git(dir, {"log", "--format=%an %s"}),
            "Hollowmere Initialize workspace for Hollowmere subagents\n");
  // Keeps git's trailing newline; the comparison with the worktrees' heads uses the same command,
  // so both sides have it.
  const std::string base = hm_test::git(dir, {"rev-parse", "HEAD"});
  const std::string turn_short = wt::short_id(turn.turn.id.text());
  const auto& first = turn.agents[0];
  EXPECT_EQ(first.agent_id, "claude");
  EXPECT_EQ(first.profile_id, "p1");
  EXPECT_EQ(first.task, std::nullopt) << "a blank task is no task";
  // The name is lowered and what is not an ASCII letter or digit becomes a dash, with none at the
  // start: `Ünïcode Test` gives `n-code-test`. The short id after it keeps two agents apart whose
  // names reduce to the same text.
  EXPECT_EQ(first.branch, "team/agents/" + turn_short + "/n-code-test-" + wt::short_id(first.id.text()));
  // The folder is named with the turn's full id, while the branch above uses its short form.
  EXPECT_EQ(fs::path(first.worktree),
            data() / "worktrees" / "fresh" / turn.turn.id.text() / ("n-code-test-" + wt::short_id(first.id.text())));
  // Nothing of `日本` survives the reduction, so `agent` stands in for the name.
  EXPECT_EQ(turn.agents[1].branch, "team/agents/" + turn_short + "/agent-" + wt::short_id(turn.agents[1].id.text()));
  EXPECT_EQ(turn.agents[1].task, "Do it");
  for (const auto& agent : turn.agents) EXPECT_EQ(hm_test::git(agent.worktree, {"rev-parse", "HEAD"}), base);
  // The turn lists its agents in the order they were asked for.
  EXPECT_EQ(turn.turn.agents, (std::vector<model::ThreadAgentId>{turn.agents[0].id, turn.agents[1].id}));
}

TEST_F(SubagentWorktrees, NamesAndKindsAreRefusedBeforeGitWritesAndCleanupRemovesWhatWasMade) {
  const fs::path dir = home() / "repo";
  fs::create_directories(dir);
  hm_test::git(dir, {"init", "-q"});
  hm_test::write_file(dir / "a.txt", "a");
  hm_test::git(dir, {"add", "a.txt"});
  hm_test::git(dir, {"commit", "-q", "-m", "a"});
  // Branches and worktrees in one text, so a leftover of either kind makes the later comparisons
  // fail.
  const auto state = [&] { return hm_test::git(dir, {"branch", "--list"}) + hm_test::git(dir, {"worktree", "list"}); };
  const std::string before = state();
  // The bad name comes last on purpose: if agents were made one at a time, Alpha and Beta would
  // already have left branches behind. The unknown kind below is placed last for the same reason.
  EXPECT_EQ(refused(dir, {{"Alpha", "claude", {}, {}}, {"Beta", "claude", {}, {}}, {"B", "claude", {}, {}}}),
            "Subagent name must be 2-64 characters.");
  EXPECT_EQ(refused(dir, {{"Alpha", "claude", {}, {}}, {"Beta", "nobody", {}, {}}}), "Unknown agent 'nobody'");
  EXPECT_EQ(state(), before);

  auto turn = made(dir, {{"One", "claude", {}, {}}, {"Two", "claude", {}, {}}, {"Three", "claude", {}, {}}});
  EXPECT_FALSE(turn.created_repository);
  // Shows that the snapshot really notices the worktrees; without this the equality after the
  // cleanup would prove little.
  EXPECT_NE(state(), before);
  // One worktree already gone: its branch is still deleted and the rest go.
  fs::remove_all(turn.agents[1].worktree);
  // Deleting the folder leaves git's own record of the worktree; prune drops it, so the cleanup
  // meets an agent whose worktree git no longer knows but whose branch still exists.
  hm_test::git(dir, {"worktree", "prune"});
  hm_test::run_async(wt::cleanup_created_worktrees(dir, turn.agents));
  EXPECT_EQ(state(), before);
  // The cleanup takes back the turn's worktrees and branches, never the repository itself.
  EXPECT_TRUE(fs::exists(dir / ".git"));
}

class SubagentToolCalls : public hm_test::McpServiceTest {};

// The rows also show which check speaks first: with both a blank thread_id and an empty agent
// list, the missing agents are reported. An unknown or unsupported mode is answered although no
// thread `t` was ever opened.
TEST_F(SubagentToolCalls, ShapesAndLimitsAreAnsweredBeforeAnyGitRuns) {
  start_mcp();
  // A plain folder, not a repository, so that any git setup by these calls would leave a `.git` to
  // be found at the end.
  const fs::path repo = data() / "workspaces" / "delta";
  fs::create_directories(repo);
  auto agent = Json{{"name", "Alpha"}, {"kind", "claude"}, {"profile", "p"}};
  // Each row fills just one of the two last fields, and that choice decides which form of answer
  // is expected.
  struct Case {
    std::string tool;
    Json arguments;
    std::string error;  // a JSON-RPC error's message, or else
    std::string text;   // the start of the tool's error text
  } cases[] = {
      {"hm_mcp_initialize_subagents",
       {{"thread_id", ""}, {"cwd", repo.string()}, {"mode", "parallel"}, {"agents", Json::array()}},
       "Missing required argument: agents",
       ""},
      {"hm_mcp_initialize_subagents",
       {{"thread_id", "  "}, {"cwd", repo.string()}, {"mode", "parallel"}, {"agents", {agent}}},
       "Missing required argument: thread_id",
       ""},
      {"hm_mcp_initialize_subagents",
       {{"thread_id", "t"}, {"mode", "parallel"}, {"agents", {agent}}},
       "Invalid arguments: missing field `cwd`",
       ""},
      {"hm_mcp_initialize_subagents",
       {{"thread_id", "t"}, {"cwd", repo.string()}, {"mode", "Serial"}, {"agents", {agent}}},
       "",
       "Unknown subagent mode `serial`."},
      {"hm_mcp_initialize_subagents",
       {{"thread_id", "t"}, {"cwd", repo.string()}, {"mode", "collaboration"}, {"agents", {agent}}},
       "",
       "Only `parallel` subagent turns are supported in this first implementation."},
      {"hm_mcp_initialize_subagents",
       {{"thread_id", "t"}, {"cwd", "   "}, {"mode", " Parallel "}, {"agents", {agent}}},
       "",
       "Directory does not exist: "},
      {"hm_mcp_initialize_subagents",
       {{"thread_id", "t"}, {"cwd", (home() / "elsewhere").string()}, {"mode", "parallel"}, {"agents", {agent}}},
       "",
       "Directory does not exist: "},
      {"hm_mcp_wait_for_subagents",
       {{"thread_id", "t"}, {"timeout_ms", -1}},
       "Invalid arguments: invalid value: -1",
       ""},
      {"hm_mcp_wait_for_subagents",
       {{"thread_id", "t"}, {"timeout_ms", 1.5}},
       "Invalid arguments: invalid value: 1.5",
       ""},
      {"hm_mcp_wait_for_subagents", {{"thread_id", 42}}, "Invalid arguments: invalid type: 42", ""},
      {"hm_mcp_wait_for_subagents", Json::array(), "Invalid arguments: invalid length 0", ""},
      {"hm_mcp_wait_for_subagents", {{"thread_id", "   "}}, "Missing required argument: thread_id", ""},
      {"hm_mcp_wait_for_subagents", {{"thread_id", "wt_missing"}}, "", "Failed to load thread runtime wt_missing: "},
  };
  for (const auto& c : cases) {
    // The request is built by hand so that odd arguments, such as an array or a negative timeout,
    // reach the service exactly as written.
    const Json request = {{"jsonrpc", "2.0"},
                          {"id", 1},
                          {"method", "tools/call"},
                          {"params", {{"name", c.tool}, {"arguments", c.arguments}}}};
    const Json answer = rpc(request);
    // Malformed arguments are answered as a JSON-RPC error with no tool result; a call that is
    // well formed but cannot go ahead gets a result marked isError. Only the start of the text is
    // compared, since some messages go on with further details.
    if (!c.error.empty()) {
      EXPECT_EQ(answer["error"]["code"], -32602) << answer.dump();
      EXPECT_TRUE(answer["error"].value("message", "").starts_with(c.error)) << answer.dump();
    } else {
      EXPECT_EQ(answer["result"].value("isError", false), true) << answer.dump();
      EXPECT_TRUE(tool_text(answer["result"]).starts_with(c.text)) << answer.dump();
    }
  }
  EXPECT_FALSE(fs::exists(repo / ".git"));
}

}  // namespace
