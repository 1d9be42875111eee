#include "hm_launcher/plan.hpp"

#include "common/config.hpp"
#include "hm_launcher/launch.hpp"
#include "support/error_text.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using hm_launcher::NativeLaunchInput;
using hm_launcher::Persist;
using hm_launcher::TerminalChoice;
using hm_launcher::plan::build_execution_plan;
using Args = std::vector<std::string>;

const Args kCodexTerminalArgs{"-c", "check_for_update_on_startup=false"};

class Planning : public hm_test::TempHomeTest {
 protected:
  Planning() : path_("PATH", (home() / "bin").c_str()) {
    for (const char* name : {"codex", "claude", "tool"}) hm_test::write_script(home() / "bin" / name, "exit 0");
  }
  NativeLaunchInput input(std::string agent) {
    NativeLaunchInput in;
    in.agent = std::move(agent);
    in.workspace = home();
    in.terminal = TerminalChoice::Xterm;
    return in;
  }
  std::string bin(const char* name) const { return (home() / "bin" / name).string(); }

 private:
  hm_test::ScopedEnv path_;
};

TEST_F(Planning, TheCommandComesFromTheFirstRuleThatApplies) {
  struct Case {
    const char* name;
    std::optional<fs::path> executable;
    std::optional<std::string> command;
    std::optional<std::string> session;
    std::string expected_command;
    Args expected_args;
  };
  fs::path real = home() / "bin" / "tool";
  fs::create_symlink(real, home() / "tool-link");
  for (const auto& c : std::vector<Case>{
           {"executable wins", home() / "tool-link", "claude -x", "s1", fs::canonical(real).string(),
            kCodexTerminalArgs},
           {"command wins over a session", std::nullopt, "tool --y", "s1", bin("tool") + " --y", kCodexTerminalArgs},
           {"resume",
            std::nullopt,
            std::nullopt,
            "s1",
            bin("codex"),
            {"-c", "check_for_update_on_startup=false", "resume", "s1"}},
           {"catalog command", std::nullopt, std::nullopt, std::nullopt, bin("codex"), kCodexTerminalArgs},
       }) {
    SCOPED_TRACE(c.name);
    NativeLaunchInput in = input("codex");
    in.executable_path = c.executable;
    in.command = c.command;
    in.session_id = c.session;
    auto plan = build_execution_plan(in, Persist::No);
    EXPECT_EQ(plan.command, c.expected_command);
    EXPECT_EQ(plan.args, c.expected_args);
  }
}

TEST_F(Planning, CatalogTerminalArgumentsAreAddedOnlyWhenNotAlreadyThereSideBySide) {
  struct Case {
    Args native;
    Args expected;
  };
  for (const auto& c : std::vector<Case>{
           {{"--a"}, {"-c", "check_for_update_on_startup=false", "--a"}},
           {{"--a", "-c", "check_for_update_on_startup=false"}, {"--a", "-c", "check_for_update_on_startup=false"}},
           {{"-c", "--a", "check_for_update_on_startup=false"},
            {"-c", "check_for_update_on_startup=false", "-c", "--a", "check_for_update_on_startup=false"}},
           {{"check_for_update_on_startup=false", "-c"},
            {"-c", "check_for_update_on_startup=false", "check_for_update_on_startup=false", "-c"}},
       }) {
    NativeLaunchInput in = input("codex");
    in.command = "codex";
    in.native_args = c.native;
    EXPECT_EQ(build_execution_plan(in, Persist::No).args, c.expected);
  }
}

TEST_F(Planning, TheLaunchEnvironmentWinsOverTheCatalogs) {
  NativeLaunchInput in = input("claude");
  in.env = {{"DISABLE_AUTOUPDATER", "0"}, {"OWN", "x"}};
  auto plan = build_execution_plan(in, Persist::No);
  EXPECT_EQ(plan.env,
            (std::map<std::string, std::string>{{"DISABLE_AUTOUPDATER", "0"}, {"DISABLE_UPDATES", "1"}, {"OWN", "x"}}));
}

TEST_F(Planning, TheWindowLabelFallsBackToTheProfileThenTheAgent) {
  NativeLaunchInput in = input("codex");
  EXPECT_EQ(build_execution_plan(in, Persist::No).window_label, "codex launch");
  in.profile_id = "work";
  EXPECT_EQ(build_execution_plan(in, Persist::No).window_label, "work");
  in.window_label = "Mine";
  EXPECT_EQ(build_execution_plan(in, Persist::No).window_label, "Mine");
}

