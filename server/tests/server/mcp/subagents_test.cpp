// Multi-agent turns through the real service: the scripted agent hosts a
// browser-chat thread and calls the subagent tools mid-turn over its agent
// link; the subagents are scripted agents too, each running the steps its
// assignment's task lists, in real git worktrees of a real repository.

#include "common/agent/mcp.hpp"
#include "common/agent/skills.hpp"
#include "common/channels/manager.hpp"
#include "common/channels/prompt/handler.hpp"
#include "common/channels/transport_websocket.hpp"
#include "common/json.hpp"
#include "common/workspace/manager/bindings.hpp"
#include "link_fixture.hpp"
#include "support/git.hpp"
#include "support/process.hpp"
#include "support/route_outputs.hpp"
#include "support/scripted_threads.hpp"
#include "support/wait.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <regex>

namespace {

namespace fs = std::filesystem;
namespace ch = common::channels;
namespace out = ch::types::output;
using common::Json;
using common::routing::RouteKey;
using hm_test::tool_text;
using namespace std::chrono_literals;

// Leaves a repository with one commit and nothing uncommitted, which is what a turn's worktrees
// can branch from. The refusal cases pass it directly as their `prepare` step.
void committed(const fs::path& dir) {
  hm_test::git(dir, {"init", "-q"});
  hm_test::write_file(dir / "README.md", "hello\n");
  hm_test::git(dir, {"add", "README.md"});
  hm_test::git(dir, {"commit", "-q", "-m", "first"});
}

// Joins the service with its agent link to a collector of what the watched route receives. Start 0
// of the scripted agents is the host and later starts are subagents, so the helpers below rely on
// the thread being opened first.
class Subagents : public hm_test::McpLinkTest, protected hm_test::RouteOutputs {
 protected:
  void SetUp() override {
    // Both checks come before anything is started; a skip in SetUp also keeps the test's body from
    // running.
    if (auto missing = hm_test::ScriptedAgents::missing()) GTEST_SKIP() << *missing;
    if (!hm_test::has_git()) GTEST_SKIP() << "git is not installed";
    fs::create_directories(home() / "agents");
    // With steps taken from the prompt, whatever a test sends as a message or an assignment is
    // also the script that the agent runs.
    agents_.emplace(supervisor_, home() / "agents", std::vector<std::string>{"--mcp-acp", "--steps-from-prompt"});
    server::StartOptions options;
    // Has to be set before the service starts, so that the host and the subagents alike are
    // scripted agents.
    options.thread_agent_starter = agents_->starter();
    start_mcp(std::move(options));
  }

  // A committed repository in the built-in workspaces folder, which counts
  // as registered.
  fs::path repository(const std::string& name) {
    const fs::path dir = data() / "workspaces" / name;
    fs::create_directories(dir);
    committed(dir);
    return dir;
  }

  // A thread of `repo`'s workspace on its own browser-chat route, which a
  // test connection watches.
  void open_thread(const fs::path& repo) {
    runtime = new_thread(repo);
    thread_id = runtime->thread_snapshot().id.text();
    route = common::workspace::manager::web_route_for_thread(runtime->thread_snapshot().id);
    // Registered before any turn runs, so the route's outputs are collected from the first one on.
    run(running_->state()->web_channels->register_connection(route, "test-driver", watch_route()));
  }

