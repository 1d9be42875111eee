#include "hm_records/launcher.hpp"

#include "fixture.hpp"

#include <gtest/gtest.h>

#include <string>

namespace hm_records::launcher {
namespace {

using common::Json;

// Written as the fixture, and read back from it to the record it was written from.
using testing::both_ways;

TEST(LauncherRecords, EachRecordIsWrittenAsTheFixtureAndReadBackFromIt) {
  const LauncherAgentPreferenceSummary full{"p", "/w", "/bin/claude", Json::parse(R"({"terminal":["--x"]})")};
  const LauncherPreferencesResponse preferences{
      .selected_agent = "claude",
      .default_agent = "codex",
      .enabled_agents = {"claude", "codex"},
      .agent_preferences = {{"codex", {}}, {"claude", full}},
      .local_agent_api_enabled = true,
      .local_agent_api_agents = {"claude"},
      .profile_connections = Json::parse(
          R"({"p1":{"claude":{"selectedApiType":"anthropic"}},"p2":{"codex":{"selectedApiType":"anthropic"}}})"),
  };
  const testing::Case cases[] = {
      {"preference_empty", both_ways(LauncherAgentPreferenceSummary{})},
      {"preference_full", both_ways(full)},
      {"preferences", both_ways(preferences)},
      {"agent_profile_body", both_ways(AgentProfileBody{"claude", "p1"})},
      {"agent_profile_body_cleared", both_ways(AgentProfileBody{"claude", std::nullopt})},
      {"selected_agent_body", both_ways(SelectedAgentBody{"codex"})},
      {"agent_workspace_body", both_ways(AgentWorkspaceBody{"codex", " ~/a b"})},
  };
  testing::check_cases("launcher", cases);
}

}  // namespace
}  // namespace hm_records::launcher