TEST_F(Planning, ARelativeWorkspaceIsUsedInItsCanonicalForm) {
  fs::create_directories(home() / "a" / "b");
  fs::path before = fs::current_path();
  fs::current_path(home() / "a");
  NativeLaunchInput in = input("codex");
  in.workspace = "b/../b";
  auto plan = build_execution_plan(in, Persist::No);
  in.workspace.reset();
  auto current = build_execution_plan(in, Persist::No);
  fs::current_path(before);
  EXPECT_EQ(plan.workspace, fs::canonical(home() / "a" / "b"));
  EXPECT_EQ(current.workspace, fs::canonical(home() / "a"));
}

TEST_F(Planning, PlanningErrorsNameTheAgentOrThePath) {
  struct Case {
    const char* agent;
    std::optional<std::string> session;
    std::optional<fs::path> workspace;
    std::string error;
  };
  hm_test::write_file(home() / "file", "x");
  for (const auto& c : std::vector<Case>{
           {"mystery", std::nullopt, std::nullopt, "agent 'mystery' needs an explicit command or executablePath"},
           {"mystery", "s1", std::nullopt, "agent 'mystery' needs an explicit command or executablePath"},
           {"kiro", "s1", std::nullopt, "resume launch is not supported for agent 'kiro'"},
           {"codex", std::nullopt, home() / "file",
            "workspace is not a directory: " + fs::canonical(home() / "file").string()},
           {"codex", std::nullopt, home() / "gone",
            "workspace does not exist: " + (home() / "gone").string() + ": No such file or directory"},
       }) {
    SCOPED_TRACE(c.error);
    NativeLaunchInput in = input(c.agent);
    in.session_id = c.session;
    if (c.workspace) in.workspace = c.workspace;
    EXPECT_EQ(hm_test::error_of([&] { hm_launcher::dry_run(in); }), c.error);
  }
}

TEST_F(Planning, ADryRunWritesNeitherTheTerminalSettingNorAFoundExecutable) {
  NativeLaunchInput in = input("claude");
  in.terminal.reset();
  auto output = hm_launcher::dry_run(in);
  EXPECT_EQ(output.status, hm_launcher::LaunchStatus::DryRun);
  EXPECT_EQ(output.plan.command, bin("claude") + " --permission-mode acceptEdits");
  EXPECT_FALSE(output.script_path.has_value());
  EXPECT_FALSE(fs::exists(common::config::settings_path()));
  // The same plan for a launch settles both.
  build_execution_plan(in, Persist::Yes);
  auto settings = common::Json::parse(hm_test::read_file(common::config::settings_path()));
  EXPECT_EQ(settings["launcher"]["terminal"], "system-terminal");
  EXPECT_EQ(settings["launcher"]["agents"]["claude"]["executable"]["source"], "path_scan");
}

TEST(SecretMasking, NamesAreMatchedUpperCasedAndValuesNeverLookedAt) {
  for (const char* secret : {"GITHUB_TOKEN", "Api_Key", "OAUTH_URL", "AUTHOR", "db_password", "X_CREDENTIALS", "bearer",
                             "MY_SECRET_THING", "MY_APIKEY", "X_GOOG_KEY"}) {
    SCOPED_TRACE(secret);
    EXPECT_TRUE(hm_launcher::plan::should_redact_env_value(secret));
  }
  for (const char* plain : {"PATH", "TOKE_N", "HOME", "ANTHROPIC_BASE_URL"}) {
    SCOPED_TRACE(plain);
    EXPECT_FALSE(hm_launcher::plan::should_redact_env_value(plain));
  }
  hm_launcher::plan::ExecutionPlan plan;
  plan.env = {{"B_TOKEN", "b"}, {"A", "sk-looks-secret"}, {"a_auth", "c"}, {"BASE", "https://u:pw@gw.example/v1"}};
  plan.command = "codex";
  plan.args = {"-c",
               "model_providers.custom.base_url=\"https://u:pw@gw.example/v1?key=k1\"",
               "--flag",
               "--api-key=sk-1",
               "-c",
               "model_providers.custom.api_key=\"sk-2\"",
               "--prompt=explain the key=value parser",
               "--auth-token="};
  auto shown = hm_launcher::plan::redacted_execution_plan(plan);
  EXPECT_EQ(shown.env, (std::map<std::string, std::string>{{"A", "sk-looks-secret"},
                                                           {"B_TOKEN", "<redacted>"},
                                                           {"BASE", "https://***@gw.example/v1"},
                                                           {"a_auth", "<redacted>"}}));
  EXPECT_EQ(shown.args, (std::vector<std::string>{
                            "-c", "model_providers.custom.base_url=\"https://***@gw.example/v1?key=***\"", "--flag",
                            "--api-key=<redacted>", "-c", "model_providers.custom.api_key=<redacted>",
                            "--prompt=explain the key=value parser", "--auth-token=<redacted>"}));
}

}  // namespace
