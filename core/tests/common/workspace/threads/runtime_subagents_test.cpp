/*
 * Drives subagent runs through a thread runtime against scripted agent processes, and checks the
 * prompts they got, the statuses sent and logged, and the processes left behind. The fixture
 * usually records a one-subagent turn first, then `start` hands the runtime a handler, an optional
 * validator and the sending half of a status queue. Tests read the outcome from the thread
 * snapshot, that queue, the stored log or the messages each agent recorded. Those that depend on
 * pauses or grace times run on a mock clock, which they must move themselves.
 */
#include "common/workspace/threads/runtime.hpp"
#include "common/workspace/threads/runtime/assignments.hpp"

#include "runtime_fixture.hpp"

#include <gtest/gtest.h>

#include <deque>

namespace hm_thread_test {
namespace {

using common::routing::ActiveTurnTarget;
using model::HostBinding;
using model::ThreadAgent;
using model::ThreadAgentStatus;
using model::ThreadEvent;

// Stands in for the chat side's report tracker, which is not part of this
// library: it gives the verdicts it is told and notes when it was asked.
class StandInValidator : public tr::SubagentCompletionValidator {
 public:
  // Keeps only the time of the call. Tests compare these times with the validation times to see
  // how many attempts were made and how far apart they were.
  asio::awaitable<void> reset_completion() override {
    std::lock_guard lock(mutex_);
    resets_.push_back(common::Clock::now());
    co_return;
  }
  // Takes verdicts from the front of `verdicts` and falls back to `otherwise` once they run out,
  // so it can be asked any number of times. The inner block gives up the lock before the coroutine
  // returns.
  asio::awaitable<tr::SubagentCompletionVerdict> validate_completion() override {
    tr::SubagentCompletionVerdict verdict = otherwise;
    {
      std::lock_guard lock(mutex_);
      validations_.push_back(common::Clock::now());
      if (!verdicts.empty()) {
        verdict = verdicts.front();
        verdicts.pop_front();
      }
    }
    co_return verdict;
  }
  // Returns a copy made under the lock, because the runtime may add to the list from another
  // thread while a test reads it.
  std::vector<common::Clock::time_point> resets() const {
    std::lock_guard lock(mutex_);
    return resets_;
  }
  std::vector<common::Clock::time_point> validations() const {
    std::lock_guard lock(mutex_);
    return validations_;
  }

  // Fill this and `otherwise` before the run starts: tests write them without the lock that
  // validate_completion takes.
  std::deque<tr::SubagentCompletionVerdict> verdicts;
  // A string verdict is a rejection and its text the reason; a SubagentCompletionResult is an
  // acceptance.
  tr::SubagentCompletionVerdict otherwise = std::string("subagent final response missing hm-agent-protocol report");

 private:
  // Mutable so that the const getters can lock it.
  mutable std::mutex mutex_;
  std::vector<common::Clock::time_point> resets_;
  std::vector<common::Clock::time_point> validations_;
};

// A template so that the same helpers serve both real threads and the mock clock. The base class
// depends on `Env`, so inherited members have to be reached through `this->`.
template <class Env>
class SubagentFixture : public RuntimeFixture<Env> {
 protected:
  // What `turn` returns. `sub` is the record as it was when made; for the current status look in
  // the runtime's snapshot under the same id.
  struct Turn {
    std::shared_ptr<tr::ThreadRuntime> rt;
    ThreadAgent sub;
  };

  // Builds a Ready record but stores nothing. Without a given worktree, the path is the root, then
  // the turn id, then for example `helper-1` for the name `helper`. The folder is not made here,
  // so a test can see the runtime make it.
  ThreadAgent subagent(const model::MultiAgentTurnId& turn_id, std::string name, std::string agent_id,
                       std::optional<std::string> worktree = std::nullopt) {
    auto id = model::ThreadAgentId::random();
    std::string path = worktree.value_or((root() / turn_id.text() / (name + "-1")).string());
    return ThreadAgent::ready(id, turn_id, name, std::move(agent_id), std::nullopt, "hm/subagents/t/" + name, path,
                              std::string("Write notes.txt"));
  }

