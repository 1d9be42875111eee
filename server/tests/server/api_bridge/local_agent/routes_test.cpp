// The local agent API of the real service with the scripted agent installed
// in place of each catalog agent: the client key and the gate, one-shot and
// kept conversations, streamed and whole answers, a caller who leaves, and
// the model list.

#include "server/web_server/api_bridge/local_agent/service.hpp"

#include "common/config.hpp"
#include "common/config/store.hpp"
#include "common/json.hpp"
#include "common/profiles/schema.hpp"
#include "support/gemini_loopback.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/result.hpp"
#include "support/scripted_threads.hpp"
#include "support/service.hpp"
#include "support/temp_home.hpp"
#include "tests/server/api_bridge/profiles.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace server::web_server::api_bridge::local_agent {
namespace {

namespace fs = std::filesystem;
using common::Json;
using namespace std::chrono_literals;

// The options that the scripted agent reports for each new session. The third value equals the
// first once trimmed, so three entries must come out as two models.
constexpr const char* kModelOptions =
    R"([{"id":"model","name":"Model","type":"select","currentValue":"large",)"
    R"("options":[{"value":"small","name":"Small"},{"value":"large","name":"Large"},{"value":" small ","name":"Again"}]}])";

// Polls every 20 ms in real time, since these tests run real processes. It returns false on
// timeout and leaves the failure to the caller's assertion.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 20s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (condition()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // One last look after the deadline, for a condition that came true during the final sleep.
  return condition();
}

// Signal 0 delivers nothing and only checks for existence. ESRCH alone counts as gone, so a
// process that has exited but has not been reaped yet is still present.
bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Requests go over HTTP to a running service, which starts scripted agents as real processes. Each
// agent records what it receives, so a test can check both the reply and what reached the agent.
// Agents are numbered from 0 in the order they start, and that number is the index for record and
// pid.
class LocalAgentRoutes : public hm_test::ServiceTest {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp here, so nothing below is created and the test body does not
    // run.
    if (auto missing = hm_test::ScriptedAgents::missing()) GTEST_SKIP() << *missing;
    // The canonical path has its symbolic links resolved, so it can be compared as text with the
    // directory the agent is given.
    workspace_ = fs::canonical(home()) / "ws";
    fs::create_directories(workspace_);
    // Settings and profile are written before the service starts at the end of SetUp, so the first
    // request already finds them.
    settings(true, {"claude"});
    write_profile("p1");
    // With steps taken from the prompt, a text such as "chunk:done" or "wait-cancel" directs the
    // agent, while an ordinary text like "hi" gets the default answer "hello from the agent".
    agents_.emplace(supervisor_, home(),
                    std::vector<std::string>{"--steps-from-prompt", "--prompt=chunk:hello from the agent",
                                             std::string("--new-session-config=") + kModelOptions});
    server::StartOptions options;
    // Puts the scripted agent where the catalog's agent would be started; the rest of the path is
    // the service's own.
    options.local_agent_starter = agents_->starter();
    start(std::move(options));
  }

  // Replaces the whole settings file and reloads it, so a test can open or close the gate while
  // the service is running.
  void settings(bool enabled, std::vector<std::string> agents) {
    Json document{{"default_workspace", workspace_.string()},
                  {"local_agent_api", {{"enabled", enabled}, {"agents", agents}}}};
    hm_test::write_file(common::config::settings_path(), document.dump());
    common::config::reload();
  }

  static void write_profile(const std::string& id) {
    fs::create_directories(common::profiles::schema::profiles_dir());
    const Json profile = {{"id", id},
                          {"label", id},
                          {"provider", "deepseek"},
                          {"auth_mode", "api_key"},
                          {"credentials", {{"api_key", "sk-test"}}},
                          {"api_configs", {{"anthropic", {{"enabled", true}, {"model", "m"}}}}}};
    // File name and id come from the same argument, so the profile is found under the id that the
    // routes use.
    hm_test::write_file(common::profiles::schema::profiles_dir() / (id + ".json"), profile.dump());
  }

  // Adds the client key to the given headers. The key is read anew on each call, so a request made
  // after a rotation carries the new one.
  hm_test::Headers keyed(hm_test::Headers more = {}) {
    more.emplace_back("x-api-key", daemon_->local_agent_token().snapshot().value());
    more.emplace_back("content-type", "application/json");
    return more;
  }

  // Opens a new connection for each call and returns once the whole reply is there; for a streamed
  // answer that means after the stream has ended.
  hm_test::HttpReply post(const std::string& path, const Json& body, hm_test::Headers headers = {}) {
    hm_test::HttpClient client(port_);
    return client.request("POST", "/hm/local-agent/claude/p1/v1/" + path, keyed(std::move(headers)), body.dump());
  }

  // The smallest chat request: one user message, whose text the scripted agent also reads as its
  // steps.
  static Json chat(const std::string& text, bool stream = false) {
    return Json{{"model", "m"}, {"stream", stream}, {"messages", {{{"role", "user"}, {"content", text}}}}};
  }

  // What the n-th agent received, one params object per message of `method`.
  std::vector<Json> received(std::size_t n, const std::string& method) const {
    // Lines of the record without "received" are passed over, and a message without params counts
    // as a null entry, so the size is still the number of messages.
    std::vector<Json> out;
    for (const auto& line : agents_->record(n))
      if (line.contains("received") && line["received"].value("method", "") == method)
        out.push_back(line["received"].value("params", Json()));
    return out;
  }

  // Sends a chat request whose prompt is `script` and leaves (closes the
  // connection) once the prompt has reached the next agent; that agent's index.
  std::size_t leave_mid_request(const std::string& script, bool stream) {
    // Taken before sending: with n agents already started, the next one has index n.
    const auto n = agents_->starts();
    const std::string body = chat(script, stream).dump();
    // The connection belongs to this local client. Returning destroys it, and that is how the
    // caller leaves.
    hm_test::HttpClient client(port_);
    std::string request =
        "POST /hm/local-agent/claude/p1/v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
        "\r\n";
    // The request is written out by hand because the client's own request call would wait for a
    // reply that does not come while the agent is held.
    for (const auto& [name, value] : keyed()) request += name + ": " + value + "\r\n";
    request += "content-length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    client.send(request);
    // Leaving earlier could end the request before the agent has a turn to cancel. EXPECT is used
    // because ASSERT cannot be used in a function that returns a value.
    EXPECT_TRUE(eventually([&] { return received(n, "session/prompt").size() == 1; })) << stream;
    return n;
  }

  fs::path workspace_;
  // Optional, because it is built only in SetUp, after the check that may skip the test.
  std::optional<hm_test::ScriptedAgents> agents_;
};

