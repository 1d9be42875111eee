#include "hm_records/runtime.hpp"

#include "fixture.hpp"

#include <gtest/gtest.h>

#include <string>

namespace hm_records::runtime {
namespace {

using common::Json;

using testing::both_ways;

TEST(RuntimeRecords, EachRecordIsWrittenAsTheFixtureAndReadBackFromIt) {
  const AgentRuntime row{
      .thread_id = "wt_1",
      .channel_kind = "workspace",
      .chat_id = "wt_1",
      .attached_routes = {{"web", "ws_wt_1"}},
      .cli_kind = "claude",
      .workspace = "/w",
      .busy = true,
      .agent_name = "claude-code",
      .multi_agent_turns = {Json::parse(R"({"id":"mat_1","mode":"collaboration","status":"running",)"
                                        R"("agents":["a1"],"created_at":"t","updated_at":"t"})")},
      .subagents = {Json::parse(
          R"({"id":"a1","turn_id":"mat_1","name":"reviewer","agent_id":"codex",)"
          R"("status":"running","branch":"b","worktree":"/wt","created_at":"t","updated_at":"t"})")},
  };
  const testing::Case cases[] = {
      {"agents_config",
       both_ways(AgentsConfig{{AgentInfo{"hm-agent", "Hollowmere Agent", "Built-in", true}}, "claude"})},
      {"agents_config_empty", both_ways(AgentsConfig{{}, "codex"})},
      {"attached_route", both_ways(AgentAttachedRoute{"telegram", "chat-9"})},
      {"agent_runtime", both_ways(row)},
      {"tunnel_running", both_ways(TunnelStatus{TunnelStatus::Running{}})},
      {"tunnel_awaiting_approval",
       both_ways(TunnelStatus{TunnelStatus::AwaitingApproval{"https://login.example/f/funnel"}})},
      {"tunnel_stopped", both_ways(TunnelStatus{TunnelStatus::Stopped{"killed"}})},
      {"tunnel_failed", both_ways(TunnelStatus{TunnelStatus::Failed{"no \"token\""}})},
      {"tunnel", both_ways(TunnelRuntime{"ngrok", "https://x", {TunnelStatus::Failed{"gone"}}, 7})},
      {"tunnel_without_url", both_ways(TunnelRuntime{"localtunnel", std::nullopt, {TunnelStatus::Running{}}, 0})},
      {"channel", both_ways(ChannelRuntime{"web", "web", {}, {}, ChannelStatus::Running, {}})},
      {"channel_of_a_plugin",
       both_ways(ChannelRuntime{"testchat", "testchat", "1.0.0", std::nullopt, ChannelStatus::Crashed, "exit 9"})},
  };
  testing::check_cases("runtime", cases);
}

}  // namespace
}  // namespace hm_records::runtime