  // A thread with a one-subagent turn recorded through its runtime.
  Turn turn(std::string agent_id = " Claude-Code ") {
    // The default id ` Claude-Code ` has spaces and capitals while the start is expected to get
    // `claude`, so tests that keep the default also go through that clean-up.
    auto rt = this->runtime(this->new_thread(HostBinding{"claude", std::nullopt}));
    return Turn{rt, add_turn(rt, std::move(agent_id))};
  }
  // Records the turn through the runtime, not straight into the store, so that the runtime's own
  // snapshot holds the subagent too. A failure is noted with EXPECT, since ASSERT cannot be used
  // in a function that returns a value.
  ThreadAgent add_turn(const std::shared_ptr<tr::ThreadRuntime>& rt, std::string agent_id = "claude",
                       std::string name = "helper") {
    auto turn_id = model::MultiAgentTurnId::random();
    auto sub = subagent(turn_id, std::move(name), std::move(agent_id));
    auto made = this->call(rt->initialize_multi_agent_turn(
        model::MultiAgentTurn::make(turn_id, model::MultiAgentTurnMode::Parallel, {sub.id}), {sub}));
    EXPECT_TRUE(made.ok()) << rpc_text(made);
    return sub;
  }

  fs::path root() const { return tr::subagent_worktree_root(this->workspace); }

  // The future is for the start alone and becomes ready while the run goes on. Use `ended` or the
  // status to wait for the end of the run.
  auto start(const Turn& t, std::shared_ptr<tr::SubagentCompletionValidator> validator = nullptr) {
    return this->begin(t.rt->start_subagent_assignment(this->web, t.sub, handler, ActiveTurnTarget{},
                                                       std::move(validator), status_tx));
  }

  // Either final status will do, so a test that cares which one was reached must check it
  // afterwards. `at` throws for an unknown id: the subagent must already be in the snapshot.
  bool ended(const Turn& t) {
    return this->eventually([&] {
      auto status = t.rt->thread_snapshot().agents.at(t.sub.id).status;
      return status == ThreadAgentStatus::Completed || status == ThreadAgentStatus::Error;
    });
  }

  // The next record on the status queue.
  ThreadAgent next_status() { return *this->call(status_rx.recv()); }

  // The texts of the prompts the n-th agent got, in order.
  std::vector<std::string> prompts(std::size_t n) const {
    // Lines without a method give the empty default and are skipped. Only the first content block
    // of a prompt is read, and it must hold text.
    std::vector<std::string> out;
    for (auto& line : this->record(n).received())
      if (line["received"].value("method", "") == "session/prompt")
        out.push_back(line["received"]["params"]["prompt"][0]["text"]);
    return out;
  }

  // Reads the logged events, in log order, where next_status reads what was sent on the queue; a
  // test can check the two against each other.
  std::vector<ThreadEvent::ThreadAgentStatusChanged> status_events() {
    std::vector<ThreadEvent::ThreadAgentStatusChanged> out;
    for (auto& e : this->events())
      if (auto* c = std::get_if<ThreadEvent::ThreadAgentStatusChanged>(&e.body)) out.push_back(*c);
    return out;
  }