// Each official client (openai's two APIs and @anthropic-ai/sdk), whole and
// streamed, against the local agent route "<agent>/<profile>": each must read
// `text` as the answer.
void expect_official_clients_read(std::uint16_t port, const std::string& route, const std::string& key,
                                  const std::string& model, const std::string& text) {
  const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/hm/local-agent/" + route + "/v1";
  // Three kinds of client, whole and streamed, make six calls, which are handed to the script as
  // one JSON argument.
  Json calls = Json::array();
  for (const char* kind : {"openai-chat", "openai-responses", "anthropic"})
    for (bool stream : {false, true})
      calls.push_back({{"kind", kind},
                       // Anthropic's client adds "/v1" itself.
                       {"base", std::string(kind) == "anthropic" ? base.substr(0, base.size() - 3) : base},
                       {"key", key},
                       {"model", model},
                       {"stream", stream}});
  auto run = hm_test::run({hm_test::find_on_path("node")->string(),
                           hm_test::source_path("tests/peers/bridge_sdk_client.mjs").string(), calls.dump()});
  // ASSERT in a helper leaves only the helper; the calling test goes on after it.
  ASSERT_EQ(run.exit_code, 0) << run.out;
  const Json results = Json::parse(run.out);
  // Results are matched to calls by position, so the counts must agree before the loop indexes
  // both.
  ASSERT_EQ(results.size(), calls.size()) << run.out;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    // A missing field falls back to a failing value, and the message shows the call beside its
    // result.
    EXPECT_EQ(results[i].value("ok", false), true) << calls[i].dump() << " " << results[i].dump();
    EXPECT_EQ(results[i].value("text", ""), text) << calls[i].dump();
  }
}

// The environment a running process was started with.
std::map<std::string, std::string> environment_of(pid_t pid) {
  std::map<std::string, std::string> out;
  // Linux keeps the environment of a process here as NAME=value entries that each end in a NUL
  // byte. It can be read only while the process exists.
  const std::string text = hm_test::read_file("/proc/" + std::to_string(pid) + "/environ");
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\0', start);
    // Covers a last entry without its NUL; the loop then ends because start moves past the text.
    if (end == std::string::npos) end = text.size();
    const std::string entry = text.substr(start, end - start);
    // Splits at the first equals sign, so "A=x=y" gives A the value "x=y". Entries without one are
    // ignored.
    if (const auto eq = entry.find('='); eq != std::string::npos) out[entry.substr(0, eq)] = entry.substr(eq + 1);
    start = end + 1;
  }
  return out;
}