  // One host turn on the route whose prompt is `steps`; waits for its end.
  void host_turn(const std::string& steps) {
    // Counted before the message is sent, so a turn that ends at once is still noticed. The count
    // also makes the message id, which gives `m-0` for the first turn and `m-1` for the second.
    const std::size_t before = ended_turns();
    running_->state()->channels->handle_input(ch::types::input::Message{
        ch::types::ChannelEnvelope{route, "m-" + std::to_string(before), steps, "user-1", {}, {}}});
    // A failed ASSERT leaves only this helper; the calling test goes on to its next line.
    ASSERT_TRUE(hm_test::eventually([&] { return ended_turns() > before; }, 60s)) << "the host turn did not end";
  }
  // A step that makes the tool call, written to a file the agent reads.
  std::string tool_step(const std::string& name, const Json& arguments) {
    // The counter gives each call its own file, starting with call-1.json, so a later step does
    // not overwrite an earlier one.
    const fs::path file = home() / ("call-" + std::to_string(++calls_) + ".json");
    hm_test::write_file(file,
                        Json{{"method", "tools/call"}, {"params", {{"name", name}, {"arguments", arguments}}}}.dump());
    return "mcp-call:@" + file.string();
  }
  // The JSON of the host's n-th tool call's text.
  Json host_call(std::size_t n) {
    // Reads the host's record, start 0. `n` counts from zero over all of its turns: in the first
    // test, 0 is the initialize call and 1 the wait.
    auto calls = mcp_calls(0);
    EXPECT_GT(calls.size(), n);
    // EXPECT does not stop the function, so the range is tested again before indexing.
    if (calls.size() <= n) return Json();
    const std::string text = calls[n]["result"]["content"][0].value("text", "");
    EXPECT_FALSE(calls[n]["result"].value("isError", false)) << text;
    // Parsing without exceptions: text that is not JSON gives a discarded value, which a caller's
    // is_object check catches.
    return Json::parse(text, nullptr, false);
  }

  // A turn counts as ended when a status with `active` false arrives; the count only grows as
  // outputs are collected.
  std::size_t ended_turns() {
    auto statuses = got_of<out::TurnStatus>();
    return static_cast<std::size_t>(
        std::count_if(statuses.begin(), statuses.end(), [](const out::TurnStatus& s) { return !s.active; }));
  }
  // The chunks one subagent sent to the chat, in order. An update whose content has no text is
  // listed by its sessionUpdate kind instead, so the list keeps one entry per notification.
  std::vector<std::string> subagent_texts(const std::string& agent_id) {
    std::vector<std::string> texts;
    for (const auto& n : got_of<out::SubagentAcpNotification>())
      if (n.agent.id.text() == agent_id)
        texts.push_back(n.payload["update"]["content"].value("text", n.payload["update"].value("sessionUpdate", "")));
    return texts;
  }
  // The first text block of each prompt that start `n` received, in order; a subagent asked again
  // for its report therefore has two.
  std::vector<std::string> prompts_of(std::size_t n) {
    std::vector<std::string> texts;
    for (const auto& line : agents_->record(n))
      if (line.contains("received") && line["received"].value("method", "") == "session/prompt")
        texts.push_back(line["received"]["params"]["prompt"][0].value("text", ""));
    return texts;
  }
  // The start whose first prompt names the subagent.
  std::optional<std::size_t> start_of(const std::string& name) {
    // Begins at 1 to leave out the host. The full stop after the name matters: a search for `Done`
    // does not match `Done One`.
    for (std::size_t n = 1; n < agents_->starts(); ++n) {
      auto prompts = prompts_of(n);
      if (!prompts.empty() && prompts[0].starts_with("You are a Hollowmere subagent named " + name + ".")) return n;
    }
    return std::nullopt;
  }