  // Shared by the runs of one test, so its counts add up: a second run that asks for permission
  // brings the count to two.
  std::shared_ptr<RecordingHandler> handler = std::make_shared<RecordingHandler>();
  // Must stay declared before the two references below, which are bound to its halves; members are
  // initialised in the order of declaration.
  std::pair<common::sync::Sender<ThreadAgent>, common::sync::Receiver<ThreadAgent>> statuses =
      common::sync::channel<ThreadAgent>();
  common::sync::Sender<ThreadAgent>& status_tx = statuses.first;
  common::sync::Receiver<ThreadAgent>& status_rx = statuses.second;
  hm_test::LogCapture subagent_log{"common::workspace::threads::runtime::subagents"};
};

class SubagentTest : public SubagentFixture<Threads> {};

class SubagentMockTime : public SubagentFixture<hm_test::MockTime> {
 protected:
  // Moves the clock in small steps while waiting.
  bool advance_until(const std::function<bool()>& condition) {
    // The condition is checked before the step, so one that already holds does not move the clock,
    // and again after it. Steps of 10ms let a pause pass gradually, with room for the agent
    // process to answer in between.
    return env.run_until(
        [&] {
          if (condition()) return true;
          env.advance(10ms);
          return condition();
        },
        30s);
  }
};

TEST_F(SubagentMockTime, ANewSessionThatFailsOnceIsRetriedInASecondProcessAfterThePause) {
  recipe = [this](const tr::AgentStart&, const fs::path& record) {
    std::vector<std::string> args{"--mcp-acp"};
    // The start has already been counted when the recipe is asked, so a size of 1 means the first
    // process. That one fails `session/new`; the second gets the plain options.
    if (starts().size() == 1) args.push_back("--new-session=error");
    return scripted(record, args);
  };
  auto t = turn();
  auto started = start(t);
  // The first process is stopped before the pause begins; the clock has not moved.
  ASSERT_TRUE(env.run_until([&] {
    // Before the first start there is no process to ask about, hence the empty optional. The
    // condition holds once the process has existed and has left the registry.
    auto first = starts().empty() ? std::nullopt : process(0);
    return first && !registered(*first);
  }));
  // With the clock standing still and the ready work done, a second start at this point would mean
  // that the retry skipped its pause.
  env.run_until_idle();
  EXPECT_EQ(starts().size(), 1u);
  ASSERT_TRUE(advance_until([&] { return started.wait_for(0s) == std::future_status::ready; }));
  auto result = *started.get();
  ASSERT_TRUE(result.ok()) << rpc_text(result);

  ASSERT_EQ(starts().size(), 2u);
  EXPECT_GE(start_time(1) - start_time(0), tr::kSubagentRetryDelay);
  EXPECT_EQ(record(0).methods(), (std::vector<std::string>{"initialize", "session/new"}));
  // The failed first attempt sends no status: the first record on the queue is already Running,
  // with the session of the second process.
  auto running = next_status();
  EXPECT_EQ(running.status, ThreadAgentStatus::Running);
  EXPECT_EQ(running.session_id, "new-1");
  auto logged = status_events();
  ASSERT_GE(logged.size(), 1u);
  EXPECT_EQ(logged[0].status, ThreadAgentStatus::Running);
  EXPECT_EQ(logged[0].session_id, "new-1");
  // Without a validator the first answer completes the subagent.
  ASSERT_TRUE(ended(t));
  EXPECT_EQ(next_status().status, ThreadAgentStatus::Completed);
  EXPECT_EQ(record(1).methods(), (std::vector<std::string>{"initialize", "session/new", "session/prompt"}));
  EXPECT_TRUE(registered(*process(1))) << "the subagent keeps running after its assignment";
}

TEST_F(SubagentMockTime, AnUnknownAgentFailsBothAttemptsAndIsRecordedAsAnError) {
  auto t = turn("nope");
  auto started = start(t);
  ASSERT_TRUE(advance_until([&] { return started.wait_for(0s) == std::future_status::ready; }));
  EXPECT_EQ(rpc_text(*started.get()), "-32603 Unknown agent 'nope'");
  // The id is refused before a start is asked for, so neither attempt leaves one, and no Running
  // status comes before the error.
  EXPECT_TRUE(starts().empty());
  auto failed = next_status();
  EXPECT_EQ(failed.status, ThreadAgentStatus::Error);
  EXPECT_EQ(failed.last_error, "Unknown agent 'nope'");
  // Compared as whole records: what was sent on the queue must equal what the log gives back.
  EXPECT_EQ(stored(t.rt->thread_snapshot().id).agents.at(t.sub.id), failed);
}

TEST_F(SubagentTest, StartsInItsWorktreeWithTheSubagentEnvironmentAndSystemPrompt) {
  scripted_args = {"--mcp-acp", "--check-schema"};
  auto t = turn();
  auto result = *start(t).get();
  ASSERT_TRUE(result.ok()) << rpc_text(result);
  ASSERT_TRUE(ended(t));

  // The start is expected to get the resolved path, while `session/new` further down carries the
  // path as the record spells it. weakly_canonical also accepts a path whose last parts do not
  // exist.
  const fs::path worktree = fs::weakly_canonical(t.sub.worktree);
  EXPECT_TRUE(fs::is_directory(worktree)) << "made with its missing parents";
  auto started = starts();
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].agent_id, "claude");
  EXPECT_EQ(started[0].cwd, worktree);
  EXPECT_TRUE(std::holds_alternative<runtime::StartupSession::New>(started[0].startup.choice()));
  const auto thread = t.rt->thread_snapshot();
  // Compared as an ordered list, so a missing, extra or moved entry fails. Next to the environment
  // of a thread's main agent, a subagent's adds its role, id, name and turn id.
  const std::vector<std::pair<std::string, std::string>> env{{"HOLLOWMERE_CHANNEL_KIND", "web"},
                                                             {"HOLLOWMERE_CHAT_ID", "chat-1"},
                                                             {"HOLLOWMERE_AGENT_KIND", "claude"},
                                                             {"HOLLOWMERE_AGENT_ROLE", "subagent"},
                                                             {"HOLLOWMERE_THREAD_ID", thread.id.text()},
                                                             {"HOLLOWMERE_WORKSPACE_ID", "ws_test"},
                                                             {"HOLLOWMERE_SUBAGENT_ID", t.sub.id.text()},
                                                             {"HOLLOWMERE_SUBAGENT_NAME", "helper"},
                                                             {"HOLLOWMERE_MULTI_AGENT_TURN_ID", t.sub.turn_id.text()},
                                                             {"HOLLOWMERE_PROFILE_ID", "direct"}};
  EXPECT_EQ(started[0].env, env);