// The cases show the order of the checks: client key, known agent, enabled agent, then profile.
// Each case passes the checks before the one that refuses it, so a change of order would show up
// as a different status.
TEST_F(LocalAgentRoutes, TheClientKeyAndTheGate) {
  const std::string agent_key = daemon_->local_agent_token().snapshot().value();
  // The service's own token opens this route too: with it the unknown agent is reported, which
  // happens only after the key check.
  const std::string service_key = daemon_->token().value();
  struct Case {
    std::string path;
    hm_test::Headers headers;
    int status;
    std::string message;
  };
  const std::string chat_route = "/v1/chat/completions";
  // An upper-case BEARER is read as no key at all, so the answer says missing and not invalid.
  // Agent and profile names are more lenient: GEMINI is looked up as gemini, and "%20None%20" is
  // decoded, trimmed and matched without regard to case as the direct profile, just like
  // "default".
  const std::vector<Case> cases = {
      {"/hm/local-agent/claude/p1" + chat_route, {}, 401, "missing local agent API client key"},
      {"/hm/local-agent/claude/p1" + chat_route,
       {{"authorization", "BEARER " + agent_key}},
       401,
       "missing local agent API client key"},
      {"/hm/local-agent/claude/p1" + chat_route, {{"x-api-key", "wrong"}}, 401, "invalid local agent API client key"},
      {"/hm/local-agent/nope/p1" + chat_route, {{"x-api-key", service_key}}, 400, "Unknown agent 'nope'"},
      {"/hm/local-agent/nope/p1" + chat_route, {{"authorization", "Bearer " + agent_key}}, 400, "Unknown agent 'nope'"},
      {"/hm/local-agent/GEMINI/p1" + chat_route,
       {{"x-api-key", agent_key}},
       403,
       "local agent API is not enabled for agent `gemini`; opt the agent in under Hollowmere settings"},
      {"/hm/local-agent/claude/%20None%20" + chat_route,
       {{"x-api-key", agent_key}},
       429,
       "local agent API access with the direct profile is limited; use a managed profile"},
      {"/hm/local-agent/claude/default/v1/models",
       {{"x-api-key", agent_key}},
       429,
       "local agent API access with the direct profile is limited; use a managed profile"},
  };
  for (const auto& c : cases) {
    hm_test::HttpClient client(port_);
    // The model list is fetched with GET and no body; the chat routes are posted with an empty
    // object, which is enough because they are refused before its content matters.
    const bool post = !c.path.ends_with("/models");
    auto reply = client.request(post ? "POST" : "GET", c.path, c.headers, post ? "{}" : "");
    EXPECT_EQ(reply.status, c.status) << c.path << " " << reply.body;
    EXPECT_EQ(reply.body, Json({{"error", {{"message", c.message}, {"type", "hollowmere_bridge_error"}}}}).dump())
        << c.path;
  }

  // A refusal before the body ends its connection: one client a request.
  const auto request = [&](const std::string& path, const hm_test::Headers& headers) {
    return hm_test::HttpClient(port_).request("POST", path, headers, "{}");
  };
  settings(false, {"claude"});
  EXPECT_EQ(request("/hm/local-agent/claude/p1" + chat_route, {}).status, 401) << "the key is checked before the gate";
  // With a valid key the closed gate answers 503, while the request without a key still gets 401.
  auto disabled = request("/hm/local-agent/claude/p1" + chat_route, keyed());
  EXPECT_EQ(disabled.status, 503);
  EXPECT_NE(disabled.body.find("local agent API service is disabled"), std::string::npos);

  // Opens the gate again, so what follows depends on the key alone.
  settings(true, {"claude"});
  ASSERT_TRUE(daemon_->rotate_local_agent_api_token().ok());
  // The old key now fails at the first check: the unknown agent in the path, which gave 400 before
  // the rotation, is no longer reached.
  auto rotated = request("/hm/local-agent/nope/p1" + chat_route, {{"x-api-key", agent_key}});
  EXPECT_EQ(rotated.status, 401);
  EXPECT_NE(rotated.body.find("invalid local agent API client key"), std::string::npos);
  // None of the refusals above may have cost an agent start.
  EXPECT_EQ(agents_->starts(), 0u);
}

TEST_F(LocalAgentRoutes, AOneShotTurnAnswersWholeAndLeavesNoAgent) {
  auto reply = post("chat/completions", chat("hi"));
  ASSERT_EQ(reply.status, 200) << reply.body;
  const Json body = Json::parse(reply.body);
  EXPECT_EQ(body["choices"][0]["message"]["content"], "hello from the agent");
  // Without a conversation header in the request none is returned, which tells the client that
  // nothing was kept.
  EXPECT_FALSE(reply.header("x-hollowmere-conversation"));
  ASSERT_EQ(agents_->starts(), 1u);
  const auto prompts = received(0, "session/prompt");
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_EQ(prompts[0]["prompt"], Json::parse(R"([{"type":"text","text":"hi"}])")) << "a lone message as itself";
  const auto sessions = received(0, "session/new");
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0]["cwd"], workspace_.string());
  // The agent gets an explicit empty list of MCP servers, not a missing field.
  EXPECT_EQ(sessions[0]["mcpServers"], Json::array());
  // The request's model is applied to the session as a config option. at(0) throws if the agent
  // was never sent one.
  EXPECT_EQ(received(0, "session/set_config_option").at(0)["value"], "m");
  ASSERT_TRUE(agents_->pid(0));
  // Polled, because the process may still be ending when the reply arrives.
  EXPECT_TRUE(eventually([&] { return process_gone(*agents_->pid(0)); }));
}

