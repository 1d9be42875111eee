/*
 * Exercises a thread runtime over scripted agent processes: prompts, cancels, closing, restarts,
 * eviction, profile switches and subagent statuses. A test records a thread in the store, builds a
 * runtime over it and calls that runtime, whose owner takes prompts one at a time; so some tests
 * hold one call open while they make another. Results are checked from several sides: the answer,
 * the runtime's snapshot, the log read back and the messages the agent process recorded. The test
 * of the grace times moves a mock clock, while the others wait in real time.
 */
#include "common/workspace/threads/runtime.hpp"
#include "common/config/store.hpp"
#include "common/workspace/threads/runtime/starter.hpp"

#include "runtime_fixture.hpp"
#include "support/error_text.hpp"

#include <gtest/gtest.h>

namespace hm_thread_test {
namespace {

using model::HostBinding;
using model::ThreadEvent;

class ThreadRuntimeTest : public RuntimeFixture<Threads> {
 protected:
  // A one-subagent multi-agent turn of the thread, in the log.
  model::ThreadAgent add_subagent(const model::WorkspaceThreadId& thread) {
    // The event goes straight into the store, so a runtime that is already built does not learn of
    // it. Callers add the subagent first and then build the runtime from `stored(thread.id)`.
    auto turn_id = model::MultiAgentTurnId::random();
    auto sub = model::ThreadAgent::ready(model::ThreadAgentId::random(), turn_id, "helper", "codex", std::nullopt,
                                         "branch", "/tmp/worktree", std::nullopt);
    call(store.append(ThreadEvent::multi_agent_turn_initialized(
        thread, model::MultiAgentTurn::make(turn_id, model::MultiAgentTurnMode::Parallel, {sub.id}), {sub})));
    return sub;
  }

