#include "hm_records/sessions.hpp"

#include "fixture.hpp"

#include <gtest/gtest.h>

namespace hm_records::sessions {
namespace {

using testing::both_ways;

TEST(SessionRecords, EachRecordIsWrittenAsTheFixtureAndReadBackFromIt) {
  const testing::Case cases[] = {
      {"launch_session", both_ways(LaunchSessionInfo{.agent_id = "codex",
                                                     .host_agent_id = "codex",
                                                     .session_id = "s1",
                                                     .title = "Title",
                                                     .workspace = "/w",
                                                     .updated_at = 9,
                                                     .short_id = "s1",
                                                     .active = true})},
      {"launch_session_of_a_hosted_thread",
       both_ways(LaunchSessionInfo{"codex", "claude", "p", "P", "deepseek", "DS", "s1", "Title", "/w", 9, "s1", true,
                                   false, "wt_1"})},
      {"run_state_running", both_ways(PtyRunState{PtyRunning{PtyTool::Claude}})},
      {"run_state_exited", both_ways(PtyRunState{PtyExited{PtyTool::QwenCode, 3}})},
      {"session_row",
       both_ways(SessionListItem{"s", PtyTool::Claude, {PtyExited{PtyTool::Claude, 3}}, 1700000000, "/p"})},
      {"created_session", both_ways(CreateSessionResponse{"c", PtyTool::Generic, 5, std::nullopt, std::string("pid")})},
  };
  testing::check_cases("sessions", cases);
}

}  // namespace
}  // namespace hm_records::sessions