  // Set, with the id and route below, by open_thread, which has to run before host_turn can send
  // anything.
  std::shared_ptr<common::workspace::threads::runtime::ThreadRuntime> runtime;
  std::string thread_id;
  RouteKey route;
  int calls_ = 0;
};

// One entry of the `agents` argument. The task is also a script: `chunk:planning` and then
// `report:completed:Planned it` makes the subagent send a text and end with a report.
Json spec(const std::string& name, const std::string& task) {
  return {{"name", name}, {"agent_kind", "claude"}, {"task", task}};
}

TEST_F(Subagents, AHostFansOutToWorktreesCollectsReportsAndAssignsMoreWork) {
  const fs::path repo = repository("alpha");
  open_thread(repo);
  // The Sleeper waits until this file exists, which keeps one subagent running for as long as the
  // test needs it.
  const fs::path release = home() / "release-sleeper";
  // The four cover different endings: text and a report, a permission request before the report,
  // no report at all, and a report held back until the test allows it.
  const Json args = {{"thread_id", thread_id},
                     {"cwd", repo.string()},
                     {"mode", "parallel"},
                     {"agents",
                      {spec("Planner", "chunk:planning\nreport:completed:Planned it"),
                       spec("Coder", "permission\nreport:completed:Coded it"), spec("Tester", "chunk:testing"),
                       spec("Sleeper", "wait-file:" + release.string() + "\nreport:completed:Slept")}}};
  // The host's turn ends while its subagents work on: the Sleeper cannot be finished yet when this
  // returns.
  host_turn(tool_step("hm_mcp_initialize_subagents", args) + "\nchunk:fanned out");

  const Json init = host_call(0);
  // A failed or unreadable tool answer stops the test here, with the raw call shown, before its
  // fields are used.
  ASSERT_TRUE(init.is_object()) << mcp_calls(0).at(0).dump();
  EXPECT_EQ(init["started"], true) << init.dump();
  EXPECT_EQ(init["start_errors"], Json::array());
  ASSERT_EQ(init["agents"].size(), 4u);
  const std::string turn_id = init["turn"]["id"];
  EXPECT_TRUE(std::regex_match(turn_id, std::regex("mat_[0-9a-f]{32}"))) << turn_id;
  std::map<std::string, std::string> ids;
  for (const auto& agent : init["agents"]) {
    ids[agent["name"]] = agent["id"];
    EXPECT_EQ(agent["status"], "ready");
    // The same rule as the short id in branch names: the `a` of `mat_` counts as a hex digit, so
    // the turn mat_0123456789... gives a0123456.
    const std::string short_turn = "a" + turn_id.substr(4, 7);
    const std::string branch = agent["branch"];
    // No branch_prefix was passed, so this also pins the default, `hm/subagents`.
    EXPECT_TRUE(std::regex_match(branch, std::regex("hm/subagents/" + short_turn + "/[a-z]+-[0-9a-f]{8}"))) << branch;
    // All of a turn's worktrees share one folder, under the repository's folder name and the
    // turn's full id.
    EXPECT_EQ(fs::path(agent["worktree"].get<std::string>()).parent_path(), data() / "worktrees" / "alpha" / turn_id);
  }
  // git itself knows the four worktrees, each on its branch.
  const std::string listed = hm_test::git(repo, {"worktree", "list", "--porcelain"});
  for (const auto& agent : init["agents"]) {
    // The newline ends the path, so a worktree whose path merely begins with this one is not taken
    // for it.
    EXPECT_NE(listed.find("worktree " + agent["worktree"].get<std::string>() + "\n"), std::string::npos) << listed;
    EXPECT_NE(listed.find("branch refs/heads/" + agent["branch"].get<std::string>()), std::string::npos) << listed;
  }

  // The browser chat saw the turn and each subagent running.
  ASSERT_TRUE(hm_test::eventually([&] { return !got_of<out::MultiAgentTurn>().empty(); }, 10s));
  EXPECT_EQ(got_of<out::MultiAgentTurn>()[0].agents.size(), 4u);
  // Looks through all statuses received so far, not the current ones, so a subagent that has
  // already finished still counts. The set keeps one reported as running twice from being counted
  // twice.
  ASSERT_TRUE(hm_test::eventually(
      [&] {
        std::set<std::string> running;
        for (const auto& s : got_of<out::SubagentStatus>())
          if (s.agent.status == common::workspace::threads::store::model::ThreadAgentStatus::Running)
            running.insert(s.agent.name);
        return running.size() == 4;
      },
      30s));

  // The coder asks for a permission: the host turn's chat is asked, with who.
  std::optional<out::PermissionRequest> asked;
  // Keeps a copy of the request, since its route and id are needed once the collected list is
  // gone.
  ASSERT_TRUE(hm_test::eventually(
      [&] {
        auto requests = got_of<out::PermissionRequest>();
        if (!requests.empty()) asked = requests.front();
        return asked.has_value();
      },
      30s));
  EXPECT_EQ(asked->route, route);
  // The request carries the subagent's id, name and turn, because the chat it appears in belongs
  // to the host's thread.
  EXPECT_EQ(asked->request["subagent"], (Json{{"id", ids["Coder"]}, {"name", "Coder"}, {"turn_id", turn_id}}));
  // The Coder's report comes after its permission step, so it has to be answered here for the
  // later wait to find the Coder completed.
  auto answered = run(running_->state()->channels->plugin_host().respond_permission(
      route.channel_instance_id, asked->request_id,
      Json{{"outcome", {{"outcome", "selected"}, {"optionId", "allow"}}}}));
  EXPECT_TRUE(answered.ok()) << answered.error().what();

  // The official client waits one second for the sleeper and gives up.
  const auto asked_at = std::chrono::steady_clock::now();
  // A caller other than the host can wait on the thread too; only the thread's id links this call
  // to the turn.
  const Json timed =
      sdk_client({"--url=" + mcp_url(false), "--bearer=" + mcp_token(),
                  "--call=hm_mcp_wait_for_subagents:" + Json{{"thread_id", thread_id}, {"timeout_ms", 1000}}.dump()});
  const auto took = std::chrono::steady_clock::now() - asked_at;
  ASSERT_EQ(timed["calls"].size(), 1u) << timed.dump();
  // The tool's answer is JSON inside a text block, so it needs a second parse.
  const Json waited = Json::parse(tool_text(timed["calls"][0]));
  // Running out of time is an ordinary answer with `timed_out` set, not an error.
  EXPECT_EQ(waited["timed_out"], true) << waited.dump();
  EXPECT_EQ(waited["completed"], false);
  // The wait must last its full limit instead of returning at once with what is already known;
  // 1000 ms is also the shortest limit the tool grants.
  EXPECT_GE(took, 1s);
  // Well short of the sleeper, which never ends unless released; the margin is
  // for the client's own start on a busy machine.
  EXPECT_LT(took, 20s);

  // Must come after the timed call, which needs the Sleeper still at work, and before the host's
  // wait, which would otherwise use up its whole limit.
  hm_test::write_file(release, "");
  // This time the host itself waits, in a second turn on the same thread, and should get every
  // report.
  host_turn(tool_step("hm_mcp_wait_for_subagents", {{"thread_id", thread_id}, {"timeout_ms", 60000}}));
  const Json reports = host_call(1);
  EXPECT_EQ(reports["completed"], true) << reports.dump();
  EXPECT_EQ(reports["timed_out"], false);
  EXPECT_EQ(reports["turn_id"], turn_id);
  // Keyed by name so that the checks do not depend on the order of the agents in the answer.
  std::map<std::string, Json> by_name;
  for (const auto& agent : reports["agents"]) by_name[agent["name"]] = agent;
  EXPECT_EQ(by_name["Planner"]["status"], "completed");
  EXPECT_EQ(by_name["Planner"]["report"]["summary"], "Planned it");
  EXPECT_EQ(by_name["Coder"]["status"], "completed");
  EXPECT_EQ(by_name["Sleeper"]["status"], "completed");
  // No report: asked once more for it, then failed.
  EXPECT_EQ(by_name["Tester"]["status"], "error");
  EXPECT_EQ(by_name["Tester"]["last_error"], "subagent final response missing hm-agent-protocol report");
  auto tester = start_of("Tester");
  ASSERT_TRUE(tester);
  const auto tester_prompts = prompts_of(*tester);
  // The assignment and one repeated request: a missing report is asked for once, not again and
  // again.
  ASSERT_EQ(tester_prompts.size(), 2u);
  EXPECT_TRUE(tester_prompts[1].starts_with("Your previous response could not be accepted")) << tester_prompts[1];
  // The report never reaches the chat; the text before it does.
  const auto planner_texts = subagent_texts(ids["Planner"]);
  // Also makes sure that texts were collected at all; the loop after it would pass on an empty
  // list.
  EXPECT_NE(std::find(planner_texts.begin(), planner_texts.end(), "planning"), planner_texts.end());
  for (const auto& text : planner_texts) EXPECT_EQ(text.find("hm-agent-protocol"), std::string::npos) << text;

  // A host reply ending with an assignment prompts the named subagent.
  const Json assignment = {{"protocol", "hm-agent-protocol"},
                           {"kind", "assignment"},
                           {"turn_id", turn_id},
                           {"to_agent_id", ids["Planner"]},
                           {"task", "report:completed:Planned again"}};
  // Differs from the assignment above in its target: the turn exists, but no subagent in it has
  // this id.
  const Json stray = {{"protocol", "hm-agent-protocol"},
                      {"kind", "assignment"},
                      {"turn_id", turn_id},
                      {"to_agent_id", "nobody"},
                      {"task", "chunk:x"}};
  // The envelope follows ordinary text in the same reply, as the host would write it; its task is
  // again a script for the scripted Planner.
  host_turn("chunk:Next step.\nchunk:<hm-agent-protocol>" + assignment.dump() + "</hm-agent-protocol>");
  // The subagent's chat also shows what the host asked of it: the task appears there under its own
  // heading, apart from the Planner's replies.
  ASSERT_TRUE(hm_test::eventually(
      [&] {
        auto texts = subagent_texts(ids["Planner"]);
        return std::find(texts.begin(), texts.end(), "Host assignment:\n\nreport:completed:Planned again") !=
               texts.end();
      },
      30s));
  // Running again for the new assignment, on the browser chat.
  ASSERT_TRUE(hm_test::eventually(
      [&] {
        // The first task already gave one Running status, so only a second one shows that the new
        // assignment was taken up.
        int running = 0;
        for (const auto& s : got_of<out::SubagentStatus>())
          running += s.agent.name == "Planner" &&
                     s.agent.status == common::workspace::threads::store::model::ThreadAgentStatus::Running;
        return running >= 2;
      },
      30s));
  ASSERT_TRUE(hm_test::eventually(
      [&] {
        // Waits for the thread's own state, where the new report takes the place of `Planned it`.
        auto state = runtime->state();
        for (const auto& agent : state.agents)
          if (agent.name == "Planner" && agent.report && (*agent.report)["summary"] == "Planned again") return true;
        return false;
      },
      30s));
  // The unknown target does not fail the host's turn; it is answered with a system text on the
  // chat that names the id.
  host_turn("chunk:<hm-agent-protocol>" + stray.dump() + "</hm-agent-protocol>");
  ASSERT_TRUE(hm_test::eventually([&] { return !got_of<out::SystemText>().empty(); }, 10s));
  EXPECT_EQ(got_of<out::SystemText>().back().text, "Subagent assignment ignored for nobody: subagent not found");
}

TEST_F(Subagents, ABrowserStartReplaysFinishedSubagentsOnceInProcessesThatEnd) {
  const fs::path repo = repository("beta");
  open_thread(repo);
  const fs::path release = home() / "release";
  const Json args = {{"thread_id", thread_id},
                     {"cwd", repo.string()},
                     {"mode", "parallel"},
                     {"agents",
                      {spec("Done One", "report:completed:one"), spec("Done Two", "report:completed:two"),
                       spec("Busy", "wait-file:" + release.string() + "\nreport:completed:busy")}}};
  host_turn(tool_step("hm_mcp_initialize_subagents", args));
  // Both reports must be in the thread's state before the processes are ended, or a subagent could
  // be cut off in the middle of its task.
  ASSERT_TRUE(hm_test::eventually(
      [&] {
        int done = 0;
        for (const auto& agent : runtime->state().agents)
          done += agent.status == common::workspace::threads::store::model::ThreadAgentStatus::Completed;
        return done == 2;
      },
      30s));
  // The finished subagents' processes end; the busy one runs on.
  for (const std::string name : {"Done One", "Done Two"}) {
    // A subagent's process outlives its report, so the test has to end it. The name leads to the
    // start and the start to the process; each lookup may find nothing and is checked before use.
    auto n = start_of(name);
    ASSERT_TRUE(n);
    ASSERT_TRUE(agents_->pid(*n));
    agents_->kill(*n);
  }
  // Waits until the runtime has noticed the ends, leaving Busy as the one live subagent. Starting
  // earlier could still find the old agents marked live.
  ASSERT_TRUE(hm_test::eventually(
      [&] {
        int live = 0;
        for (const auto& [id, sub] : runtime->subscribe().get().subagents) live += sub.agent && sub.agent->is_live();
        return live == 1;
      },
      10s));
  // Starts from this number on belong to the browser start below; earlier records are left out.
  const std::size_t before = agents_->starts();

  auto [tx, rx] = common::sync::channel<ch::types::ChannelOutput>();
  // Uses the handler directly on the thread's existing runtime, with the same route that the test
  // connection watches.
  auto started = run(ch::prompt::handler::start_runtime_and_notify(
      manager(), runtime, running_->state()->channels->plugin_host(),
      common::routing::ChannelTarget{route, std::nullopt}, tx, true, false));
  ASSERT_TRUE(started.ok()) << started.error().what();
  // One short-lived process per finished subagent, loading its session in
  // its worktree; none for the one still running. (The host itself is
  // restarted to replay its own transcript.)
  std::map<std::string, std::string> worktrees;
  // A session/load request is matched by its folder, and each subagent has its own worktree. The
  // host's load names the repository instead, which is not in this map, and is therefore passed
  // over.
  for (const auto& agent : runtime->state().agents) worktrees[agent.worktree] = agent.name;
  std::vector<std::string> replayed;
  for (std::size_t n = before; n < agents_->starts(); ++n) {
    for (const auto& line : agents_->record(n)) {
      if (!line.contains("received") || line["received"].value("method", "") != "session/load") continue;
      auto found = worktrees.find(line["received"]["params"].value("cwd", ""));
      if (found == worktrees.end()) continue;
      replayed.push_back(found->second);
      auto pid = agents_->pid(n);
      ASSERT_TRUE(pid);
      // Signal 0 sends nothing and only asks whether the process exists. A process that has ended
      // but was not yet reaped still exists, so this also waits for its parent to collect it.
      EXPECT_TRUE(hm_test::eventually([&] { return ::kill(*pid, 0) != 0; }, 5s)) << "the replay process lives on";
    }
  }
  // The replays may start in either order. Comparing the whole sorted list also fails on a second
  // replay of one subagent or on one of Busy.
  std::sort(replayed.begin(), replayed.end());
  EXPECT_EQ(replayed, (std::vector<std::string>{"Done One", "Done Two"}));
  ASSERT_TRUE(hm_test::eventually([&] { return !got_of<out::MultiAgentTurn>().empty(); }, 10s));
  // Lets Busy go on to its report instead of leaving it waiting for the file while the fixture
  // shuts down.
  hm_test::write_file(release, "");
}

// One call that must be refused: how the folder looks beforehand, what differs from the usual
// arguments, and how the error begins.
struct RefusalCase {
  // Found by GoogleTest through the argument's type; without it a failing case would be printed as
  // raw bytes.
  friend void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }
  std::string name;
  std::string error;  // the start of the tool's error text
  // May be empty, in which case the folder stays as created, with nothing in it.
  std::function<void(const fs::path&)> prepare;
  Json changes;  // over valid arguments
};