  // Blocks until the turn has ended. A test that must act while a turn is running uses `begin`
  // with the runtime's own prompt call.
  tr::PromptResult prompt(const std::shared_ptr<tr::ThreadRuntime>& rt, const std::string& text,
                          std::shared_ptr<RecordingHandler> handler = std::make_shared<RecordingHandler>()) {
    return call(rt->prompt(text_blocks(text), ChannelTarget{web, std::nullopt}, handler));
  }
};

class ThreadRuntimeMockTime : public RuntimeFixture<hm_test::MockTime> {};

TEST_F(ThreadRuntimeTest, FirstPromptStartsOneAgentInTheWorkspaceAndRecordsPromptAndSession) {
  // The odd spelling separates two uses of the binding: the start and its environment get
  // `claude`, while the log files the session under the binding as written here.
  auto thread = new_thread(HostBinding{" Claude-Code ", std::nullopt});
  auto rt = runtime(thread);
  // The first prompt is stored trimmed and then cut, which leaves exactly 240 letters. Cutting
  // before trimming would spend three places on the leading spaces and leave 237.
  const std::string long_text(300, 'x');
  auto first = prompt(rt, "   " + long_text + "  ");
  ASSERT_TRUE(first.ok()) << rpc_text(first);
  EXPECT_EQ((*first)["stopReason"], "end_turn");
  auto second = prompt(rt, "second prompt");
  ASSERT_TRUE(second.ok()) << rpc_text(second);

  EXPECT_TRUE(fs::is_directory(workspace));
  auto started = starts();
  ASSERT_EQ(started.size(), 1u) << "one agent process per thread";
  EXPECT_EQ(started[0].agent_id, "claude");
  EXPECT_EQ(started[0].cwd, workspace);
  const std::vector<std::pair<std::string, std::string>> env{
      {"HOLLOWMERE_CHANNEL_KIND", "web"},     {"HOLLOWMERE_CHAT_ID", "chat-1"},
      {"HOLLOWMERE_AGENT_KIND", "claude"},    {"HOLLOWMERE_THREAD_ID", thread.id.text()},
      {"HOLLOWMERE_WORKSPACE_ID", "ws_test"}, {"HOLLOWMERE_PROFILE_ID", "direct"}};
  EXPECT_EQ(started[0].env, env);
  EXPECT_TRUE(std::holds_alternative<runtime::StartupSession::New>(started[0].startup.choice()));

  Started agent = record(0);
  // The second prompt adds only another `session/prompt`: the process and its session are used
  // again.
  EXPECT_EQ(agent.methods(),
            (std::vector<std::string>{"initialize", "session/new", "session/prompt", "session/prompt"}));
  Json session_new = agent.received()[1]["received"]["params"];
  EXPECT_EQ(session_new["cwd"], workspace.string());
  ASSERT_EQ(session_new["mcpServers"].size(), 1u);
  EXPECT_EQ(session_new["mcpServers"][0]["name"], runtime::kBuiltInMcpServer);

  auto log = stored(thread.id);
  EXPECT_EQ(log.first_user_prompt, std::string(240, 'x'));
  ASSERT_EQ(log.agent_sessions.size(), 1u);
  // New sessions are recorded under the binding as the thread holds it.
  EXPECT_EQ(log.agent_sessions.begin()->first, thread.host_binding);
  EXPECT_EQ(log.agent_sessions.begin()->second.at(0).session_id, "new-1");
  EXPECT_EQ(rt->thread_snapshot().first_user_prompt, log.first_user_prompt);
  EXPECT_EQ(rt->state().session_id, "new-1");
}

TEST_F(ThreadRuntimeTest, TheSupervisedStarterRunsTheAgentThroughTheStartUp) {
  fs::create_directories(data());
  common::config::reload();
  // The built-in agent's override names a wrapper that runs the scripted agent.
  const fs::path wrapper = home() / "agent.mjs";
  // The wrapper adds `--record=` to the arguments and then imports the scripted agent. The import
  // is dynamic because a static one would run the agent before the argument is there. Dumping the
  // strings as JSON gives quoted and escaped JavaScript literals.
  hm_test::write_file(
      wrapper,
      "process.argv.push(" + common::Json("--record=" + (home() / "agent.jsonl").string()).dump() +
          ");\nawait import(" +
          common::Json("file://" + hm_test::source_path("tests/peers/scripted_acp_agent.mjs").string()).dump() +
          ");\n");
  // Has to be in place before the prompt below, since the first prompt is what starts the agent.
  hm_test::ScopedEnv agent_path("HOLLOWMERE_HM_AGENT_PATH", wrapper.c_str());
  // Built by hand and not with `runtime()`, so that the supervised starter takes the place of the
  // fixture's own.
  auto rt = tr::ThreadRuntime::with_change_tx(tasks, new_thread(HostBinding{"hm-agent", std::nullopt}), workspace,
                                              store, changes, tr::supervised_agent_starter(supervisor));
  auto answer = prompt(rt, "hello");
  ASSERT_TRUE(answer.ok()) << rpc_text(answer);
  EXPECT_EQ((*answer)["stopReason"], "end_turn");
  EXPECT_TRUE(fs::is_directory(workspace));
  // Drops the runtime while the override and the wrapper it names are still in place.
  rt.reset();
  common::config::reload();
}

TEST_F(ThreadRuntimeTest, TwoPromptsAtOnceAreSentOneAfterTheOther) {
  scripted_args = {"--prompt=permission"};
  auto rt = runtime(new_thread(HostBinding{"claude", std::nullopt}));
  auto handler = std::make_shared<RecordingHandler>();
  // Without an answer to its permission request the agent cannot finish the turn, so the first
  // prompt stays open for as long as the test needs.
  handler->hold_permission();
  auto first = begin(rt->prompt(text_blocks("one"), ChannelTarget{web, std::nullopt}, handler));
  ASSERT_TRUE(eventually([&] { return handler->permission_requests() == 1; }));
  auto second = begin(rt->prompt(text_blocks("two"), ChannelTarget{web, std::nullopt}, handler));
  // The second waits in the owner while the first turn runs.
  ASSERT_TRUE(eventually([&] { return rt->thread_activity().running; }));
  // The wait only shows that the second prompt has not been answered. The count of one
  // `session/prompt` below shows that it has not even been sent.
  EXPECT_EQ(second.wait_for(200ms), std::future_status::timeout);
  Started agent = record(0);
  auto sent = agent.methods();
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "session/prompt"), 1);