// The same agent output has to come out as three different event streams. Each case checks the
// text and one marker that only its own format has; for messages and responses that marker is the
// closing event, so the stream also has to end properly.
TEST_F(LocalAgentRoutes, StreamedAnswersInEachFormat) {
  struct Case {
    std::string route;
    Json body;
    std::string marker;
  };
  const Case cases[] = {
      {"chat/completions", chat("hi", true), "\"content\":\"hello from the agent\""},
      {"messages",
       Json{
           {"model", "m"}, {"max_tokens", 10}, {"stream", true}, {"messages", {{{"role", "user"}, {"content", "hi"}}}}},
       "event: message_stop"},
      {"responses", Json{{"model", "m"}, {"stream", true}, {"input", "hi"}}, "event: response.completed"},
  };
  for (const auto& c : cases) {
    // No conversation header and no previous id, so each format gets a one-shot agent of its own.
    auto reply = post(c.route, c.body);
    ASSERT_EQ(reply.status, 200) << c.route << " " << reply.body;
    EXPECT_EQ(reply.header("content-type"), "text/event-stream");
    EXPECT_NE(reply.body.find("hello from the agent"), std::string::npos) << reply.body;
    EXPECT_NE(reply.body.find(c.marker), std::string::npos) << reply.body;
  }
}

// Each answer gives the chain a new id, and the next request must name the latest one. The kept
// agent then receives only the new input. An outdated id gives 404, and changed instructions give
// 409.
TEST_F(LocalAgentRoutes, AResponseChainKeepsItsAgentAndSendsTheTail) {
  auto first = post("responses", Json{{"model", "m"}, {"input", "first"}, {"instructions", "be brief"}});
  ASSERT_EQ(first.status, 200) << first.body;
  const std::string id = Json::parse(first.body)["id"];
  EXPECT_TRUE(id.starts_with("resp_")) << id;
  // The client repeats the whole history here, yet only "second", which follows the assistant's
  // message, may reach the agent.
  const Json input = Json::array({{{"role", "user"}, {"content", "first"}},
                                  {{"role", "assistant"}, {"content", "hello from the agent"}},
                                  {{"role", "user"}, {"content", "second"}}});
  // The id is sent with blanks around it and must still be found, so it is trimmed before the
  // lookup.
  auto second = post(
      "responses",
      Json{{"model", "m"}, {"input", input}, {"instructions", "be brief"}, {"previous_response_id", " " + id + " "}});
  ASSERT_EQ(second.status, 200) << second.body;
  EXPECT_EQ(agents_->starts(), 1u) << "the same agent answered";
  const auto prompts = received(0, "session/prompt");
  ASSERT_EQ(prompts.size(), 2u);
  // The instructions force the envelope on the first request although it has a single message. The
  // 31 characters are exactly the bracketed heading.
  EXPECT_EQ(prompts[0]["prompt"][0]["text"].get<std::string>().substr(0, 31), "[Hollowmere local-agent bridge]");
  EXPECT_EQ(prompts[1]["prompt"], Json::parse(R"([{"type":"text","text":"second"}])"));
  // The same session in both prompts, so the agent really continues and was not merely reused with
  // a new session.
  EXPECT_EQ(prompts[0]["sessionId"], prompts[1]["sessionId"]);

  // The second answer moved the chain on, so the first id no longer leads anywhere. The
  // instructions are unchanged, which leaves the id as the only reason for the 404.
  auto stale = post("responses", Json{{"input", "again"}, {"instructions", "be brief"}, {"previous_response_id", id}});
  EXPECT_EQ(stale.status, 404) << stale.body;
  EXPECT_NE(stale.body.find("previous response `" + id + "` was not found"), std::string::npos);

  // New instructions: the session starts over, with a new agent.
  const std::string latest = Json::parse(second.body)["id"];
  // The id is the current one, so this refusal comes from the changed instructions and not from
  // the lookup.
  auto changed = post("responses", Json{{"input", "x"}, {"instructions", "be long"}, {"previous_response_id", latest}});
  EXPECT_EQ(changed.status, 409) << changed.body;
  EXPECT_NE(changed.body.find("conversation state was lost"), std::string::npos);
}

