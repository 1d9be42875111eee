// Every route operation against the real service: the request it describes
// reaches the route and the answer reads as its record.

#include "hm_client/ops.hpp"
#include "service_fixture.hpp"

#include <gtest/gtest.h>

namespace hm_tui::test {
namespace {

namespace ops = hm_client::ops;
namespace st = hm_client::sessions::types;

// The fixture puts one profile on disk and starts the service; the tests then send operations
// through execute() and check ok() before reading a record, so a failure prints the service's
// error. Calls within a test share one running service, so later steps see what earlier ones
// changed.
class RouteOperations : public ServiceTuiTest {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(data() / "profiles");
    // The credentials are empty although the mode is api_key: the profile only has to be listed,
    // not launched.
    hm_test::write_file(data() / "profiles" / "p1.json",
                        R"({"id":"p1","label":"One","provider":"custom","auth_mode":"api_key","credentials":{},)"
                        R"("api_configs":{"anthropic":{"enabled":true,"model":"m1"}}})");
    start();
  }
};

TEST_F(RouteOperations, ReadsEveryAnswerOfTheService) {
  auto http = transport();

  auto info = execute(http, ops::service::service_info());
  ASSERT_TRUE(info.ok()) << info.error().what();
  EXPECT_EQ(info->service, "hollowmere-server");
  EXPECT_EQ(info->port, port_);
  EXPECT_EQ(info->auth_mode, "token");

  auto workspaces = execute(http, ops::workspaces::workspaces());
  ASSERT_TRUE(workspaces.ok()) << workspaces.error().what();
  ASSERT_FALSE(workspaces->workspaces.empty());
  EXPECT_TRUE(workspaces->workspaces[0].is_default);
  EXPECT_EQ(workspaces->workspaces[0].path, workspaces->default_workspace);

  auto profiles = execute(http, ops::profiles::model_profiles());
  ASSERT_TRUE(profiles.ok()) << profiles.error().what();
  ASSERT_EQ(profiles->size(), 1u);
  EXPECT_EQ((*profiles)[0].id, "p1");
  EXPECT_EQ((*profiles)[0].auth_mode, hm_client::profiles::AuthMode::ApiKey);
  // The model comes from the enabled anthropic entry of p1.json, keyed by the API type.
  EXPECT_EQ((*profiles)[0].api_type_models.at("anthropic"), "m1");
  EXPECT_FALSE((*profiles)[0].launch_targets.empty());

  auto agents = execute(http, ops::runtime::runtime_agents());
  ASSERT_TRUE(agents.ok()) << agents.error().what();
  EXPECT_FALSE(agents->default_agent.empty());

  auto tunnels = execute(http, ops::runtime::runtime_tunnels());
  ASSERT_TRUE(tunnels.ok()) << tunnels.error().what();
  auto channels = execute(http, ops::runtime::runtime_channels());
  ASSERT_TRUE(channels.ok()) << channels.error().what();
  auto hosts = execute(http, ops::runtime::runtime_agent_hosts());
  ASSERT_TRUE(hosts.ok()) << hosts.error().what();
  // No chat has been started in this test, so no agent host is expected.
  EXPECT_TRUE(hosts->empty());

  // Started just before the sessions are read, so the list holds exactly this one and its id can
  // be compared.
  const auto terminal = start_sleeping_terminal();
  auto sessions = execute(http, ops::sessions::sessions());
  ASSERT_TRUE(sessions.ok()) << sessions.error().what();
  ASSERT_EQ(sessions->size(), 1u);
  EXPECT_EQ((*sessions)[0].session_id, terminal.session_id);
  // The status is checked by the position of its alternative, so reordering the alternatives
  // changes what 0 means here.
  EXPECT_EQ((*sessions)[0].status.value.index(), 0u);

  // Building the batch can fail before anything is sent, so its result is checked apart from the
  // service's answer.
  auto batch = ops::sessions::launch_sessions_batch({"codex", "claude"}, {home().string()}, false, 50);
  ASSERT_TRUE(batch.ok());
  auto launch_sessions = execute(http, std::move(*batch));
  ASSERT_TRUE(launch_sessions.ok()) << launch_sessions.error().what();
  // An unknown agent name passes the builder; the HTTP 400 below shows that the service is the one
  // refusing it.
  auto refused = ops::sessions::launch_sessions_batch({"nope"}, {}, std::nullopt, std::nullopt);
  auto refused_answer = execute(http, std::move(*refused));
  ASSERT_FALSE(refused_answer.ok());
  // The service's reason stands in the message as a quoted JSON string, hence the escaped quotes.
  EXPECT_STREQ(refused_answer.error().what(), "client error: server returned HTTP 400: \"Unknown agent 'nope'\"");
}

TEST_F(RouteOperations, LauncherPreferenceWritesAnswerTheWholePreferences) {
  auto http = transport();
  auto prefs = execute(http, ops::launcher::launcher_preferences());
  ASSERT_TRUE(prefs.ok()) << prefs.error().what();

  // Each write returns the preferences after the change, so the checks read that answer and need
  // no second GET.
  auto selected = execute(http, std::move(*ops::launcher::launcher_set_selected_agent("claude")));
  ASSERT_TRUE(selected.ok()) << selected.error().what();
  EXPECT_EQ(selected->selected_agent, "claude");

  // The id has to match the profile written in SetUp.
  auto chosen = execute(http, std::move(*ops::launcher::launcher_set_agent_profile("claude", "p1")));
  ASSERT_TRUE(chosen.ok()) << chosen.error().what();
  // at() throws when claude has no entry, which fails the test as well.
  EXPECT_EQ(chosen->agent_preferences.at("claude").profile_id, "p1");
  // No profile is written as null, which clears the choice.
  auto cleared = execute(http, std::move(*ops::launcher::launcher_set_agent_profile("claude", std::nullopt)));
  ASSERT_TRUE(cleared.ok()) << cleared.error().what();
  const auto entry = cleared->agent_preferences.find("claude");
  // Both forms of a cleared choice are accepted: claude's entry is gone, or it remains without a
  // profile_id.
  EXPECT_TRUE(entry == cleared->agent_preferences.end() || !entry->second.profile_id);

  const std::string folder = (home() / "project").string();
  // The folder is made before its path is sent, so the request names a directory that exists.
  std::filesystem::create_directories(folder);
  auto workspace = execute(http, std::move(*ops::launcher::launcher_set_agent_workspace("claude", folder)));
  ASSERT_TRUE(workspace.ok()) << workspace.error().what();
  EXPECT_EQ(workspace->agent_preferences.at("claude").workspace, folder);

  auto unknown = execute(http, std::move(*ops::launcher::launcher_set_selected_agent("nope")));
  ASSERT_FALSE(unknown.ok());
  // This route words its refusal differently from the batch route, with a lower-case "unknown
  // agent:" and a colon, so the two expected texts are not interchangeable.
  EXPECT_STREQ(unknown.error().what(), "client error: server returned HTTP 400: \"unknown agent: 'nope'\"");
}

}  // namespace
}  // namespace hm_tui::test