  handler->answer_permission(selected("allow"));
  auto one = *first.get();
  ASSERT_TRUE(one.ok()) << rpc_text(one);
  auto two = *second.get();
  ASSERT_TRUE(two.ok()) << rpc_text(two);
  auto methods = agent.methods();
  EXPECT_EQ(std::count(methods.begin(), methods.end(), "session/prompt"), 2);
  std::vector<std::string> prompts;
  for (auto& line : agent.received())
    if (line["received"].value("method", "") == "session/prompt")
      prompts.push_back(line["received"]["params"]["prompt"][0]["text"]);
  // Both prompts arrive whole and in the order in which they were made.
  EXPECT_EQ(prompts, (std::vector<std::string>{"one", "two"}));
}

TEST_F(ThreadRuntimeMockTime, CancelIgnoredByTheAgentEndsCancelledAfterBothGraceTimes) {
  scripted_args = {"--prompt=never"};
  auto rt = runtime(new_thread(HostBinding{"claude", std::nullopt}));
  auto handler = std::make_shared<RecordingHandler>();
  auto reply = begin(rt->prompt(text_blocks("hang"), ChannelTarget{web, std::nullopt}, handler));
  // Three methods stand for `initialize`, `session/new` and `session/prompt`, so the prompt is
  // with the agent before the cancel is sent.
  ASSERT_TRUE(env.run_until([&] { return starts().size() == 1 && record(0).methods().size() == 3; }));
  auto agent = rt->subscribe().get().agent;
  ASSERT_TRUE(agent && agent->process_id());
  // Copied now, because the registry is asked about this process after the agent has gone.
  const sv::ProcessId process = *agent->process_id();

  auto cancelled = call(rt->cancel());
  ASSERT_TRUE(cancelled.ok()) << rpc_text(cancelled);
  ASSERT_TRUE(env.run_until([&] { return record(0).methods().back() == "session/cancel"; }));
  // The grace time is tested from both sides: after 29 seconds the process is still registered and
  // the reply pending, and one more second completes the 30.
  env.advance(29s);
  EXPECT_EQ(reply.wait_for(0s), std::future_status::timeout);
  EXPECT_TRUE(registered(process));
  env.advance(1s);
  ASSERT_TRUE(env.run_until([&] { return !registered(process); }));
  EXPECT_TRUE(owner_log.contains("ACP prompt did not finish after cancel; forcing agent shutdown grace_seconds=30"));
  // The end of the process does not answer the prompt by itself; the reply still waits for the
  // second grace time.
  EXPECT_EQ(reply.wait_for(0s), std::future_status::timeout);
  // The shutdown's own end is not visible here: move time in small steps.
  const auto shut_down = env.now();
  ASSERT_TRUE(env.run_until([&] {
    env.advance(100ms);
    return reply.wait_for(0s) == std::future_status::ready;
  }));
  EXPECT_GE(env.now() - shut_down, 2s);
  auto result = *reply.get();
  ASSERT_TRUE(result.ok()) << rpc_text(result);
  // A forced stop comes back as a successful result with the stop reason `cancelled`, not as an
  // error.
  EXPECT_EQ((*result)["stopReason"], "cancelled");
  EXPECT_TRUE(owner_log.contains("ACP prompt remained pending after agent shutdown grace_seconds=2"));
  EXPECT_FALSE(agent->is_live());
  EXPECT_FALSE(rt->thread_activity().running);
}