TEST_F(LocalAgentRoutes, AKeyedConversationEchoesItsKey) {
  // The key is sent as " k1 " and returned as "k1". The second request uses the trimmed form and
  // reaches the same agent, so trimming happens before the conversation is looked up.
  auto first = post("chat/completions", chat("one"), {{"x-hollowmere-conversation", " k1 "}});
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.header("x-hollowmere-conversation"), "k1");
  Json again = chat("one");
  again["messages"].push_back({{"role", "assistant"}, {"content", "hello from the agent"}});
  again["messages"].push_back({{"role", "user"}, {"content", "two"}});
  auto second = post("chat/completions", again, {{"x-hollowmere-conversation", "k1"}});
  ASSERT_EQ(second.status, 200) << second.body;
  EXPECT_EQ(agents_->starts(), 1u);
  // Index 1 is the second prompt of the same agent. The repeated history is left out and only the
  // last message is sent.
  EXPECT_EQ(received(0, "session/prompt").at(1)["prompt"], Json::parse(R"([{"type":"text","text":"two"}])"));

  Json nothing_new = again;
  // Ending the history with an assistant message leaves nothing after the agent's latest output,
  // hence 422.
  nothing_new["messages"].push_back({{"role", "assistant"}, {"content", "ok"}});
  auto refused = post("chat/completions", nothing_new, {{"x-hollowmere-conversation", "k1"}});
  EXPECT_EQ(refused.status, 422) << refused.body;
  EXPECT_NE(refused.body.find("request adds no new input to answer"), std::string::npos);
  // The key is echoed on a refusal as well, so the client can tell that the conversation still
  // stands.
  EXPECT_EQ(refused.header("x-hollowmere-conversation"), "k1");
}

TEST_F(LocalAgentRoutes, ANewerRequestSupersedesTheRunningStream) {
  hm_test::HttpReply first;
  // The stream needs its own thread, because post returns only when the answer has ended, and it
  // ends only through the second request.
  std::thread streaming([&] {
    first = post("chat/completions", chat("wait-cancel", true), {{"x-hollowmere-conversation", "k"}});
  });
  // The first prompt must have reached the agent, or the second request would have no running turn
  // to displace.
  ASSERT_TRUE(eventually([&] { return agents_->starts() == 1 && received(0, "session/prompt").size() == 1; }));
  // "wait-cancel" is repeated only as history. The tail sent to the agent is "hi", so the second
  // turn gets the default answer and does not wait.
  Json next = chat("wait-cancel");
  next["messages"].push_back({{"role", "assistant"}, {"content", "..."}});
  next["messages"].push_back({{"role", "user"}, {"content", "hi"}});
  auto second = post("chat/completions", next, {{"x-hollowmere-conversation", "k"}});
  // The reply is written by the other thread and may be read only after the join.
  streaming.join();
  EXPECT_EQ(first.status, 200);
  // The stream had already begun with status 200, so the reason for its end can only be told
  // inside the body.
  EXPECT_NE(first.body.find("superseded by a newer request in this conversation"), std::string::npos) << first.body;
  ASSERT_EQ(second.status, 200) << second.body;
  EXPECT_EQ(Json::parse(second.body)["choices"][0]["message"]["content"], "hello from the agent");
  EXPECT_EQ(agents_->starts(), 1u) << "the conversation kept its agent";
  // Exactly one cancel: the displaced turn is cancelled, and the second one ends by itself.
  EXPECT_EQ(received(0, "session/cancel").size(), 1u);
}

