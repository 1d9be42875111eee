// The reply texts of the reporting chat commands, line by line.

#include "common/channels/prompt/command_texts.hpp"

#include "common/channels/prompt/command_handler.hpp"

#include "common/config/store.hpp"
#include "common/profiles.hpp"
#include "common/resources/agents.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace handler = common::channels::prompt::handler;
using common::workspace::manager::LaunchSession;
using common::workspace::registry::WorkspaceId;
using common::workspace::registry::WorkspaceRecord;
using common::workspace::threads::runtime::ThreadRuntimeState;
using common::workspace::threads::store::model::HostBinding;
using common::workspace::threads::store::model::WorkspaceThreadId;

// Builds by hand the part of a thread's state that the texts are checked against. Leaving out the
// session stands for a thread whose agent session has not started.
ThreadRuntimeState state_of(HostBinding host, std::optional<std::string> session = std::nullopt) {
  ThreadRuntimeState state;
  state.thread_id = WorkspaceThreadId::from("wt_1");
  state.workspace_id = WorkspaceId::from("ws_1");
  state.cwd = "/work/app";
  state.host_binding = std::move(host);
  state.session_id = std::move(session);
  return state;
}

// Counts bytes, not characters, so a character outside ASCII adds more than one. Any edit of the
// help text has to change this number too.
TEST(CommandTexts, HelpIsTheFixed510Bytes) { EXPECT_EQ(handler::kHelpText.size(), 510u); }

TEST(CommandTexts, StatusIsSixLinesWithDirectAndNotStartedForWhatIsMissing) {
  EXPECT_EQ(handler::format_status(state_of(HostBinding{"claude", std::nullopt})),
            "Status:\nWorkspace: ws_1 \u00b7 /work/app\nThread: wt_1\nAgent: claude\nProfile: direct\n"
            "Session: (not started)");
  // With a profile and a session set, both stand in place of the fallback words.
  EXPECT_EQ(handler::format_status(state_of(HostBinding{"codex", "work"}, "s-9")),
            "Status:\nWorkspace: ws_1 \u00b7 /work/app\nThread: wt_1\nAgent: codex\nProfile: work\nSession: s-9");
}

TEST(CommandTexts, EmptyListsAreTwoLinesWithoutHintOrTrailingLineFeed) {
  const ThreadRuntimeState state = state_of(HostBinding{"claude", std::nullopt});
  // The hint on switching is left out when there is nothing to switch to.
  EXPECT_EQ(handler::format_workspace_list({}, "ws_1"), "Workspaces:\n(none)");
  EXPECT_EQ(handler::format_session_list(state, {}), "Sessions in /work/app:\n(none)");
}

TEST(CommandTexts, WorkspacesInTheGivenOrderTheCurrentMarkedPathsShownLossily) {
  // The ids are given against their alphabetical order, so a sorted list would fail. The second
  // path holds a byte that is not UTF-8, which is shown as U+FFFD.
  const std::vector<WorkspaceRecord> workspaces = {
      {WorkspaceId::from("ws_b"), "/b", "B", false, false, "", ""},
      {WorkspaceId::from("ws_a"), std::string("/bad\xff") + "name", "A", false, false, "", ""}};
  EXPECT_EQ(handler::format_workspace_list(workspaces, "ws_a"),
            "Workspaces:\n- ws_b \u00b7 B \u00b7 /b\n* ws_a \u00b7 A \u00b7 /bad\ufffdname\n"
            "Switch with /workspace --switch <workspace_id>.");
}

TEST(CommandTexts, AgentsByTheirDisplayNameAnUnknownIdStandsForItself) {
  const std::vector<std::string> ids = {"claude", "nosuch"};
  // Read from the catalog, so that a new display name does not break the test.
  const std::string claude = common::resources::agent_by_id("claude")->display_name;
  EXPECT_EQ(handler::format_agent_list("claude", ids),
            "Agents:\n* claude \u00b7 " + claude + "\n- nosuch \u00b7 nosuch\nSwitch with /agent --switch <agent_id>.");
}

