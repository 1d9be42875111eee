#include "hm_records/chat_event.hpp"

#include "fixture.hpp"

#include <gtest/gtest.h>

#include <string>

namespace hm_records::chat_event {
namespace {

const char* kThreadAgent =
    R"({"id":"a1","turn_id":"mat_1","name":"reviewer","agent_id":"codex","status":"running","branch":"b",)"
    R"("worktree":"/w","created_at":"2026-01-01T00:00:00.000Z","updated_at":"2026-01-01T00:00:00.000Z"})";
const char* kFullThreadAgent =
    R"({"id":"a1","turn_id":"mat_1","name":"reviewer","agent_id":"codex","profile_id":"p","session_id":"s",)"
    R"("status":"running","branch":"b","worktree":"/w","task":"review","last_error":"none","report":{"z":1,"a":2},)"
    R"("created_at":"2026-01-01T00:00:00.000Z","updated_at":"2026-01-01T00:00:00.000Z"})";

TEST(ChatEventRecords, EachEventIsWrittenAsTheFixtureAndReadBackFromIt) {
  const Json payload = Json::parse(R"({"z":1,"a":[true,null]})");
  struct Case {
    const char* fixture;
    ChatEvent event;
  };
  const Case cases[] = {
      {"config", Config{"web:1", {AgentInfo{"claude", "Claude Code", "Anthropic", false}}, "claude"}},
      {"config_without_agents", Config{"web:2", {}, "codex"}},
      {"agent_ready", AgentReady{"claude", "2.1.0"}},
      {"session_ready", SessionReady{"s1"}},
      {"session_info", SessionInfo{Json::parse(R"({"workspaceId":"general","workspacePath":"/w","threadId":"wt_1",)"
                                               R"("agent":{"id":"claude","name":"Claude Code"},"sessionId":"s1",)"
                                               R"("start":"new"})")}},
      {"session_mode", SessionMode{payload}},
      {"command_menu", CommandMenu{Json::array(), Json::parse(R"([{"name":"/x"}])")}},
      {"permission_request", PermissionRequest{"7", Json::parse(R"({"tool":"edit"})")}},
      {"multi_agent_turn",
       MultiAgentTurn{Json::parse(R"({"id":"mat_1","mode":"parallel","status":"running","agents":["a1"],)"
                                  R"("created_at":"t","updated_at":"t"})"),
                      {Json::parse(kThreadAgent), Json::parse(kFullThreadAgent)}}},
      {"subagent_status", SubagentStatus{Json::parse(kFullThreadAgent)}},
      {"subagent_acp_notification", SubagentAcpNotification{Json::parse(kThreadAgent), nullptr}},
      {"turn_status", TurnStatus{true}},
      {"replay_start", ReplayStart{"s1"}},
      {"replay_done", ReplayDone{"s1"}},
      {"preview_refresh", PreviewRefresh{}},
      {"system_text", SystemText{"caf\xc3\xa9 \"q\" a/b\n\t\x01"}},
      {"acp_notification", AcpNotification{payload}},
      {"agent_install", AgentInstall{"codex", "@agentclientprotocol/codex-acp@2.13.0", "running", 12,
                                     "npm http fetch GET 200 https://registry.npmjs.org/x 80ms"}},
      {"error", Error{"\xe5\x87\xba\xe9\x94\x99 \b\f\r\\"}},
  };
  for (const auto& c : cases) {
    const std::string bytes = testing::fixture("chat_event", c.fixture);
    auto written = chat_frame(c.event);
    ASSERT_TRUE(written.ok()) << c.fixture;
    EXPECT_EQ(*written, bytes) << c.fixture;
    EXPECT_EQ(read_chat_event(Json::parse(bytes)), c.event) << c.fixture;
  }
}

}  // namespace
}  // namespace hm_records::chat_event