TEST_F(LocalAgentRoutes, PermissionsAreCancelledAndStopReasonsMapped) {
  // Two steps on two lines: the agent asks for a permission, then writes text. The turn completes
  // although no user is there to answer.
  auto reply = post("chat/completions", chat("permission\nchunk:done"));
  ASSERT_EQ(reply.status, 200) << reply.body;
  const std::string content = Json::parse(reply.body)["choices"][0]["message"]["content"];
  // The agent's text repeats the outcome it was given, which shows that the bridge answered the
  // request with "cancelled".
  EXPECT_NE(content.find("\"outcome\":\"cancelled\""), std::string::npos) << content;

  // The raw string contains a real line break that separates the two steps: some text first, then
  // an RPC error.
  auto failed = post("chat/completions", chat(R"(chunk:partial
error:{"code":-32603,"message":"scripted failure"})"));
  EXPECT_EQ(failed.status, 502);
  // A whole answer has sent nothing yet when the error comes, so the partial text is dropped and
  // the client gets a plain 502 with the agent's message.
  EXPECT_EQ(failed.body, R"({"error":{"message":"scripted failure","type":"hollowmere_bridge_error"}})");
}

TEST_F(LocalAgentRoutes, ACallerWhoLeavesCancelsTheTurn) {
  // A streamed answer and a whole one are both covered, since the caller's departure must be
  // noticed in either case, even before any output was sent.
  for (bool stream : {true, false}) {
    const auto n = leave_mid_request("wait-cancel", stream);
    // This agent waits for a cancel, so receiving it lets the turn end; the one-shot agent is then
    // stopped.
    EXPECT_TRUE(eventually([&] { return received(n, "session/cancel").size() == 1; })) << stream;
    ASSERT_TRUE(agents_->pid(n));
    EXPECT_TRUE(eventually([&] { return process_gone(*agents_->pid(n)); })) << stream;
  }
}

TEST_F(LocalAgentRoutes, AnAgentDeafToTheCancelIsGivenUpAtTheBound) {
  // The bound is 30 s; the test shortens it (set before any request reads it).
  running_->state()->local_agent->context().cancel_answer_wait = 10s;
  for (bool stream : {false, true}) {
    // With the step "never" the agent gets the cancel but does not answer it, so only the time
    // limit can end the wait.
    const auto n = leave_mid_request("never", stream);
    ASSERT_TRUE(eventually([&] { return received(n, "session/cancel").size() == 1; })) << stream;
    ASSERT_TRUE(agents_->pid(n));
    // Checked right after the cancel arrived, well inside the 10 s limit: the process must not be
    // killed at once.
    EXPECT_FALSE(process_gone(*agents_->pid(n))) << "the agent is given its time to answer the cancel";
    // The 60 s allowance leaves room for the 10 s wait and for stopping the process afterwards;
    // the default of 20 s would leave much less.
    EXPECT_TRUE(eventually([&] { return process_gone(*agents_->pid(n)); }, 60s)) << stream;
  }
}

TEST_F(LocalAgentRoutes, TheAgentSeesItsRouteInItsEnvironment) {
  // A one-shot agent, held in its prompt until the file appears.
  const auto go = home() / "go";
  hm_test::HttpReply one_shot;
  std::thread asking([&] { one_shot = post("chat/completions", chat("wait-file:" + go.string() + "\nchunk:done")); });
  ASSERT_TRUE(eventually([&] { return agents_->starts() == 1 && received(0, "session/prompt").size() == 1; }));
  ASSERT_TRUE(agents_->pid(0));
  // Has to happen before the file is written, because that releases the agent.
  const auto first = environment_of(*agents_->pid(0));
  hm_test::write_file(go, "");
  asking.join();
  ASSERT_EQ(one_shot.status, 200) << one_shot.body;

  // A keyed conversation keeps its agent after the answer, so this environment can be read without
  // holding the turn.
  auto kept = post("chat/completions", chat("hi"), {{"x-hollowmere-conversation", " kenv "}});
  ASSERT_EQ(kept.status, 200) << kept.body;
  ASSERT_TRUE(agents_->pid(1));
  const auto second = environment_of(*agents_->pid(1));

  // Both kinds of agent get the same variables. A missing one is compared as an empty text, so it
  // fails by name and does not throw.
  for (const auto* env : {&first, &second}) {
    EXPECT_EQ(env->count("HOLLOWMERE_CHANNEL_KIND") ? env->at("HOLLOWMERE_CHANNEL_KIND") : "", "api");
    EXPECT_EQ(env->count("HOLLOWMERE_AGENT_KIND") ? env->at("HOLLOWMERE_AGENT_KIND") : "", "claude");
    EXPECT_EQ(env->count("HOLLOWMERE_PROFILE_ID") ? env->at("HOLLOWMERE_PROFILE_ID") : "", "p1");
    ASSERT_TRUE(env->count("HOLLOWMERE_CHAT_ID") && env->count("HOLLOWMERE_API_REQUEST_ID"));
    // The chat id doubles as the request id in both cases, so a change to one must also be made to
    // the other.
    EXPECT_EQ(env->at("HOLLOWMERE_CHAT_ID"), env->at("HOLLOWMERE_API_REQUEST_ID"));
  }
  const std::string one_shot_chat = first.at("HOLLOWMERE_CHAT_ID");
  // The four characters of "api_" followed by 32 lower-case hexadecimal digits; the search below
  // starts at index 4, just past the prefix.
  EXPECT_EQ(one_shot_chat.size(), 4u + 32u) << one_shot_chat;
  EXPECT_TRUE(one_shot_chat.starts_with("api_")) << one_shot_chat;
  EXPECT_EQ(one_shot_chat.find_first_not_of("0123456789abcdef", 4), std::string::npos) << one_shot_chat;
  // Computed again from the trimmed key "kenv", the agent, the profile and the workspace. A kept
  // conversation thus has a chat id that follows from its key, while a one-shot id only has a
  // fixed form.
  EXPECT_EQ(second.at("HOLLOWMERE_CHAT_ID"),
            "conv_" + std::to_string(stable_hash(keyed_conversation_key("kenv", "claude", "p1", workspace_))));
}

TEST_F(LocalAgentRoutes, AnImageAndAPdfReachTheAgentAsItsContent) {
  // Both payloads are compared as base64 text, so they must pass through the bridge without being
  // encoded again.
  const std::string png = "iVBORw0KGgo=";
  const std::string pdf = "JVBERi0xLjQ=";
  // The same text, image and document as in the other body, here in the chat completions form with
  // data URLs and a file name.
  const Json chat_body{
      {"model", "m"},
      {"messages",
       {{{"role", "user"},
         {"content",
          {{{"type", "text"}, {"text", "look"}},
           {{"type", "image_url"}, {"image_url", {{"url", "data:image/png;base64," + png}}}},
           {{"type", "file"},
            {"file", {{"filename", "Q3 Report.pdf"}, {"file_data", "data:application/pdf;base64," + pdf}}}}}}}}}};
  // The messages form gives type and data as separate fields and carries no file name.
  const Json messages_body{
      {"model", "m"},
      {"max_tokens", 10},
      {"messages",
       {{{"role", "user"},
         {"content",
          {{{"type", "text"}, {"text", "look"}},
           {{"type", "image"}, {"source", {{"type", "base64"}, {"media_type", "image/png"}, {"data", png}}}},
           {{"type", "document"},
            {"source", {{"type", "base64"}, {"media_type", "application/pdf"}, {"data", pdf}}}}}}}}}};
  struct Case {
    std::string route;
    Json body;
    std::string file_slug;
  };
  // "Q3 Report.pdf" becomes q3-report-pdf. Without a name the slug falls back to "attachment";
  // otherwise both routes must give the same prompt.
  const Case cases[] = {{"chat/completions", chat_body, "q3-report-pdf"}, {"messages", messages_body, "attachment"}};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    auto reply = post(c.route, c.body);
    ASSERT_EQ(reply.status, 200) << c.route << " " << reply.body;
    // Each request is one-shot and starts its own agent, so the index of the case is also the
    // index of the agent.
    const auto prompts = received(i, "session/prompt");
    ASSERT_EQ(prompts.size(), 1u) << c.route;
    // The order of the client's parts is kept, and the media types come from the data URLs in one
    // form and from the media_type fields in the other.
    const Json expected = Json::array({{{"type", "text"}, {"text", "look"}},
                                       {{"type", "image"}, {"data", png}, {"mimeType", "image/png"}},
                                       {{"type", "resource"},
                                        {"resource",
                                         {{"blob", pdf},
                                          {"uri", "urn:hollowmere:local-agent:file:" + c.file_slug},
                                          {"mimeType", "application/pdf"}}}}});
    EXPECT_EQ(prompts[0]["prompt"], expected) << c.route;
  }
}