  Started agent = record(0);
  EXPECT_TRUE(agent.schema_errors().empty()) << agent.schema_errors().front();
  EXPECT_EQ(agent.methods(), (std::vector<std::string>{"initialize", "session/new", "session/prompt"}));
  // Index 1 is `session/new`, as the method list just checked shows; index 0 is `initialize`.
  Json session_new = agent.received()[1]["received"]["params"];
  EXPECT_EQ(session_new["cwd"], t.sub.worktree);
  const std::string system = tr::subagent_system_prompt(t.sub);
  // The system prompt is expected twice, at the top level and again under `hollowmere`. The dumps
  // are compared as text, so an additional key would fail as well.
  Json meta = Json::object();
  meta["systemPrompt"] = system;
  meta["hollowmere"] = Json::object();
  meta["hollowmere"]["role"] = "subagent";
  meta["hollowmere"]["system_prompt"] = system;
  meta["hollowmere"]["turn_id"] = t.sub.turn_id.text();
  meta["hollowmere"]["subagent_id"] = t.sub.id.text();
  meta["hollowmere"]["subagent_name"] = "helper";
  EXPECT_EQ(session_new["_meta"].dump(), meta.dump());
  ASSERT_EQ(session_new["mcpServers"].size(), 1u);
  EXPECT_EQ(session_new["mcpServers"][0]["name"], runtime::kBuiltInMcpServer);
  EXPECT_EQ(prompts(0), std::vector<std::string>{tr::subagent_assignment_prompt(t.sub)});
}

TEST_F(SubagentMockTime, ARejectedReportGetsTheRepairPromptOnceThenTheReasonAsError) {
  auto t = turn();
  auto validator = std::make_shared<StandInValidator>();
  // The blank space around the reason tells its two uses apart: the repair prompt gets it trimmed,
  // while `last_error` keeps it exactly as it came.
  validator->otherwise = std::string("\n  no report envelope\n");
  auto started = start(t, validator);
  ASSERT_TRUE(env.run_until([&] { return started.wait_for(0s) == std::future_status::ready; }));
  auto result = *started.get();
  ASSERT_TRUE(result.ok()) << rpc_text(result);
  // Waits without moving the clock, so the first verdict cannot depend on the pause. Only the next
  // wait lets time pass and with it the repair prompt go out.
  ASSERT_TRUE(env.run_until([&] { return validator->validations().size() == 1; }));
  ASSERT_TRUE(advance_until([&] {
    auto status = t.rt->thread_snapshot().agents.at(t.sub.id).status;
    return status == ThreadAgentStatus::Error;
  }));

  EXPECT_EQ(prompts(0), (std::vector<std::string>{tr::subagent_assignment_prompt(t.sub),
                                                  tr::subagent_report_repair_prompt(t.sub, "no report envelope")}));
  // Two prompts make two resets and two validations. Measuring the second reset from the first
  // verdict places the pause between the rejection and the repair prompt.
  auto resets = validator->resets();
  auto validations = validator->validations();
  ASSERT_EQ(resets.size(), 2u);
  ASSERT_EQ(validations.size(), 2u);
  EXPECT_GE(resets[1] - validations[0], tr::kSubagentRetryDelay) << "the repair prompt waits the pause";
  EXPECT_TRUE(subagent_log.contains("retrying subagent completion report"));

  EXPECT_EQ(next_status().status, ThreadAgentStatus::Running);
  auto failed = next_status();
  EXPECT_EQ(failed.status, ThreadAgentStatus::Error);
  EXPECT_EQ(failed.last_error, "\n  no report envelope\n");
  EXPECT_EQ(failed.report, std::nullopt);
  // The run is over: its slot is empty and no third prompt follows.
  env.advance(5s);
  EXPECT_EQ(prompts(0).size(), 2u);
  EXPECT_FALSE(t.rt->subscribe().get().subagents.at(t.sub.id).active_turn.current());
}