// Takes the whole setup of Subagents and adds the case as parameter; the service starts anew for
// each case.
class SubagentRefusals : public Subagents, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(SubagentRefusals, LeaveTheRepositoryAsItWas) {
  const auto& c = GetParam();
  const fs::path dir = data() / "workspaces" / "gamma";
  fs::create_directories(dir);
  // Calling an empty std::function throws, and `empty_folder_unknown_thread` passes nullptr.
  if (c.prepare) c.prepare(dir);
  const bool was_repository = fs::exists(dir / ".git");
  const auto state = [&] {
    // Git has nothing to list in a plain folder, so a fixed text stands for that state and differs
    // from what any repository prints.
    if (!fs::exists(dir / ".git")) return std::string("no repository");
    return hm_test::git(dir, {"worktree", "list", "--porcelain"}) + hm_test::git(dir, {"branch", "--list"}) +
           hm_test::git_status(dir);
  };
  const std::string before = state();
  // No thread with this id is ever opened. A case that passes the checks on arguments and folder
  // therefore still fails, at the recording of the turn, and has to leave the folder as it was.
  Json args = {{"thread_id", "wt_0123456789abcdef0123456789abcdef"},
               {"cwd", dir.string()},
               {"mode", "parallel"},
               {"agents", {spec("Alpha", "x"), spec("Beta", "y")}}};
  // Replaces a key or adds one: `agents` takes the place of the two entries above, while
  // `branch_prefix` is new.
  for (auto& [key, value] : c.changes.items()) args[key] = value;