TEST_F(LocalAgentRoutes, TheOfficialClientsReadTheAnswers) {
  // All six calls of the helper go to the scripted agent, so each must yield its default text.
  expect_official_clients_read(port_, "claude/p1", daemon_->local_agent_token().snapshot().value(), "m",
                               "hello from the agent");
}

TEST_F(LocalAgentRoutes, TheModelList) {
  hm_test::HttpClient client(port_);
  // The agent is written as "Claude" in the path but reported in lower case below, so the name is
  // normalised before use.
  auto reply = client.request("GET", "/hm/local-agent/Claude/p1/v1/models", keyed());
  ASSERT_EQ(reply.status, 200) << reply.body;
  const Json body = Json::parse(reply.body);
  EXPECT_EQ(body["source"], "acp");
  // Three options were offered, but " small " is a repeat of "small" once trimmed. The offered
  // order stays, with the current value "large" in its second place.
  ASSERT_EQ(body["data"].size(), 2u);
  EXPECT_EQ(body["data"][0]["id"], "small");
  EXPECT_EQ(body["data"][1]["id"], "large");
  EXPECT_EQ(body["data"][0]["agent"], "claude");
  EXPECT_EQ(body["data"][0]["profile"], "p1");
  // The models come from opening a session; no prompt is needed, so listing them costs no model
  // call.
  EXPECT_TRUE(received(0, "session/prompt").empty());
  ASSERT_TRUE(agents_->pid(0));
  // Checked once without polling, since the process has to be gone by the time the reply is here.
  EXPECT_TRUE(process_gone(*agents_->pid(0))) << "the agent is gone before the answer is sent";
}

// The pinned Gemini CLI as the installed agent, under a profile whose
// provider is Gemini's API on a loopback server: each official client's
// call, streamed and whole, goes to a one-shot Gemini CLI, whose model calls
// go through the service's bridge to the loopback.
class LocalAgentGemini : public hm_test::ServiceTest {
 protected:
  // Stops the service while the loopback still exists. Members are destroyed only after TearDown,
  // so an agent that is still running does not lose its server first.
  void TearDown() override { stop(); }
  // The loopback answers in two pieces, which must arrive joined as "Hello from the loopback".
  hm_test::GeminiLoopback api{{"Hello ", "from the loopback"}};
};