TEST_F(SubagentMockTime, AnAcceptedReportIsRecordedAsTheValidatorSays) {
  auto t = turn();
  auto validator = std::make_shared<StandInValidator>();
  Json report = Json::parse(R"({"protocol":"hm-agent-protocol","kind":"report","summary":"Blocked."})");
  // The result carries a text, the report and the status to record. With Error as the status,
  // `Blocked.` becomes `last_error` and the report is kept beside it, whereas a rejected run ends
  // with no report.
  validator->verdicts.push_back(
      tr::SubagentCompletionResult{std::string("Blocked."), report, ThreadAgentStatus::Error});
  auto started = start(t, validator);
  ASSERT_TRUE(env.run_until([&] { return started.wait_for(0s) == std::future_status::ready; }));
  ASSERT_TRUE(started.get()->ok());
  ASSERT_TRUE(ended(t));
  auto recorded = t.rt->thread_snapshot().agents.at(t.sub.id);
  EXPECT_EQ(recorded.status, ThreadAgentStatus::Error);
  EXPECT_EQ(recorded.last_error, "Blocked.");
  EXPECT_EQ(recorded.report, report);
  // Acceptance is final even when the accepted status is Error: no repair prompt follows.
  EXPECT_EQ(prompts(0).size(), 1u);
}

// A prompt that fails because the subagent's process ended is not tried
// again (nothing could answer it) and its record says so.
TEST_F(SubagentMockTime, APromptErrorOfAnEndedProcessIsRecordedWithoutARetry) {
  scripted_args = {"--mcp-acp", "--prompt=exit"};
  auto t = turn();
  auto validator = std::make_shared<StandInValidator>();
  auto started = start(t, validator);
  ASSERT_TRUE(env.run_until([&] { return started.wait_for(0s) == std::future_status::ready; }));
  ASSERT_TRUE(started.get()->ok());
  ASSERT_TRUE(
      advance_until([&] { return t.rt->thread_snapshot().agents.at(t.sub.id).status == ThreadAgentStatus::Error; }));
  EXPECT_FALSE(subagent_log.contains("retrying subagent prompt after error"));
  // One reset and no validation show that the run got as far as its single prompt and that the
  // failure went past the validator.
  EXPECT_EQ(validator->resets().size(), 1u);
  EXPECT_TRUE(validator->validations().empty()) << "an error is never judged as a report";
  const auto error = t.rt->thread_snapshot().agents.at(t.sub.id).last_error;
  ASSERT_NE(error, std::nullopt);
  // Only the opening words are fixed, so whatever detail follows them may differ.
  EXPECT_TRUE(error->starts_with("Subagent process ended before it reported completion")) << *error;
}

TEST_F(SubagentTest, ACancelThroughTheOwnerEndsTheRunAsCancelled) {
  scripted_args = {"--mcp-acp", "--prompt=wait-cancel"};
  auto t = turn();
  ASSERT_TRUE(start(t).get()->ok());
  // The start can be answered before the agent has read its prompt. Waiting for the prompt here
  // makes sure that the cancel meets a running turn.
  ASSERT_TRUE(eventually([&] { return prompts(0).size() == 1; }));
  auto cancelled = call(t.rt->cancel());
  ASSERT_TRUE(cancelled.ok()) << rpc_text(cancelled);
  ASSERT_TRUE(ended(t));
  EXPECT_EQ(t.rt->thread_snapshot().agents.at(t.sub.id).last_error, "subagent prompt cancelled");
  // The agent answers the cancel itself, so the owner has no need to stop it and it stays live
  // after the run.
  EXPECT_FALSE(owner_log.contains("forcing agent shutdown"));
  EXPECT_TRUE(t.rt->subscribe().get().subagents.at(t.sub.id).agent->is_live());
}