  const Json result = call_tool("hm_mcp_initialize_subagents", args);
  EXPECT_EQ(result.value("isError", false), true) << result.dump();
  EXPECT_TRUE(tool_text(result).starts_with(c.error)) << tool_text(result);
  // Matters most for the plain folders, which a successful call would have turned into
  // repositories.
  EXPECT_EQ(fs::exists(dir / ".git"), was_repository);
  EXPECT_EQ(state(), before);
  // Nor a folder for the turn's worktrees.
  std::error_code ec;
  // The error code keeps a missing `worktrees` folder from throwing; the loop then simply does not
  // run. Turn folders carry the turn's full id, hence the search for names that begin with `mat_`.
  for (fs::recursive_directory_iterator it(data() / "worktrees", ec), end; !ec && it != end; it.increment(ec))
    EXPECT_FALSE(it->path().filename().string().starts_with("mat_")) << it->path();
}

// Makes distinct, valid names from `Agent 0` on, so that nine of them can be refused for their
// number alone.
Json agents_named(int count) {
  Json list = Json::array();
  for (int i = 0; i < count; ++i) list.push_back(spec("Agent " + std::to_string(i), "x"));
  return list;
}

// Expected both for an untracked file in a repository and for a plain folder that holds a user's
// file, where there is no repository to be dirty yet.
const std::string kDirty =
    "Workspace has uncommitted or untracked changes. Commit, stash, or clean the workspace before initializing "
    "subagents.";