TEST_F(ThreadRuntimeTest, CancelHonouredByTheAgentIsItsOwnAnswer) {
  scripted_args = {"--prompt=wait-cancel"};
  auto rt = runtime(new_thread(HostBinding{"claude", std::nullopt}));
  auto nothing = call(rt->cancel());
  // No agent has been started, so there is nothing to cancel. Only the code is compared: `-32601`,
  // JSON-RPC's method not found, is six characters long.
  EXPECT_EQ(rpc_text(nothing).substr(0, 6), "-32601");
  auto handler = std::make_shared<RecordingHandler>();
  auto reply = begin(rt->prompt(text_blocks("wait"), ChannelTarget{web, std::nullopt}, handler));
  ASSERT_TRUE(eventually([&] { return starts().size() == 1 && record(0).methods().size() == 3; }));
  auto cancelled = call(rt->cancel());
  ASSERT_TRUE(cancelled.ok()) << rpc_text(cancelled);
  auto result = *reply.get();
  ASSERT_TRUE(result.ok()) << rpc_text(result);
  EXPECT_EQ((*result)["stopReason"], "cancelled");
  // The agent ended the turn itself, so it is not shut down and can take another prompt.
  EXPECT_FALSE(owner_log.contains("forcing agent shutdown"));
  EXPECT_TRUE(rt->thread_activity().live);
}

// A new runtime over the log of a thread that already has a session.
struct RestartCase {
  friend void PrintTo(const RestartCase& c, std::ostream* out) { *out << c.name; }
  std::string name;
  std::string agent;
  // True starts from the `web` channel, false from `telegram`.
  bool web_route;
  // Extra options for the scripted agent in both of its starts; the cases without `--resume`
  // expect another way into the session.
  std::vector<std::string> args;
  std::string startup;               // the choice handed to the start
  std::vector<std::string> methods;  // what the new agent process got
  // Not the same as `session/load` having been sent: ChatRouteLoadsWhereResumeIsMissing sends it
  // in place of a resume and still expects false.
  bool loaded;
};

class ThreadRuntimeRestart : public ThreadRuntimeTest, public ::testing::WithParamInterface<RestartCase> {};

TEST_P(ThreadRuntimeRestart, StartsFromTheRecordedSession) {
  const RestartCase& c = GetParam();
  scripted_args = c.args;
  auto thread = new_thread(HostBinding{c.agent, std::nullopt});
  {
    // The scope ends the first runtime once its host is shut down, so what follows can rest only
    // on the log.
    auto first = runtime(thread);
    ASSERT_TRUE(prompt(first, "hello").ok());
    call(first->shutdown_host());
  }
  // The session id is known from the stored log before the new runtime has started a process.
  auto again = runtime(stored(thread.id));
  EXPECT_EQ(again->state().session_id, "new-1");
  auto started =
      call(again->start(c.web_route ? web : telegram, std::make_shared<RecordingHandler>(), std::nullopt, false));
  ASSERT_TRUE(started.ok()) << rpc_text(started);
  ASSERT_TRUE(*started);
  EXPECT_TRUE((*started)->spawned);
  EXPECT_EQ((*started)->loaded, c.loaded);
  auto all = starts();
  ASSERT_EQ(all.size(), 2u);
  // Turns the startup choice into a short text that a case can state as a plain string, for
  // example `load new-1`. The last branch takes the one alternative not named before it, the
  // resume without a fallback to load.
  std::string startup = std::visit(
      [](const auto& s) -> std::string {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, runtime::StartupSession::New>) return "new";
        else if constexpr (std::is_same_v<S, runtime::StartupSession::Load>) return "load " + s.session_id;
        else if constexpr (std::is_same_v<S, runtime::StartupSession::Resume>) return "resume " + s.session_id;
        else return "resume-only " + s.session_id;
      },
      all[1].startup.choice());
  EXPECT_EQ(startup, c.startup);
  // Record 1 belongs to the second process; record 0 holds what the first runtime's agent got.
  EXPECT_EQ(record(1).methods(), c.methods);
}