TEST_F(SubagentMockTime, ACancelTheAgentIgnoresEndsTheRunAfterBothGraceTimes) {
  scripted_args = {"--mcp-acp", "--prompt=never"};
  auto t = turn();
  auto started = start(t);
  ASSERT_TRUE(env.run_until([&] { return started.wait_for(0s) == std::future_status::ready; }));
  ASSERT_TRUE(started.get()->ok());
  ASSERT_TRUE(env.run_until([&] { return prompts(0).size() == 1; }));
  // Held in a variable of its own so that its liveness can still be checked after the shutdown,
  // whatever the runtime's state holds by then.
  auto agent = t.rt->subscribe().get().subagents.at(t.sub.id).agent;
  ASSERT_TRUE(call(t.rt->cancel()).ok());
  // The cancel call may return before the message reaches the agent. Time is counted only from the
  // moment the agent has recorded it.
  ASSERT_TRUE(env.run_until([&] { return record(0).methods().back() == "session/cancel"; }));
  const auto cancelled_at = env.now();
  env.advance(tr::kCancelGrace);
  ASSERT_TRUE(env.run_until([&] { return !registered(*process(0)); }));
  // The second grace time begins at a moment the test cannot see, so the clock moves in steps of
  // 100ms until the status changes, not in one jump.
  ASSERT_TRUE(env.run_until([&] {
    env.advance(100ms);
    return t.rt->thread_snapshot().agents.at(t.sub.id).status == ThreadAgentStatus::Error;
  }));
  // With the grace times named in the two log lines below, 30 seconds and then 2, the run cannot
  // end sooner than 32 seconds after the cancel arrived.
  EXPECT_GE(env.now() - cancelled_at, tr::kCancelGrace + tr::kShutdownGrace);
  EXPECT_EQ(t.rt->thread_snapshot().agents.at(t.sub.id).last_error, "subagent prompt cancelled");
  EXPECT_TRUE(owner_log.contains("forcing agent shutdown grace_seconds=30"));
  EXPECT_TRUE(owner_log.contains("ACP prompt remained pending after agent shutdown grace_seconds=2"));
  EXPECT_FALSE(agent->is_live());
  EXPECT_EQ(prompts(0).size(), 1u) << "a cancelled run is not retried";
}

// Closes the thread while the subagent's agent starts, the first time only.
asio::awaitable<void> close_thread_once(std::weak_ptr<tr::ThreadRuntime> weak, std::shared_ptr<bool> once) {
  // `std::exchange` reads the flag and clears it in one step, so a later start finds false and
  // returns at once. The weak pointer keeps the start hook from holding the runtime alive.
  auto rt = weak.lock();
  if (!rt || !std::exchange(*once, false)) co_return;
  auto op = rt->close(std::string("done"));
  auto closed = co_await std::move(op);
  EXPECT_TRUE(closed.ok());
}

TEST_F(SubagentTest, ARegistrationRefusedByAClosedThreadIsRecordedAsAnError) {
  auto t = turn();
  std::weak_ptr<tr::ThreadRuntime> weak = t.rt;
  auto once = std::make_shared<bool>(true);
  // The close lands inside the start: the process still comes up and gets its session, and the
  // refusal comes when the subagent is to be registered.
  before_start = [weak, once] { return close_thread_once(weak, once); };
  auto result = *start(t).get();
  EXPECT_EQ(rpc_text(result), "-32603 workspace thread is closed");

  // Running is recorded before the registration is tried, so the refusal appears as a second
  // record and not in place of the first.
  EXPECT_EQ(next_status().status, ThreadAgentStatus::Running);
  auto failed = next_status();
  EXPECT_EQ(failed.status, ThreadAgentStatus::Error);
  EXPECT_EQ(failed.last_error, "workspace thread is closed");
  auto log = stored(t.rt->thread_snapshot().id);
  EXPECT_EQ(log.agents.at(t.sub.id).status, ThreadAgentStatus::Error);
  // The error does not wipe the session id the agent had already been given.
  EXPECT_EQ(log.agents.at(t.sub.id).session_id, "new-1");
  EXPECT_TRUE(eventually([&] { return !registered(*process(0)); })) << "the started agent is stopped";
  EXPECT_TRUE(t.rt->subscribe().get().subagents.empty());
  // The refusal lasts: a later start on the closed thread gets the same error.
  EXPECT_EQ(rpc_text(*start(t).get()), "-32603 workspace thread is closed");
}

struct WorktreeCase {
  // GoogleTest finds this function by name and prints the case's name in place of the raw bytes of
  // the struct.
  friend void PrintTo(const WorktreeCase& c, std::ostream* out) { *out << c.name; }
  std::string name;
  // From the worktree root and the test's home: the path given and the
  // folder that must not appear.
  std::function<std::pair<fs::path, fs::path>(const fs::path& root, const fs::path& home)> paths;
};

class SubagentWorktree : public SubagentFixture<Threads>, public ::testing::WithParamInterface<WorktreeCase> {};