// The case's name becomes part of the test's name, so it has to be unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, SubagentRefusals,
    ::testing::Values(
        RefusalCase{"untracked_file", kDirty,
                    [](const fs::path& d) {
                      // The commit comes first, so new.txt is the only thing that keeps the
                      // workspace from being clean.
                      committed(d);
                      hm_test::write_file(d / "new.txt", "x");
                    },
                    Json::object()},
        RefusalCase{"plain_folder_with_files", kDirty, [](const fs::path& d) { hm_test::write_file(d / "a.txt", "x"); },
                    Json::object()},
        RefusalCase{
            "nine_agents", "At most 8 subagents can be initialized at once.", committed, {{"agents", agents_named(9)}}},
        RefusalCase{"dotted_prefix", "Invalid branch_prefix `a..b`.", committed, {{"branch_prefix", "a..b"}}},
        RefusalCase{"reflog_prefix", "Invalid branch_prefix `x@{y`.", committed, {{"branch_prefix", "x@{y"}}},
        RefusalCase{"dash_prefix", "Invalid branch_prefix `-x`.", committed, {{"branch_prefix", "-x"}}},
        RefusalCase{"direct_only_agent",
                    "Claude Desktop can only be opened directly from the local desktop app.",
                    committed,
                    {{"agents", Json::array({Json{{"name", "Desk"}, {"agent_kind", "claude-desktop"}}})}}},
        RefusalCase{"unknown_thread",
                    "Failed to record multi-agent turn on thread wt_0123456789abcdef0123456789abcdef: ", committed,
                    Json::object()},
        RefusalCase{"empty_folder_unknown_thread",
                    "Failed to record multi-agent turn on thread wt_0123456789abcdef0123456789abcdef: ", nullptr,
                    Json::object()},
        // Hosts' starts wrote their skills and MCP entries into the plain
        // folder: no change of the user's.
        RefusalCase{"plain_folder_with_host_files_unknown_thread",
                    "Failed to record multi-agent turn on thread wt_0123456789abcdef0123456789abcdef: ",
                    [](const fs::path& d) {
                      // All three agents' files are written, since each may put its own into the
                      // folder. The call then gets as far as the unknown thread, which shows that
                      // none of them counted as a change.
                      for (const char* agent : {"codex", "claude", "gemini"}) {
                        common::agent::skills::sync_project_skill(agent, d);
                        common::agent::mcp::install_project_mcp_config(agent, d, {12358, "t"});
                      }
                    },
                    Json::object()},
        RefusalCase{"plain_folder_with_system_skills_and_a_file", kDirty,
                    [](const fs::path& d) {
                      // The exception covers only what the hosts wrote: one other file beside it
                      // is enough for a refusal.
                      common::agent::skills::sync_project_skill("codex", d);
                      hm_test::write_file(d / "a.txt", "x");
                    },
                    Json::object()},
        RefusalCase{"repository_without_commits_unknown_thread",
                    "Failed to record multi-agent turn on thread wt_0123456789abcdef0123456789abcdef: ",
                    [](const fs::path& d) {
                      // A repository whose branch has no commit lists no branches, so a first
                      // commit left behind by the failed call would show up in the compared state.
                      hm_test::git(d, {"init", "-q"});
                    },
                    Json::object()}),
    [](const auto& info) { return info.param.name; });

}  // namespace