// The choice handed over and the messages sent may differ. Both chat cases hand over `resume
// new-1`, but without `--resume` the agent gets `session/load`. For `gemini` a missing resume
// leads to `session/new` and not to a load, even from the web route.
INSTANTIATE_TEST_SUITE_P(
    Rules, ThreadRuntimeRestart,
    ::testing::Values(
        RestartCase{
            "ChatRouteResumes", "claude", false, {"--resume"}, "resume new-1", {"initialize", "session/resume"}, false},
        RestartCase{"ChatRouteLoadsWhereResumeIsMissing",
                    "claude",
                    false,
                    {},
                    "resume new-1",
                    {"initialize", "session/load"},
                    false},
        RestartCase{"WebRouteLoadsAndReplays",
                    "claude",
                    true,
                    {"--resume"},
                    "load new-1",
                    {"initialize", "session/load"},
                    true},
        RestartCase{"GeminiOnlyResumes",
                    "gemini",
                    true,
                    {"--resume"},
                    "resume-only new-1",
                    {"initialize", "session/resume"},
                    false},
        RestartCase{"GeminiWithoutResumeStartsAFreshSession",
                    "gemini",
                    true,
                    {},
                    "resume-only new-1",
                    {"initialize", "session/new"},
                    false}),
    [](const auto& info) { return info.param.name; });

TEST_F(ThreadRuntimeTest, CloseStopsTheAgentAndRefusesLaterPrompts) {
  auto thread = new_thread(HostBinding{"claude", std::nullopt});
  auto rt = runtime(thread);
  ASSERT_TRUE(prompt(rt, "hello").ok());
  // Fetched before the close, so that the agent's liveness and its process can be checked
  // afterwards.
  auto agent = rt->subscribe().get().agent;
  ASSERT_TRUE(agent);
  const sv::ProcessId process = *agent->process_id();
  auto closed = call(rt->close(std::string("finished")));
  ASSERT_TRUE(closed.ok()) << rpc_text(closed);
  EXPECT_FALSE(agent->is_live());
  EXPECT_TRUE(eventually([&] { return !registered(process); }));
  // The Closed event must be the last one in the log. `last` points into this copy, so the copy
  // has to be kept as long as `last` is used.
  auto log = events();
  auto* last = std::get_if<ThreadEvent::Closed>(&log.back().body);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->reason, "finished");
  EXPECT_TRUE(rt->thread_snapshot().closed);

  auto later = prompt(rt, "again");
  EXPECT_EQ(rpc_text(later), "-32603 workspace thread is closed");
  auto start = call(rt->start(web, std::make_shared<RecordingHandler>(), std::nullopt, false));
  EXPECT_EQ(rpc_text(start), "-32603 workspace thread is closed");
  EXPECT_EQ(events().size(), log.size()) << "nothing of a refused prompt is recorded";
  EXPECT_EQ(starts().size(), 1u);
}

// Records the status of a subagent from inside its own session updates, as
// the host's envelope handling does.
class StatusFromUpdates : public RecordingHandler {
 public:
  // Does the base class's recording first, then waits for a status change on the same runtime
  // before it returns. If recording an event had to queue behind a running start, and the start
  // waited for this update, neither could go on.
  asio::awaitable<void> session_notification(Json notification) override {
    auto keep = RecordingHandler::session_notification(std::move(notification));
    co_await std::move(keep);
    if (auto rt = runtime.lock()) {
      auto op = rt->set_thread_agent_status(agent, model::ThreadAgentStatus::Running, std::nullopt, std::nullopt);
      auto changed = co_await std::move(op);
      if (changed.ok()) ++recorded;
    }
  }
  // Weak, so that a handler held by the runtime does not in turn keep the runtime alive.
  std::weak_ptr<tr::ThreadRuntime> runtime;
  model::ThreadAgentId agent;
  // Atomic because the handler may run on another thread than the test that reads the count.
  std::atomic<int> recorded{0};
};

