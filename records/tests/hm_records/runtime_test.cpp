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
  };
  testing::check_cases("runtime", cases);
}

}  // namespace
}  // namespace hm_records::runtime
