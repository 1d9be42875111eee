#include "server/api_types/chat_event.hpp"

#include <gtest/gtest.h>

namespace server::api_types {
namespace {

using common::Json;
using namespace chat_event;

namespace model = common::workspace::threads::store::model;

// A subagent without profile, session, task, error or report: those members are left out.
model::ThreadAgent bare_agent() {
  model::ThreadAgent agent;
  agent.id = model::ThreadAgentId::from("a1");
  agent.turn_id = model::MultiAgentTurnId::from("mat_1");
  agent.name = "reviewer";
  agent.agent_id = "codex";
  agent.status = model::ThreadAgentStatus::Running;
  agent.branch = "b";
  agent.worktree = "/w";
  agent.created_at = agent.updated_at = "2026-01-01T00:00:00.000Z";
  return agent;
}
const char* kThreadAgent =
    R"({"id":"a1","turn_id":"mat_1","name":"reviewer","agent_id":"codex","status":"running","branch":"b",)"
    R"("worktree":"/w","created_at":"2026-01-01T00:00:00.000Z","updated_at":"2026-01-01T00:00:00.000Z"})";

model::ThreadAgent full_agent() {
  model::ThreadAgent agent = bare_agent();
  agent.profile_id = "p";
  agent.session_id = "s";
  agent.task = "review";
  agent.last_error = "none";
  agent.report = Json::parse(R"({"z":1,"a":2})");
  return agent;
}
const char* kFullThreadAgent =
    R"({"id":"a1","turn_id":"mat_1","name":"reviewer","agent_id":"codex","profile_id":"p","session_id":"s",)"
    R"("status":"running","branch":"b","worktree":"/w","task":"review","last_error":"none","report":{"z":1,"a":2},)"
    R"("created_at":"2026-01-01T00:00:00.000Z","updated_at":"2026-01-01T00:00:00.000Z"})";

const model::MultiAgentTurn kTurnRecord{model::MultiAgentTurnId::from("mat_1"),
                                        model::MultiAgentTurnMode::Parallel,
                                        model::ThreadAgentStatus::Running,
                                        {model::ThreadAgentId::from("a1")},
                                        "t",
                                        "t"};
const char* kTurn =
    R"({"id":"mat_1","mode":"parallel","status":"running","agents":["a1"],"created_at":"t","updated_at":"t"})";
const char* kSessionInfo =
    R"({"workspaceId":"general","workspacePath":"/w","threadId":"wt_1","agent":{"id":"claude","name":"Claude Code"},)"
    R"("sessionId":"s1","start":"new"})";

std::string frame(const ChatEvent& event) {
  auto text = chat_frame(event);
  EXPECT_TRUE(text.ok());
  return text.ok() ? *text : std::string();
}

TEST(ChatEvent, EveryFrameExactly) {
  // Member order inside free JSON stays as inserted.
  Json payload = Json::object();
  payload["z"] = 1;
  payload["a"] = Json::array({true, nullptr});
  struct Case {
    ChatEvent event;
    std::string expected;
  };
  const Case cases[] = {
      {Config{"web:1", {AgentInfo{"claude", "Claude Code", "Anthropic", false}}, "claude"},
       R"({"kind":"config","channel_id":"web:1","agents":[{"id":"claude","name":"Claude Code",)"
       R"("description":"Anthropic","requires_profile":false}],"default_agent":"claude"})"},
      {Config{"web:2", {}, "codex"}, R"({"kind":"config","channel_id":"web:2","agents":[],"default_agent":"codex"})"},
      {AgentReady{"claude", "2.1.0"}, R"({"kind":"agent_ready","agent":"claude","version":"2.1.0"})"},
      {SessionReady{"s1"}, R"({"kind":"session_ready","session_id":"s1"})"},
      {SessionInfo{Json::parse(kSessionInfo)}, std::string(R"({"kind":"session_info","info":)") + kSessionInfo + "}"},
      {SessionMode{payload}, R"({"kind":"session_mode","session_mode":{"z":1,"a":[true,null]}})"},
      {CommandMenu{Json::array(), Json::parse(R"([{"name":"/x"}])")},
       R"({"kind":"command_menu","system_commands":[],"agent_commands":[{"name":"/x"}]})"},
      {PermissionRequest{"7", Json::parse(R"({"tool":"edit"})")},
       R"({"kind":"permission_request","request_id":"7","request":{"tool":"edit"}})"},
      {chat_event::MultiAgentTurn{model::write_record(kTurnRecord),
                                  {model::write_record(bare_agent()), model::write_record(full_agent())}},
       std::string(R"({"kind":"multi_agent_turn","turn":)") + kTurn + R"(,"agents":[)" + kThreadAgent + "," +
           kFullThreadAgent + "]}"},
      {SubagentStatus{model::write_record(bare_agent())},
       std::string(R"({"kind":"subagent_status","agent":)") + kThreadAgent + "}"},
      {SubagentStatus{model::write_record(full_agent())},
       std::string(R"({"kind":"subagent_status","agent":)") + kFullThreadAgent + "}"},
      {SubagentAcpNotification{model::write_record(bare_agent()), nullptr},
       std::string(R"({"kind":"subagent_acp_notification","agent":)") + kThreadAgent + R"(,"payload":null})"},
      {TurnStatus{true}, R"({"kind":"turn_status","active":true})"},
      {TurnStatus{false}, R"({"kind":"turn_status","active":false})"},
      {ReplayStart{"s1"}, R"({"kind":"replay_start","session_id":"s1"})"},
      {ReplayDone{"s1"}, R"({"kind":"replay_done","session_id":"s1"})"},
      {PreviewRefresh{}, R"({"kind":"preview_refresh"})"},
      {SystemText{"caf\xc3\xa9 \"q\" a/b\n\t\x01"},
       "{\"kind\":\"system_text\",\"text\":\"caf\xc3\xa9 \\\"q\\\" a/b\\n\\t\\u0001\"}"},
      {AcpNotification{nullptr}, R"({"kind":"acp_notification","payload":null})"},
      {AcpNotification{payload}, R"({"kind":"acp_notification","payload":{"z":1,"a":[true,null]}})"},
      {Error{""}, R"({"kind":"error","error":""})"},
      {Error{"\xe5\x87\xba\xe9\x94\x99 \b\f\r\\"},
       "{\"kind\":\"error\",\"error\":\"\xe5\x87\xba\xe9\x94\x99 \\b\\f\\r\\\\\"}"},
  };
  for (const auto& c : cases) EXPECT_EQ(frame(c.event), c.expected);
}

TEST(ChatEvent, TextThatIsNotUtf8CannotBeSent) {
  auto text = chat_frame(SystemText{"bad \xff"});
  EXPECT_FALSE(text.ok());
}

}  // namespace
}  // namespace server::api_types