TEST_F(ThreadRuntimeTest, UpdatesThatRecordEventsDuringAStartDoNotWaitForTheStart) {
  // Three lines of history mean three replayed updates, and so three recorded statuses at the end.
  scripted_args = {"--resume", "--history=3"};
  auto thread = new_thread(HostBinding{"claude", std::nullopt});
  auto sub = add_subagent(thread.id);
  const auto turn_id = sub.turn_id;
  // Gives the thread a session to load. It has to be in the log before the runtime is built from
  // it.
  call(store.append(ThreadEvent::agent_session_observed(thread.id, "claude", std::nullopt, "old-session")));
  auto rt = runtime(stored(thread.id));
  auto handler = std::make_shared<StatusFromUpdates>();
  handler->runtime = rt;
  handler->agent = sub.id;
  // From the browser chat the stored session is loaded and its transcript
  // replayed into the handler while the owner is inside the start.
  auto starting = begin(rt->start(web, handler, std::nullopt, false));
  // Waiting with a limit lets a deadlock be reported here, where a plain `get` would block for
  // good.
  ASSERT_EQ(starting.wait_for(30s), std::future_status::ready) << "the owner and the handler wait on each other";
  auto started = *starting.get();
  ASSERT_TRUE(started.ok()) << rpc_text(started);
  ASSERT_TRUE(*started);
  EXPECT_TRUE((*started)->loaded);
  EXPECT_EQ(handler->recorded, 3);
  EXPECT_EQ(rt->thread_snapshot().agents.at(sub.id).status, model::ThreadAgentStatus::Running);
}

TEST_F(ThreadRuntimeTest, SubagentStatusesReachLogAndRecordInOneOrder) {
  auto thread = new_thread(HostBinding{"claude", std::nullopt});
  auto sub = add_subagent(thread.id);
  const auto turn_id = sub.turn_id;
  auto rt = runtime(stored(thread.id));

  // Refused before anything is appended: the line would make the log unloadable.
  const std::size_t before = events().size();
  // An id that no turn has recorded; the call must fail without adding a line to the log.
  auto unknown = model::ThreadAgentId::random();
  auto refused =
      call(rt->set_thread_agent_status(unknown, model::ThreadAgentStatus::Running, std::nullopt, std::nullopt));
  EXPECT_EQ(rpc_text(refused), "-32603 thread agent " + unknown.text() + " does not exist");
  EXPECT_EQ(events().size(), before);

  // The 64 changes are begun before one is waited for, so they compete with each other. Even
  // numbers write Error and odd ones Completed, each with its own text, such as `attempt 7`, so
  // two different last writers cannot look alike.
  std::vector<std::future<std::optional<common::Result<std::optional<model::ThreadAgent>>>>> writers;
  for (int i = 0; i < 64; ++i)
    writers.push_back(begin(rt->set_thread_agent_status(
        sub.id, i % 2 ? model::ThreadAgentStatus::Completed : model::ThreadAgentStatus::Error,
        "attempt " + std::to_string(i), std::nullopt)));
  for (auto& w : writers) ASSERT_TRUE(w.get()->ok());
  auto log = stored(thread.id);
  // Which attempt wins is left open. What counts is that the record in memory and the one rebuilt
  // from the log name the same winner.
  EXPECT_EQ(rt->thread_snapshot().agents.at(sub.id), log.agents.at(sub.id));
  EXPECT_EQ(rt->thread_snapshot().multi_agent_turns.at(turn_id), log.multi_agent_turns.at(turn_id));

  // A running subagent found by a new runtime was interrupted.
  call(store.append(ThreadEvent::thread_agent_status_changed_with_session(
      thread.id, sub.id, model::ThreadAgentStatus::Running, std::string("s-1"), std::nullopt, std::nullopt)));
  // The Running event was put into the store past `rt`, so a runtime built from the log afterwards
  // is needed to find it.
  auto fresh = runtime(stored(thread.id));
  auto recovered = call(fresh->recover_interrupted_subagents());
  ASSERT_TRUE(recovered.ok()) << rpc_text(recovered);
  ASSERT_EQ(recovered->size(), 1u);
  EXPECT_EQ((*recovered)[0].status, model::ThreadAgentStatus::Error);
  EXPECT_EQ((*recovered)[0].session_id, "s-1");
  EXPECT_EQ((*recovered)[0].last_error, "Subagent process was interrupted before it reported completion.");
  EXPECT_EQ(stored(thread.id).agents.at(sub.id), (*recovered)[0]);
  // The first recovery turned Running into Error, so a second one finds nothing to do.
  auto again = call(fresh->recover_interrupted_subagents());
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->empty());
}