TEST_P(SubagentWorktree, OutsideTheRootIsRefusedBeforeAnyFolderIsMade) {
  auto rt = runtime(new_thread(HostBinding{"claude", std::nullopt}));
  // `given` goes into the subagent's record. `made` is the folder a late check would have left
  // behind, so its absence shows that the path was judged first.
  auto [given, made] = GetParam().paths(root(), home());
  auto sub = subagent(model::MultiAgentTurnId::random(), "helper", "claude", given.string());
  // This subagent was never recorded in a turn, yet the error is expected to name its worktree.
  auto result = call(rt->spawn_subagent_agent(web, sub, handler, {}));
  ASSERT_FALSE(result.ok());
  // -32602 is JSON-RPC's code for invalid params, as opposed to the -32603 for internal errors
  // that a closed thread gives.
  EXPECT_EQ(rpc(result.error())->code(), -32602);
  EXPECT_NE(rpc(result.error())->rpc_message().find("subagent worktree " + common::quoted(given.string())),
            std::string::npos)
      << rpc(result.error())->rpc_message();
  EXPECT_FALSE(fs::exists(made));
  EXPECT_TRUE(starts().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Paths, SubagentWorktree,
    ::testing::Values(
        WorktreeCase{"Elsewhere",
                     [](const fs::path&, const fs::path& home) {
                       return std::pair{home / "elsewhere" / "helper", home / "elsewhere"};
                     }},
        WorktreeCase{"DotDotOutOfTheRoot",
                     [](const fs::path& root, const fs::path&) {
                       // The first `..` undoes `turn` and the second leaves the root, so the path
                       // ends at `beta/helper` beside it. Comparing only the beginning of the text
                       // with the root would let it through.
                       return std::pair{root / "turn" / ".." / ".." / "beta" / "helper", root.parent_path() / "beta"};
                     }},
        WorktreeCase{"TheRootItself",
                     [](const fs::path& root, const fs::path&) {
                       // The root is both the path given and the folder that must be absent, so
                       // this case relies on nothing having made the root beforehand.
                       return std::pair{root, root};
                     }},
        WorktreeCase{"ALinkInTheRootLeadingOut",
                     [](const fs::path& root, const fs::path& home) {
                       // This case needs real folders, as a link can only be followed on disk. The
                       // path reads as if it lay under the root but leads to `outside/helper`.
                       // `outside` exists from the start, so the check looks for `helper` within
                       // it.
                       fs::create_directories(root);
                       fs::create_directories(home / "outside");
                       fs::create_directory_symlink(home / "outside", root / "link");
                       return std::pair{root / "link" / "helper", home / "outside" / "helper"};
                     }},
        WorktreeCase{"Relative",
                     [](const fs::path& root, const fs::path&) {
                       // What a relative path means depends on the current folder, so it is
                       // refused as it stands, even though it looks like a worktree path.
                       return std::pair{fs::path("data/worktrees/alpha/helper"), root / "helper"};
                     }}),
    [](const auto& info) { return info.param.name; });

TEST_F(SubagentTest, HostAssignmentsGoOnlyToIdleRegisteredSubagents) {
  // The agent asks for permission during its prompt, which lets the handler decide when a turn may
  // end.
  scripted_args = {"--mcp-acp", "--prompt=permission"};
  auto t = turn();
  ASSERT_TRUE(start(t).get()->ok());
  // The first run has to be over, so that its subagent is registered but idle. The one added next
  // is recorded but not started, and so has no process.
  ASSERT_TRUE(ended(t));
  auto idle = add_turn(t.rt, "claude", "idle");
  const ChannelTarget target{web, std::string("m-2")};
  Json assignment = Json::object();
  assignment["protocol"] = "hm-agent-protocol";
  assignment["kind"] = "assignment";
  assignment["turn_id"] = t.sub.turn_id.text();
  assignment["to_agent_id"] = t.sub.id.text();
  assignment["task"] = "Now the tests.";
  assignment["note"] = "shown as it came";
  auto give = [&](const model::ThreadAgentId& id, Json value) {
    return rpc_text(call(t.rt->prompt_subagent_assignment(id, std::move(value), target, status_tx)));
  };

  EXPECT_EQ(give(model::ThreadAgentId::random(), assignment), "-32602 subagent not found");
  Json report = assignment;
  report["kind"] = "report";
  EXPECT_EQ(give(t.sub.id, report), "-32602 assignment `kind` expected `assignment`, got `report`");
  // Both ids are changed to those of the other subagent, so the assignment itself is in order and
  // only the missing process can refuse it.
  Json for_idle = assignment;
  for_idle["turn_id"] = idle.turn_id.text();
  for_idle["to_agent_id"] = idle.id.text();
  EXPECT_EQ(give(idle.id, for_idle), "-32603 subagent process is not available in this host runtime");

  // Set before the assignment is given; otherwise the run could end before the test sees it busy.
  handler->hold_permission();
  EXPECT_EQ(give(t.sub.id, assignment), "ok");
  // Two, because the first run has already asked once through the same handler.
  ASSERT_TRUE(eventually([&] { return handler->permission_requests() == 2; }));
  EXPECT_EQ(t.rt->subscribe().get().subagents.at(t.sub.id).active_turn.current(), target);
  EXPECT_EQ(give(t.sub.id, assignment), "-32603 subagent is already running");
  handler->answer_permission(selected("allow"));
  ASSERT_TRUE(ended(t));
  auto record = t.rt->thread_snapshot().agents.at(t.sub.id);
  EXPECT_EQ(record.status, ThreadAgentStatus::Completed);
  // Index 0 is the prompt of the first run. The second is built from the recorded subagent and the
  // assignment as it was handed over.
  EXPECT_EQ(prompts(0).at(1), tr::subagent_assignment_prompt_from_value(record, assignment));

  ASSERT_TRUE(call(t.rt->close(std::string("finished"))).ok());
  EXPECT_EQ(give(t.sub.id, assignment), "-32603 workspace thread is closed");
}

TEST_F(SubagentTest, AReplayLoadsTheRecordedSessionIntoTheHandlerThenStops) {
  scripted_args = {"--mcp-acp", "--history=2"};
  auto t = turn();
  // The session id is the caller's: `s-9` must reach the start unchanged, as a Load and not as a
  // Resume or New.
  auto replayed = call(t.rt->replay_subagent_session(web, t.sub, "s-9", handler));
  ASSERT_TRUE(replayed.ok()) << rpc_text(replayed);
  auto started = starts();
  ASSERT_EQ(started.size(), 1u);
  const auto* load = std::get_if<runtime::StartupSession::Load>(&started[0].startup.choice());
  ASSERT_TRUE(load);
  EXPECT_EQ(load->session_id, "s-9");
  EXPECT_EQ(handler->texts(), (std::vector<std::string>{"history 1", "history 2"}));
  EXPECT_TRUE(eventually([&] { return !registered(*process(0)); }));
}

// A restart finds the subagents that were running when the program stopped.
TEST_F(SubagentTest, RecoveryMarksRunningSubagentsOfOpenThreadsOnly) {
  for (bool closed : {false, true}) {
    SCOPED_TRACE(closed ? "closed" : "open");
    auto thread = new_thread(HostBinding{"claude", std::nullopt});
    auto turn_id = model::MultiAgentTurnId::random();
    auto running = subagent(turn_id, "runner", "claude");
    auto ready = subagent(turn_id, "waiter", "claude");
    // Appended straight to the store with no runtime involved, which leaves the log as a program
    // that stopped in the middle of a run would.
    call(store.append(ThreadEvent::multi_agent_turn_initialized(
        thread.id, model::MultiAgentTurn::make(turn_id, model::MultiAgentTurnMode::Parallel, {running.id, ready.id}),
        {running, ready})));
    call(store.append(ThreadEvent::thread_agent_status_changed_with_session(
        thread.id, running.id, ThreadAgentStatus::Running, std::string("s-1"), std::nullopt, std::nullopt)));
    if (closed) call(store.append(ThreadEvent::closed(thread.id, std::string("finished"))));
    // Counted after the set-up, so a higher number later can only come from the recovery.
    const std::size_t before = events().size();

    auto rt = runtime(stored(thread.id));
    auto recovered = call(rt->recover_interrupted_subagents());
    ASSERT_TRUE(recovered.ok()) << rpc_text(recovered);
    auto log = stored(thread.id);
    if (closed) {
      // For a closed thread nothing is appended, and the record goes on saying Running.
      EXPECT_TRUE(recovered->empty());
      EXPECT_EQ(events().size(), before);
      EXPECT_EQ(log.agents.at(running.id).status, ThreadAgentStatus::Running);
      continue;
    }
    ASSERT_EQ(recovered->size(), 1u);
    EXPECT_EQ(log.agents.at(running.id), (*recovered)[0]);
    EXPECT_EQ((*recovered)[0].status, ThreadAgentStatus::Error);
    EXPECT_EQ((*recovered)[0].last_error, "Subagent process was interrupted before it reported completion.");
    // Only a Running subagent counts as interrupted; one that was still Ready keeps its status.
    EXPECT_EQ(log.agents.at(ready.id).status, ThreadAgentStatus::Ready);
  }
}

}  // namespace

}  // namespace hm_thread_test
