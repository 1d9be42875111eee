/*
 * Tests the bridge against a scripted child process whose command-line switches choose how it
 * answers, fails, stalls or exits. A test starts a run, waits for the hand-over of a ready agent
 * or an error, then sends requests through the agent handle. Results are read from several sides:
 * the answers, the recording handler, the child's own record of what it received, and the bridge,
 * runtime and supervisor logs. The child works on its own, so effects without an answer to wait
 * for are polled with `eventually`.
 */
#include "common/agent/bridge.hpp"

#include "agent_fixture.hpp"
#include "support/mock_time.hpp"

#include <gtest/gtest.h>

namespace hm_agent_test {
namespace {

using runtime::StartupSession;

class ScriptedAgent : public AgentFixture<Threads> {};
// Time-outs are reached here by advancing the clock by hand, so a limit of a minute costs no
// waiting. The child process still runs in real time, which is why these tests use `eventually` as
// well.
class ScriptedAgentMockTime : public AgentFixture<hm_test::MockTime> {};

// Stands in for the agent tool server's MCP dispatcher, which lives in
// another part of the system: answers "tools/list" and "tools/call", or fails.
class MockMcpServer : public runtime::AcpMcpServer {
 public:
  explicit MockMcpServer(bool fail) : fail_(fail) {}
  // The call is recorded before it can fail, so calls() also shows the ones that ended in an
  // error. The lock has its own block and is released before the throw or the co_return.
  asio::awaitable<Json> call(std::string method, std::optional<Json> params) override {
    {
      std::lock_guard lock(mutex_);
      calls_.push_back({method, params.value_or(Json("<none>"))});
    }
    // The data member is there to be dropped: the agent is expected to see the code -32000 and the
    // message alone.
    if (fail_) throw runtime::RpcError(-32000, "tool failed", Json("with data that is not passed on"));
    if (method == "tools/list") co_return Json::parse(R"({"tools":[{"name":"echo","inputSchema":{"type":"object"}}]})");
    co_return Json::parse(R"({"content":[{"type":"text","text":"called"}]})");
  }
  // Returns a copy made under the lock, so the caller can compare it without holding the mutex.
  std::vector<std::pair<std::string, Json>> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  bool fail_;
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, Json>> calls_;
};

// Compared with the dumped text of the first line received, so the order of the members and the
// client version count too. A change to either in the bridge has to be repeated here.
const char* const kInitialize =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":1,"clientCapabilities":{"fs":{"readTextFile":false,"writeTextFile":false},"terminal":false},"clientInfo":{"name":"hollowmere","title":"Hollowmere","version":"0.7.25"}}})";

// What we send (our requests, notifications and answers) is what the SDK's
// schema describes, beginning with the initialize request the agent expects.
TEST_F(ScriptedAgent, FirstInitializeIsExactlyOursAndEverythingWeSendFitsTheSdkSchema) {
  Started run = start({"--check-schema", "--mcp-acp", "--prompt=chunk:hi,permission"});
  auto agent = this->agent(run);
  ASSERT_TRUE(agent);
  EXPECT_TRUE(agent->is_live());
  EXPECT_EQ(agent->initialize_response()["agentInfo"]["name"], "scripted-agent");

  Json request = new_session_request();
  const Json callers_server =
      Json::parse(R"({"type":"http","name":"docs","url":"http://127.0.0.1:9/mcp","headers":[]})");
  request["mcpServers"].push_back(callers_server);
  Json session = call(agent->new_session(request));
  EXPECT_EQ(session["sessionId"], "new-1");
  Json turn = call(agent->prompt(text_prompt("new-1", "hello")));
  EXPECT_EQ(turn["stopReason"], "end_turn");
  Json mode = Json::parse(R"({"sessionId":"new-1","modeId":"default"})");
  call(agent->set_session_mode(mode));
  // A cancel gets no answer, so its return does not show that the agent has read it. Waiting for
  // the fifth method makes the record complete before it is compared.
  call(agent->cancel(Json::parse(R"({"sessionId":"new-1"})")));
  ASSERT_TRUE(eventually([&] { return run.methods().size() == 5; })) << run.lines().size();

  const auto received = run.received();
  ASSERT_FALSE(received.empty());
  EXPECT_EQ(received[0]["received"].dump(), kInitialize);
  EXPECT_EQ(run.methods(), (std::vector<std::string>{"initialize", "session/new", "session/prompt", "session/set_mode",
                                                     "session/cancel"}));
  EXPECT_EQ(run.schema_errors(), std::vector<std::string>{});
  // The caller's own servers first, the built-in one last.
  EXPECT_EQ(
      received[1]["received"]["params"]["mcpServers"],
      Json::array({callers_server, Json::parse(R"({"type":"acp","name":"hollowmere","serverId":"hollowmere"})")}));
  // Just the first text is compared, because the permission step adds a text of its own after it.
  EXPECT_EQ(run.handler->texts()[0], "hi");
}

// Which start-up requests go out, and what reaches the handler of what the
// agent replays while it loads or resumes (two history updates).
TEST_F(ScriptedAgent, StartupSessionIsOpenedAsChosenAndHidesTheReplayWhereAsked) {
  // An agent's error as the bridge logs it: the message, a colon, then the error's data as JSON.
  const std::string not_found = R"(Resource not found: {"uri":"s1"})";
  struct Case {
    const char* name;
    StartupSession startup;
    std::vector<std::string> args;
    std::vector<std::string> sent;
    bool session;  // "s1" established, with the answer's modes and options
    std::string log;
    std::vector<std::string> before_prompt;  // texts the handler got by the hand-over
    bool check_schema = false;               // once for each start-up request
  };
  const std::vector<std::string> history = {"history 1", "history 2"};
  // A plain load shows the replay to the handler, even when the load then fails. `resume` falls
  // back to a load whose replay is hidden, whether the agent lacks session/resume or answers it
  // with an error; `resume_only` has no such fallback. When no attempt succeeds, the agent is
  // still handed over, but without a session.
  const Case cases[] = {
      {"new", {}, {}, {"initialize"}, false, "", {}},
      {"load", StartupSession::load("s1"), {}, {"initialize", "session/load"}, true, "", history, true},
      {"failed load",
       StartupSession::load("s1"),
       {"--load=error"},
       {"initialize", "session/load"},
       false,
       "[scripted-agent] failed to load session s1, starting without session: " + not_found,
       history},
      {"resume without resume: suppressed load",
       StartupSession::resume("s1"),
       {},
       {"initialize", "session/load"},
       true,
       "[scripted-agent] session/resume unsupported for s1, trying suppressed session/load",
       {}},
      {"resume only without resume",
       StartupSession::resume_only("s1"),
       {},
       {"initialize"},
       false,
       "[scripted-agent] session/resume unsupported for s1",
       {}},
      {"resume", StartupSession::resume("s1"), {"--resume"}, {"initialize", "session/resume"}, true, "", {}, true},
      {"failed resume: suppressed load",
       StartupSession::resume("s1"),
       {"--resume=error"},
       {"initialize", "session/resume", "session/load"},
       true,
       "[scripted-agent] failed to resume session s1, trying suppressed session/load: " + not_found,
       {}},
      {"failed resume and load",
       StartupSession::resume("s1"),
       {"--resume=error", "--load=error"},
       {"initialize", "session/resume", "session/load"},
       false,
       "[scripted-agent] failed to attach session s1, starting without session: " + not_found,
       {}},
      {"failed resume only",
       StartupSession::resume_only("s1"),
       {"--resume=error"},
       {"initialize", "session/resume"},
       false,
       "[scripted-agent] failed to resume session s1: " + not_found,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    // All cases get the same history and prompt script. In the "new" case nothing is loaded, so
    // the two history updates are not expected there.
    args.insert(args.end(), {"--history=2", "--prompt=chunk:after"});
    if (c.check_schema) args.push_back("--check-schema");
    Started run = start(args, c.startup);
    auto ready = this->ready(run);
    ASSERT_TRUE(ready.ok()) << ready.error().what();
    // The hand-over comes after the last start-up request, so the list can be compared at once,
    // without polling.
    EXPECT_EQ(run.methods(), c.sent);
    EXPECT_EQ(ready->session_id, c.session ? std::optional<std::string>("s1") : std::nullopt);
    EXPECT_EQ(ready->modes.has_value(), c.session);
    EXPECT_EQ(ready->config_options.has_value(), c.session);
    if (c.session) {
      EXPECT_EQ((*ready->modes)["currentModeId"], "default");
      EXPECT_EQ((*ready->config_options)[0]["id"], "model");
    }
    // An empty text means that the case says nothing about the log, not that the log has to be
    // empty.
    if (!c.log.empty()) {
      EXPECT_TRUE(bridge_log.contains(c.log)) << bridge_log.text();
    }
    // This has to come before the prompt below, which adds a text to the same list.
    EXPECT_EQ(run.handler->texts(), c.before_prompt);
    if (c.session) {
      // The first prompt lets the session's updates through again.
      Json turn = call(ready->agent->prompt(text_prompt("s1", "next")));
      EXPECT_EQ(turn["stopReason"], "end_turn");
      // After "load" the handler has "history 1", "history 2", "after"; after a resume or a
      // suppressed load it has "after" alone, so the hidden replay is not delivered late either.
      std::vector<std::string> after = c.before_prompt;
      after.push_back("after");
      EXPECT_EQ(run.handler->texts(), after);
    }
    if (c.check_schema) {
      EXPECT_EQ(run.schema_errors(), std::vector<std::string>{});
    }
  }
}

// The agent's first request to us has id 0; while the user has not answered
// it, the rest of the connection goes on.
TEST_F(ScriptedAgent, PermissionRequestWithIdZeroWaitsForTheUserWithoutHoldingTheConnection) {
  Started run = start({"--check-schema", "--prompt=chunk:asking,permission"});
  // Set before the prompt goes out, since the prompt is what makes the agent ask.
  run.handler->hold_permission();
  auto agent = agent_in_session(run);
  ASSERT_TRUE(agent);
  // Started without waiting for its result: the turn cannot end until the permission is answered
  // further down.
  auto turn = env.start(agent->prompt(text_prompt("new-1", "write notes")));
  ASSERT_TRUE(eventually([&] { return run.handler->permission_requests() == 1; }));
  // This request is sent and answered while the permission is still open, which shows that neither
  // direction of the connection is held up.
  Json mode = call(agent->set_session_mode(Json::parse(R"({"sessionId":"new-1","modeId":"default"})")));
  EXPECT_EQ(mode, Json::object());
  EXPECT_EQ(run.handler->texts(), std::vector<std::string>{"asking"});
  // A wait of zero seconds merely looks at the future; the turn must still be open at this point.
  EXPECT_NE(turn.wait_for(0s), std::future_status::ready);

  run.handler->answer_permission(selected("reject"));
  EXPECT_EQ(turn.get()["stopReason"], "end_turn");
  EXPECT_EQ(
      run.handler->texts(),
      (std::vector<std::string>{"asking", R"(permission: {"outcome":{"outcome":"selected","optionId":"reject"}})"}));
  bool answered = false;
  // Our initialize request has id 0 as well, in the other direction. What marks a line as our
  // answer is that it has no method.
  for (const auto& line : run.received())
    if (!line["received"].contains("method") && line["received"]["id"] == 0) {
      EXPECT_EQ(line["received"].dump(),
                R"({"jsonrpc":"2.0","id":0,"result":{"outcome":{"outcome":"selected","optionId":"reject"}}})");
      answered = true;
    }
  EXPECT_TRUE(answered);
  EXPECT_EQ(run.schema_errors(), std::vector<std::string>{});
}

// Shutdown meets two open exchanges, our prompt and the agent's permission request. The prompt
// fails with an internal error that names the request and the cause, and the handler's wait for
// the user is ended instead of being left behind.
TEST_F(ScriptedAgent, PermissionRequestEndsWhenTheConnectionEnds) {
  Started run = start({"--prompt=permission"});
  run.handler->hold_permission();
  auto agent = agent_in_session(run);
  ASSERT_TRUE(agent);
  auto turn = env.start(agent->prompt(text_prompt("new-1", "write notes")));
  ASSERT_TRUE(eventually([&] { return run.handler->permission_requests() == 1; }));
  call(agent->shutdown());
  EXPECT_FALSE(agent->is_live());
  EXPECT_TRUE(eventually([&] { return run.handler->permissions_ended == 1; }));
  try {
    turn.get();
    ADD_FAILURE() << "the prompt did not fail";
  } catch (const runtime::RpcError& e) {
    EXPECT_EQ(e.code(), common::process::json_rpc::kInternalError);
    EXPECT_STREQ(e.what(), "response to `session/prompt` never received: the connection was stopped");
  }
  EXPECT_TRUE(bridge_log.contains("[scripted-agent] cancelled by supervisor"));
  EXPECT_TRUE(runtime_log.contains("[scripted-agent] shutdown signaled"));
  // The process was still registered when shutdown asked for its stop, so no failure is logged;
  // compare the test in which the agent has already exited.
  EXPECT_FALSE(runtime_log.contains("force_stop failed"));
  EXPECT_TRUE(eventually([&] { return !registered(run.id); }));
}

// We announce no file system: the agent is told the method is not there.
TEST_F(ScriptedAgent, ReadTextFileIsAnsweredMethodNotFound) {
  Started run = start({"--prompt=fs-read"});
  auto agent = agent_in_session(run);
  ASSERT_TRUE(agent);
  Json turn = call(agent->prompt(text_prompt("new-1", "read it")));
  EXPECT_EQ(turn["stopReason"], "end_turn");
  auto event = run.event("fs/read_text_file");
  ASSERT_TRUE(event);
  EXPECT_EQ((*event)["error"],
            Json::parse(R"({"code":-32601,"message":"Method not found","data":{"method":"fs/read_text_file"}})"));
  // The agent turns the error into a text and goes on, so the refusal does not fail the turn.
  EXPECT_EQ(run.handler->texts(), std::vector<std::string>{"fs: error -32601"});
}

// Both shapes of MCP over the agent link reach the handler's MCP server: the
// older one after `mcp/connect`, then the newer one that names the server.
TEST_F(ScriptedAgent, McpOverTheAgentLinkReachesAMockMcpServerInBothShapes) {
  enum class Server { None, Answers, Fails };
  const Json no_server =
      Json::parse(R"({"code":-32602,"message":"Invalid params","data":"this session has no Hollowmere MCP server"})");
  const Json tools = Json::parse(R"({"tools":[{"name":"echo","inputSchema":{"type":"object"}}]})");
  const Json called = Json::parse(R"({"content":[{"type":"text","text":"called"}]})");
  const Json failed = Json::parse(R"({"code":-32000,"message":"tool failed"})");
  const Json connected = Json::parse(R"({"connectionId":"hollowmere"})");
  const Json echo = Json::parse(R"({"name":"echo","arguments":{"text":"hi"}})");
  // Builds a line as the agent records it, for example
  // {"event":"mcp/connect","result":{"connectionId":"hollowmere"}}.
  auto outcome = [](const char* event, const char* member, Json value) {
    Json line = Json::object();
    line["event"] = event;
    line[member] = std::move(value);
    return line;
  };
  struct Case {
    Server server;
    std::vector<Json> outcomes;  // as the agent got them, in order
    std::vector<std::pair<std::string, Json>> calls;
  };
  // "tools/list" goes by the older shape and "tools/call" by the newer one. They differ in how a
  // tool failure travels: the older one gets a JSON-RPC error, the newer one a successful answer
  // with the error wrapped inside its result. Without a server both get a JSON-RPC error, while
  // mcp/disconnect succeeds even though the connect was refused.
  const Case cases[] = {
      {Server::Answers,
       {outcome("mcp/connect", "result", connected), outcome("mcp/message", "result", tools),
        outcome("mcp/disconnect", "result", Json::object()),
        outcome("mcp/message", "result", Json{{"result", called}})},
       {{"tools/list", Json::object()}, {"tools/call", echo}}},
      {Server::Fails,
       {outcome("mcp/connect", "result", connected), outcome("mcp/message", "error", failed),
        outcome("mcp/disconnect", "result", Json::object()), outcome("mcp/message", "result", Json{{"error", failed}})},
       {{"tools/list", Json::object()}, {"tools/call", echo}}},
      {Server::None,
       {outcome("mcp/connect", "error", no_server), outcome("mcp/message", "error", no_server),
        outcome("mcp/disconnect", "result", Json::object()), outcome("mcp/message", "error", no_server)},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.server));
    auto handler = std::make_shared<RecordingHandler>();
    // Made for the None case too, though not given to the handler, so that its empty list of calls
    // can be compared like the others.
    auto server = std::make_shared<MockMcpServer>(c.server == Server::Fails);
    if (c.server != Server::None) handler->server = server;
    // The enum's number gives each case its own record, from mcp-0.jsonl for None to mcp-2.jsonl
    // for Fails, so lines of an earlier agent do not mix with these.
    const fs::path record = home() / ("mcp-" + std::to_string(static_cast<int>(c.server)) + ".jsonl");
    Started run = start_spec(scripted(record, {"--check-schema", "--mcp-acp", "--prompt=mcp-connect,mcp-routed"}), {},
                             record, handler);
    auto agent = agent_in_session(run);
    ASSERT_TRUE(agent);
    Json turn = call(agent->prompt(text_prompt("new-1", "use the tools")));
    EXPECT_EQ(turn["stopReason"], "end_turn");
    std::vector<Json> outcomes;
    // The record also holds lines without an event, which count as "" here. rfind with position 0
    // tests for the prefix alone.
    for (auto& line : run.lines())
      if (line.value("event", "").rfind("mcp/", 0) == 0) outcomes.push_back(line);
    EXPECT_EQ(outcomes, c.outcomes);
    EXPECT_EQ(server->calls(), c.calls);
    // The schema knows the newer shape only; the agent checks nothing of the older one.
    EXPECT_EQ(run.schema_errors(), std::vector<std::string>{});
    call(agent->shutdown());
  }
}

TEST_F(ScriptedAgent, InitializeErrorReachesTheSpawnerAndNothingElseIsSent) {
  Started run = start({"--init=error"});
  auto ready = this->ready(run);
  ASSERT_FALSE(ready.ok());
  EXPECT_STREQ(ready.error().what(), "ACP initialize failed for scripted: scripted initialize failure");
  // The end of the run is awaited before the methods are compared, so a request sent after the
  // failed initialize would show up too.
  EXPECT_TRUE(eventually([&] { return ended_with("protocol error: ACP IO terminated for scripted"); }))
      << supervisor_log.text();
  EXPECT_EQ(run.methods(), std::vector<std::string>{"initialize"});
}

// The child ends in the middle of a turn: the turn fails saying that the
// agent stopped and how, the run ends, and a later shutdown finds the
// process gone. Also when a process the agent started holds its output
// open, so that the supervisor cuts the link: the turn says how the agent
// ended, not that the link was cut.
TEST_F(ScriptedAgent, AgentThatExitsMidTurnEndsTheRunAndItsHandle) {
  // The second step passes a path below the test's home for the child left behind. Both steps must
  // give the same exit status, 3, and the same error text.
  for (const std::string& step :
       std::vector<std::string>{"exit", "exit-leaving-child:" + (home() / "left-child").string()}) {
    SCOPED_TRACE(step);
    Started run = start({"--prompt=chunk:partial," + step});
    auto agent = agent_in_session(run);
    ASSERT_TRUE(agent);
    try {
      call(agent->prompt(text_prompt("new-1", "go")));
      ADD_FAILURE() << "the prompt did not fail";
    } catch (const runtime::RpcError& e) {
      EXPECT_STREQ(e.what(), "scripted stopped during the turn: process exited with exit status: 3");
    }
    EXPECT_EQ(run.handler->texts(), std::vector<std::string>{"partial"});
    // The failed prompt can reach the test before the handle and the registry have caught up, so
    // both are polled.
    EXPECT_TRUE(eventually([&] { return !agent->is_live(); }));
    EXPECT_TRUE(eventually([&] { return !registered(run.id); }));
    EXPECT_TRUE(ended_with("process exited with exit status: 3")) << supervisor_log.text();
    // New calls on the dead handle must throw and not wait for an answer. That holds for cancel
    // too, although it has no answer to wait for.
    EXPECT_THROW(call(agent->prompt(text_prompt("new-1", "again"))), runtime::RpcError);
    EXPECT_THROW(call(agent->cancel(Json::parse(R"({"sessionId":"new-1"})"))), runtime::RpcError);

    // Shutdown does not throw for a process that has gone; the missing registration is just
    // logged.
    call(agent->shutdown());
    EXPECT_TRUE(runtime_log.contains("[scripted-agent] supervisor force_stop failed: process #" +
                                     sv::to_string(run.id) + " is not registered"))
        << runtime_log.text();
  }
}

TEST_F(ScriptedAgent, CancelIsOnlyQueuedAndThePromptEndsCancelled) {
  Started run = start({"--prompt=wait-cancel"});
  auto agent = agent_in_session(run);
  ASSERT_TRUE(agent);
  auto turn = env.start(agent->prompt(text_prompt("new-1", "wait")));
  // The three methods are initialize, session/new and session/prompt. Once the third is recorded
  // the agent has the prompt, so the cancel cannot overtake the turn it is meant for.
  ASSERT_TRUE(eventually([&] { return run.methods().size() == 3; }));
  call(agent->cancel(Json::parse(R"({"sessionId":"new-1"})")));
  // The turn ends through the agent's own answer to the prompt, not through the call to cancel.
  EXPECT_EQ(turn.get()["stopReason"], "cancelled");
}

TEST_F(ScriptedAgent, ShutdownWithoutAProcessOnlyMarksTheHandleStopped) {
  // The handle is used as the hand-over gives it, without the fixture's `agent` or
  // `agent_in_session`. Shutdown then finds no process to stop: force_stop is not even tried and
  // the run stays registered.
  Started run = start({});
  auto ready = this->ready(run);
  ASSERT_TRUE(ready.ok());
  call(ready->agent->shutdown());
  EXPECT_FALSE(ready->agent->is_live());
  EXPECT_TRUE(runtime_log.contains("[scripted-agent] shutdown signaled"));
  EXPECT_FALSE(runtime_log.contains("force_stop"));
  EXPECT_TRUE(registered(run.id));
  // The connection itself still works.
  Json session = call(ready->agent->new_session(new_session_request()));
  EXPECT_EQ(session["sessionId"], "new-1");
}

// Nobody waits for the hand-over any more: the run ends as cancelled, quietly.
TEST_F(ScriptedAgent, SpawnerGoneBeforeTheHandOverEndsTheRunCancelled) {
  Started run = start({});
  // Dropping the receiving end stands for a spawner that has gone. The agent may not have answered
  // initialize yet; that request is still expected in the record, with no session request after
  // it.
  run.ready.reset();
  EXPECT_TRUE(eventually([&] { return ended_with("cancelled"); })) << supervisor_log.text();
  EXPECT_FALSE(bridge_log.contains("cancelled by supervisor"));
  EXPECT_EQ(run.methods(), std::vector<std::string>{"initialize"});
}

// The agent stops reading its input: our next line cannot be written, and
// after the write time-out the connection and the run end as failed.
TEST_F(ScriptedAgentMockTime, AgentThatStopsReadingFailsTheNextWriteAfterTheTimeout) {
  Started run = start({"--stop-reading-after=session/new"});
  auto agent = agent_in_session(run);
  ASSERT_TRUE(agent);
  // Until the agent reports this it might still take in part of the prompt, and the write would
  // not be sure to block.
  ASSERT_TRUE(eventually([&] { return run.event("stopped reading").has_value(); }));

  // Far more than the pipe and the agent's own buffers hold.
  auto turn = env.start(agent->prompt(text_prompt("new-1", std::string(4 << 20, 'x'))));
  // Lets the write begin, and its time-out with it, before the clock is moved; otherwise the limit
  // would be counted from a later moment.
  env.run_until_idle();
  // One second short of the limit nothing may have changed; the further second below lands exactly
  // on it.
  env.advance(common::process::acp_transport::kWriteTimeout - 1s);
  EXPECT_NE(turn.wait_for(0s), std::future_status::ready);
  EXPECT_TRUE(agent->is_live());
  env.advance(1s);
  ASSERT_TRUE(eventually([&] { return turn.wait_for(0s) == std::future_status::ready; }));
  try {
    turn.get();
    ADD_FAILURE() << "the prompt did not fail";
  } catch (const runtime::RpcError& e) {
    EXPECT_STREQ(e.what(), "response to `session/prompt` never received: ACP stdio write timed out");
  }
  EXPECT_TRUE(eventually([&] { return !agent->is_live(); }));
  EXPECT_TRUE(eventually([&] { return ended_with("protocol error: ACP IO terminated for scripted"); }))
      << supervisor_log.text();
}

// A start-up request that is never answered is given up at the limit; the
// spawner hears why and the run ends as failed.
TEST_F(ScriptedAgentMockTime, StartupRequestsWithoutAnAnswerAreGivenUpAfterSixtySeconds) {
  struct Case {
    StartupSession startup;
    const char* args;
    const char* method;
  };
  // An unanswered request is treated more strictly than one answered with an error. A load that
  // fails with an error still leads to a hand-over without a session, and a failed resume falls
  // back to a load; here silence makes the whole start-up fail.
  const Case cases[] = {
      {{}, "--init=never", "initialize"},
      {StartupSession::load("s1"), "--load=never", "session/load"},
      {StartupSession::resume("s1"), "--resume=never", "session/resume"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    Started run = start({c.args}, c.startup);
    // The clock may move only when the agent has the request under test. Moved sooner, it could
    // use up the limit of the initialize request that goes before a load or resume.
    ASSERT_TRUE(eventually([&] { return !run.methods().empty() && run.methods().back() == c.method; }));
    auto ready = env.start(take_ready(*run.ready));
    env.advance(bridge::kStartupRequestLimit - 1s);
    EXPECT_NE(ready.wait_for(0s), std::future_status::ready);
    env.advance(1s);
    ASSERT_TRUE(eventually([&] { return ready.wait_for(0s) == std::future_status::ready; }));
    auto result = *ready.get();
    ASSERT_FALSE(result.ok());
    // Wrapping one side in std::string compares the characters and not the pointers. For a load
    // the full text is "ACP session/load failed for scripted: no response to `session/load` within
    // 60 s"; the 60 is written out, so it has to follow a change of kStartupRequestLimit.
    const std::string prefix = c.method == std::string("initialize")
                                   ? "ACP initialize failed for scripted: "
                                   : std::string("ACP ") + c.method + " failed for scripted: ";
    EXPECT_EQ(result.error().what(), prefix + "no response to `" + c.method + "` within 60 s");
    EXPECT_TRUE(eventually([&] { return !registered(run.id); }));
  }
  EXPECT_TRUE(ended_with("protocol error: ACP IO terminated for scripted"));
}

}  // namespace

}  // namespace hm_agent_test