TEST_F(LocalAgentGemini, TheOfficialClientsReadGeminiCliAnswers) {
  if (!api.installed()) GTEST_SKIP() << "Gemini CLI is not installed (scripts/setup.sh)";
  const auto workspace = fs::canonical(home()) / "ws";
  fs::create_directories(workspace);
  Json settings{{"default_workspace", workspace.string()},
                {"local_agent_api", {{"enabled", true}, {"agents", {"gemini"}}}}};
  hm_test::write_file(common::config::settings_path(), settings.dump());
  common::config::reload();
  // The profile's base URL is the loopback's, so the model calls stay on this machine.
  auto profile = hm_test::bridge_profile("pg", "gemini", "gemini", api.url());
  profile.api_configs["gemini"].model = "gemini-2.5-flash";
  // Stored before the service starts and before the first request names the profile "pg".
  hm_test::store_profile(profile);

  server::StartOptions options;
  // Only what the profile does not give: its key, base URL and model come
  // from the rendered profile, as for the catalog's agent.
  options.local_agent_starter = [this](common::workspace::threads::runtime::AgentStart start) {
    common::process::supervisor::SpawnSpec spec(api.node().string());
    // Runs the CLI's script under node in its ACP mode, in which it talks to the service over the
    // protocol and not to a terminal.
    spec.add_args({api.gemini().string(), "--acp"});
    // A home directory inside the test's own, so that settings or logins of the user who runs the
    // tests do not take part.
    spec.add_env("HOME", (home() / "gemini-home").string())
        .add_env("GEMINI_TELEMETRY_ENABLED", "false")
        .add_env("GEMINI_CLI_TRUST_WORKSPACE", "true")
        .add_env("NO_BROWSER", "true");
    // Combines this command with what the service asks for in start, so the values from the
    // rendered profile still reach the process.
    return hm_test::start_host_agent(supervisor_, std::move(spec), std::move(start));
  };
  start(std::move(options));

  expect_official_clients_read(port_, "gemini/pg", daemon_->local_agent_token().snapshot().value(), "gemini-2.5-flash",
                               "Hello from the loopback");
  const auto asked = api.asked();
  // Six client calls each need at least one model call; the bound is a minimum because the CLI may
  // make more.
  ASSERT_GE(asked.size(), 6u) << "one model call at least per client call";
  // The client's text must have travelled through the bridge and the CLI into the first model
  // call.
  EXPECT_NE(asked[0].find("say hi"), std::string::npos) << asked[0];
}

}  // namespace
}  // namespace server::web_server::api_bridge::local_agent

namespace server::web_server::api_bridge::local_agent {
namespace {

// The service is taken by value, so the coroutine's frame keeps it alive until the preparation has
// finished.
boost::asio::awaitable<Prepared> prepare_one_shot(std::shared_ptr<LocalAgentService> service, LocalAgentTurn turn) {
  auto preparing = prepare_local_agent_turn(service->context(), std::move(turn));
  auto prepared = co_await std::move(preparing);
  co_return prepared;
}

// Holds its own share of the service in the same way until the stop has completed.
boost::asio::awaitable<void> stop_service(std::shared_ptr<LocalAgentService> service) {
  auto stopping = service->stop();
  co_await std::move(stopping);
}

// Uses a second service with its own starter and calls the preparation directly, without HTTP. The
// agent process starts but never answers the initialization, so only the startup deadline can end
// the attempt.
TEST_F(LocalAgentRoutes, AnAgentThatNeverInitializesIsGivenUp) {
  hm_test::ScriptedAgents deaf(supervisor_, home() / "deaf", {"--init=never"});
  fs::create_directories(home() / "deaf");
  auto service = LocalAgentService::start(io_.get_executor(), deaf.starter());
  // The bound is 180 s; the test shortens it, the message stays.
  service->context().startup_deadline = 1s;
  // The conversation fields are left empty, which makes this a one-shot turn with a ready-made
  // prompt.
  LocalAgentTurn turn{"claude",     "p1",       std::nullopt,
                      std::nullopt, workspace_, Json::parse(R"([{"type":"text","text":"hi"}])")};
  // Returns only when the deadline of 1 s has passed and the attempt was given up.
  auto prepared = run(prepare_one_shot(service, std::move(turn)));
  const auto* failed = hm_test::error_as<http::Refusal>(prepared);
  // Stops here if the preparation succeeded or failed in another way, because the lines below read
  // the refusal.
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->status(), http::Status::gateway_timeout);
  EXPECT_EQ(failed->message(), "agent startup did not become ready within 180s");
  // The process really was started, so the timeout is about its silence and not about a failed
  // start.
  ASSERT_TRUE(eventually([&] { return deaf.pid(0).has_value(); }));
  // Giving up also has to end the process; otherwise each failed start would leave one behind.
  EXPECT_TRUE(eventually([&] { return process_gone(*deaf.pid(0)); }));
  // Stopped while the starter's owner still exists, since both are locals of this test.
  run(stop_service(service));
}

}  // namespace
}  // namespace server::web_server::api_bridge::local_agent