TEST(CommandTexts, SessionsShortenIdsNameOtherAgentsAndMarkTheCurrentOne) {
  // The current session is given by its full id, and the mark goes to the entry with that id,
  // although the list shows only "k7m2p9q4".
  const ThreadRuntimeState state = state_of(HostBinding{"claude", std::nullopt}, "k7m2p9q4-full");
  // Ids are cut after eight characters, not bytes: the second one keeps eight characters that take
  // 11 bytes in UTF-8. Its agent differs from the thread's, so it is named in brackets. The third
  // id is shorter than eight and stays whole, and its missing title leaves an empty field between
  // the dots.
  const std::vector<handler::ResumableSession> sessions = {
      {"claude", LaunchSession{"k7m2p9q4-full", std::nullopt, "Fix the build", 30, false}},
      {"codex", LaunchSession{"\u00e9t\u00e9-\u00e0-cinq-jours", std::nullopt, "Ship", 20, false}},
      {"claude", LaunchSession{"short", std::nullopt, std::nullopt, 10, false}}};
  EXPECT_EQ(handler::format_session_list(state, sessions),
            "Sessions in /work/app:\n"
            "* k7m2p9q4 \u00b7 Fix the build \u00b7 updated 30\n"
            "- \u00e9t\u00e9-\u00e0-ci [codex] \u00b7 Ship \u00b7 updated 20\n"
            "- short \u00b7  \u00b7 updated 10\n"
            "Switch with /session --switch <session_id>.");
}

// Profiles are saved to disk, so these checks need a home of their own.
class ProfileListText : public hm_test::TempHomeTest {};

TEST_F(ProfileListText, DirectFirstThenTheStoredOrderOnesTheAgentCannotUseStillListed) {
  common::profiles::ProfileDef work;
  work.id = "work";
  work.label = "Work";
  work.provider = "deepseek";
  // This is the only wire format switched on, and it decides which agents can use the profile.
  work.api_configs["anthropic"].enabled = true;
  common::profiles::save_profile(work);
  // A copy, so both profiles have the same provider and format and differ only in id and label.
  common::profiles::ProfileDef idle = work;
  idle.id = "idle";
  idle.label = "Idle";
  common::profiles::save_profile(idle);
  // Against the labels' order.
  const std::vector<std::string> order = {"work", "idle"};
  common::profiles::reorder_profiles(order);

  // Without a profile in the binding the mark goes to "direct". With "work" bound to kiro below,
  // the mark stays on "work" even though the line also calls it incompatible.
  EXPECT_EQ(handler::format_profile_list(state_of(HostBinding{"claude", std::nullopt})),
            "Profiles for claude:\n* direct \u00b7 Launch without Hollowmere profile\n"
            "- work \u00b7 Work \u00b7 deepseek\n- idle \u00b7 Idle \u00b7 deepseek\n"
            "Switch with /profile --switch <profile_id>.");
  // Kiro speaks none of the profiles' wire formats.
  EXPECT_EQ(
      handler::format_profile_list(state_of(HostBinding{"kiro", "work"})),
      "Profiles for kiro:\n- direct \u00b7 Launch without Hollowmere profile\n"
      "* work \u00b7 Work \u00b7 deepseek \u00b7 incompatible\n- idle \u00b7 Idle \u00b7 deepseek \u00b7 incompatible\n"
      "Switch with /profile --switch <profile_id>.");

  // No refusal means that the agent may be launched with the profile.
  struct Case {
    std::string profile;
    std::string agent;
    std::optional<std::string> refusal;
  };
  // The surrounding spaces in " work " are ignored. A profile that does not exist gets other words
  // than one that exists but does not fit the agent.
  const std::vector<Case> cases = {
      {"work", "claude", std::nullopt},
      {" work ", "claude", std::nullopt},
      {"work", "kiro", "Profile 'work' cannot launch agent 'kiro'."},
      {"nosuch", "claude", "Profile 'nosuch' was not found."},
      // The words for no profile load nothing, whatever the agent.
      {"none", "kiro", std::nullopt},
      {"OFF", "kiro", std::nullopt},
      {"direct", "kiro", std::nullopt},
  };
  for (const auto& [profile, agent, refusal] : cases)
    EXPECT_EQ(handler::validate_profile_for_agent(profile, agent), refusal) << profile << " " << agent;
}

}  // namespace