TEST_F(ThreadRuntimeTest, AHandleWhoseOwnerEndedAnswersStopped) {
  auto rt = runtime(new_thread(HostBinding{"claude", std::nullopt}));
  // Ends the owner while the handle `rt` stays valid, which is the state the calls below are made
  // in.
  call(tasks.stop(2s));
  EXPECT_EQ(rpc_text(call(rt->close(std::nullopt))), "-32603 thread runtime stopped");
  EXPECT_EQ(rpc_text(prompt(rt, "hello")), "-32603 thread runtime stopped");
  // The snapshot can still be read without an owner, here for the thread's id; applying the event
  // cannot be done without one.
  EXPECT_EQ(rpc_text(call(rt->apply_thread_event(ThreadEvent::closed(rt->thread_snapshot().id, "x")))),
            "-32603 thread runtime stopped");
  // These two have no error to hand back: the shutdown simply has to return, and the eviction
  // answers false.
  call(rt->shutdown_host());
  EXPECT_FALSE(call(rt->evict_if_idle(0)));
  EXPECT_TRUE(starts().empty());
}

TEST_F(ThreadRuntimeTest, EvictIfIdleStopsOnlyALiveIdleHostAtTheObservedCount) {
  auto rt = runtime(new_thread(HostBinding{"claude", std::nullopt}));
  EXPECT_FALSE(call(rt->evict_if_idle(rt->thread_activity().activity_count))) << "no host yet";
  ASSERT_TRUE(prompt(rt, "hello").ok());
  const auto observed = rt->thread_activity().activity_count;
  // Raises the count past the observed one, as any use between the look and the eviction would.
  // Evicting on the old count could stop a host that has just been needed.
  rt->mark_activity();
  EXPECT_FALSE(call(rt->evict_if_idle(observed))) << "stale count";
  // The new count may take a moment to show, so the test waits for it before using it as the fresh
  // value.
  ASSERT_TRUE(eventually([&] { return rt->thread_activity().activity_count > observed; }));
  EXPECT_TRUE(call(rt->evict_if_idle(rt->thread_activity().activity_count)));
  EXPECT_FALSE(rt->thread_activity().live);
}

TEST_F(ThreadRuntimeTest, ProfileSwitchRules) {
  auto thread = new_thread(HostBinding{"claude", std::nullopt});
  auto rt = runtime(thread);
  ASSERT_TRUE(prompt(rt, "hello").ok());
  const std::size_t before = events().size();
  EXPECT_TRUE(call(rt->switch_profile_preserving_session(HostBinding{"claude", std::nullopt})).ok());
  EXPECT_EQ(events().size(), before) << "the current binding changes nothing";
  // Another agent could not carry on the recorded session, so the call that keeps the session
  // refuses the change.
  EXPECT_EQ(rpc_text(call(rt->switch_profile_preserving_session(HostBinding{"codex", std::nullopt}))),
            "-32602 profile switch cannot change agent");
  // Same agent, other profile: the session `new-1` is filed under the new binding as well and
  // stays current, but the running host is stopped.
  ASSERT_TRUE(call(rt->switch_profile_preserving_session(HostBinding{"claude", std::string("work")})).ok());
  auto log = stored(thread.id);
  EXPECT_EQ(log.host_binding, (HostBinding{"claude", std::string("work")}));
  EXPECT_TRUE(log.has_agent_session(HostBinding{"claude", std::string("work")}, "new-1"));
  EXPECT_EQ(rt->state().session_id, "new-1");
  EXPECT_FALSE(rt->thread_activity().live);
  // This call accepts a change of agent, at the price of the session: the state has no session id
  // afterwards.
  ASSERT_TRUE(call(rt->switch_host_replacing_session(HostBinding{"codex", std::nullopt})).ok());
  EXPECT_EQ(rt->state().session_id, std::nullopt);
}

}  // namespace

}  // namespace hm_thread_test
