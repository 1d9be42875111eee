// The launcher's commands through hm-desktop-probe, as the window calls
// them: hm-launch is a recording stand-in (it copies the launch profile file
// it is given, with the permissions of the file and its folder) or the real
// program, and the profile files are looked at in hm-launch's private folder.

#include "probe_client.hpp"

#include "common/config/store.hpp"
#include "common/json_text.hpp"
#include "common/profiles.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace hm_desktop_probe_test {
namespace {

namespace fs = std::filesystem;
using common::Json;

constexpr const char* kRecordingLauncher = R"sh(#!/bin/sh
# $1 is --profile-path, $2 the file.
n=$(ls "$HM_RECORD" | grep -c "^profile-")
cp "$2" "$HM_RECORD/profile-$n.json"
stat -c %a "$2" > "$HM_RECORD/mode-$n"
stat -c %a "$(dirname "$2")" > "$HM_RECORD/folder-$n"
echo "$1" > "$HM_RECORD/flag-$n"
)sh";

constexpr const char* kFailingLauncher = R"sh(#!/bin/sh
printf "hm-launch: No supported Linux terminal command found for 'x'. Tried: y.\n\nCaused by:\n    z\n" >&2
exit 2
)sh";

class LaunchCommands : public hm_test::TempHomeTest {
 protected:
  LaunchCommands() {
    fs::create_directories(record());
    fs::create_directories(workspace());
    fs::create_directories(runtime());
    fs::permissions(runtime(), fs::perms::owner_all);
    fs::create_directories(home() / "bin");
    launcher_ = home() / "bin" / "recording-hm-launch";
    hm_test::write_file(launcher_, kRecordingLauncher);
    fs::permissions(launcher_, static_cast<fs::perms>(0755));
    Json agents = Json::object();
    for (const char* id : {"claude", "codex"}) agents[id] = Json{{"workspace", workspace().string()}};
    agents["claude"]["launch_args"] = Json{{"terminal", {"--verbose"}}};
    write_settings(Json{{"workspaces", Json::array()}, {"launcher", {{"agents", agents}}}});
  }

  fs::path record() const { return home() / "record"; }
  fs::path workspace() const { return home() / "work"; }
  fs::path runtime() const { return home() / "run"; }
  fs::path profile_folder() const { return runtime() / "hollowmere" / "launch" / "profiles"; }
  const fs::path& launcher() const { return launcher_; }

  static void write_settings(const Json& settings) {
    hm_test::write_file(common::config::settings_path(), settings.dump(2));
  }

  std::map<std::string, std::string> env(const fs::path& launcher) const {
    return {{"HOLLOWMERE_HM_LAUNCH_BIN", launcher.string()},
            {"HM_RECORD", record().string()},
            {"XDG_RUNTIME_DIR", runtime().string()}};
  }

  // The calls' answers, one probe for all.
  std::vector<Json> run(const std::vector<std::pair<std::string, Json>>& calls,
                        std::optional<fs::path> with_launcher = std::nullopt, std::vector<Json>* events = nullptr) {
    ProbeProcess probe(std::nullopt, env(with_launcher.value_or(launcher_)));
    std::vector<Json> answers = call_all(probe, calls);
    EXPECT_EQ(probe.finish(), 0);
    if (events) *events = probe.events();
    return answers;
  }

  Json recorded(int n) const {
    return common::json_text::parse_json(hm_test::read_file(record() / ("profile-" + std::to_string(n) + ".json")));
  }
  std::string recorded_text(int n) const {
    return hm_test::read_file(record() / ("profile-" + std::to_string(n) + ".json"));
  }
  std::string recorded_line(const std::string& what, int n) const {
    std::string text = hm_test::read_file(record() / (what + "-" + std::to_string(n)));
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }
  bool no_profile_files() const { return !fs::exists(profile_folder()) || fs::is_empty(profile_folder()); }

  static Json ok() { return Json{{"ok", true}, {"value", nullptr}}; }
  static Json failed(const std::string& text) { return Json{{"ok", false}, {"value", text}}; }

  static void save_anthropic_profile(const std::string& id) {
    common::profiles::schema::ProfileDef p;
    p.id = id;
    p.label = "Anthropic " + id;
    p.provider = "deepseek";
    p.auth_mode = common::profiles::schema::AuthMode::ApiKey;
    p.credentials["api_key"] = "sk-test";
    p.api_configs["anthropic"].enabled = true;
    common::profiles::save_profile(p);
  }

 private:
  fs::path launcher_;
};

TEST_F(LaunchCommands, ADirectLaunchWritesOneCompactRecordInAPrivateFileThatGoes) {
  const auto answers = run({{"profiles_launch_direct", {{"agentId", "claude"}}}});
  ASSERT_EQ(answers[0], ok());
  EXPECT_EQ(recorded_line("flag", 0), "--profile-path");
  EXPECT_EQ(recorded_line("mode", 0), "600");
  EXPECT_EQ(recorded_line("folder", 0), "700");
  const std::string text = recorded_text(0);
  const Json record = recorded(0);
  EXPECT_EQ(text, record.dump()) << "one compact line";
  std::vector<std::string> keys;
  for (const auto& item : record.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"schemaVersion", "id", "agent", "profileId", "launchTarget", "workspace",
                                            "sessionId", "terminal", "command", "executablePath",
                                            "windowsExecutablePath", "windowLabel", "env", "args", "cleanupPaths",
                                            "macosAppProbe", "windowsProcessProbe"}));
  EXPECT_EQ(record["id"], nullptr);
  EXPECT_EQ(record["profileId"], nullptr);
  EXPECT_EQ(record["launchTarget"], nullptr);
  EXPECT_EQ(record["sessionId"], nullptr);
  EXPECT_EQ(record["agent"], "claude");
  EXPECT_EQ(record["env"], Json::object()) << "a direct launch has no launch context";
  EXPECT_EQ(record["args"], (Json{{"native", {"--verbose"}}}));
  EXPECT_EQ(record["workspace"], fs::canonical(workspace()).string());
  EXPECT_TRUE(no_profile_files()) << "removed once hm-launch exited";
}

TEST_F(LaunchCommands, AProfileLaunchCarriesTheRenderedVariablesAndTheLaunchContext) {
  save_anthropic_profile("p1");
  const auto answers = run({{"profiles_launch", {{"id", "p1"}, {"launchTarget", "claude"}}},
                            {"profiles_launch", {{"id", "P1"}, {"launchTarget", "claude"}}},
                            {"profiles_launch", {{"id", "p1"}, {"launchTarget", "gemini"}}},
                            {"profiles_launch_direct", {{"agentId", "Claude"}}},
                            {"profiles_launch_direct_resume", {{"agentId", "Claude"}, {"sessionId", "s-1"}}}});
  EXPECT_EQ(answers[0], ok());
  EXPECT_EQ(answers[1], failed("profile 'P1' not found"));
  EXPECT_EQ(answers[2], failed("profile 'p1' cannot launch 'gemini'"));
  EXPECT_EQ(answers[3], failed("agent 'Claude' not found in the agent registry"));
  EXPECT_EQ(answers[4], ok());
  const Json profile = recorded(0);
  EXPECT_EQ(profile["id"], "p1");
  EXPECT_EQ(profile["profileId"], "p1");
  EXPECT_EQ(profile["agent"], "claude");
  EXPECT_EQ(profile["launchTarget"], "claude");
  EXPECT_EQ(profile["windowLabel"], "Anthropic p1");
  const Json& env = profile["env"];
  EXPECT_EQ(env["HOLLOWMERE_PROFILE_ID"], "p1");
  EXPECT_EQ(env["HOLLOWMERE_LAUNCH_TARGET"], "claude");
  EXPECT_EQ(env["HOLLOWMERE_LAUNCH_ID"].get<std::string>().size(), 36u);
  EXPECT_TRUE(env.contains("ANTHROPIC_BASE_URL")) << env.dump();
  std::vector<std::string> names;
  for (const auto& item : env.items()) names.push_back(item.key());
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  const Json resumed = recorded(1);
  EXPECT_EQ(resumed["agent"], "claude");
  EXPECT_EQ(resumed["sessionId"], "s-1");
  EXPECT_TRUE(no_profile_files());
}

TEST_F(LaunchCommands, TheDefaultLaunchFallsBackToADirectLaunch) {
  save_anthropic_profile("p1");
  Json settings = common::config::read_settings_json();
  settings["launcher"]["default_agent"] = "claude";
  settings["launcher"]["default_profile_id"] = "gone";
  write_settings(settings);
  const auto answers = run({{"profiles_launch_default", Json::object()}});
  EXPECT_EQ(answers[0], ok());
  EXPECT_EQ(recorded(0)["profileId"], nullptr);
  EXPECT_EQ(recorded(0)["agent"], "claude");
}

TEST_F(LaunchCommands, ALauncherThatCannotRunFailsTheLaunchAndLeavesNoFile) {
  fs::create_directories(home() / "a folder");
  const fs::path unexecutable = home() / "bin" / "plain";
  hm_test::write_file(unexecutable, "#!/bin/sh\n");
  fs::permissions(unexecutable, static_cast<fs::perms>(0644));
  const fs::path failing = home() / "bin" / "failing";
  hm_test::write_file(failing, kFailingLauncher);
  fs::permissions(failing, static_cast<fs::perms>(0755));
  const std::pair<fs::path, std::string> cases[] = {
      {home() / "a folder", "HOLLOWMERE_HM_LAUNCH_BIN is not a file: " + (home() / "a folder").string()},
      {unexecutable, "invoke hm-launch at " + unexecutable.string()},
      {failing, "No supported Linux terminal command found for 'x'. Tried: y."},
  };
  for (const auto& [program, message] : cases) {
    const auto answers = run({{"profiles_launch_direct", {{"agentId", "claude"}}}}, program);
    EXPECT_EQ(answers[0], failed(message)) << program;
    EXPECT_TRUE(no_profile_files()) << program;
  }
}

// hm-launch normally ends half a second after its terminal started; one that
// runs past the wait is taken as started, and its file goes when it ends.
TEST_F(LaunchCommands, ALauncherStillRunningAfterTheWaitKeepsItsFileUntilItEnds) {
  const fs::path slow = home() / "bin" / "slow";
  hm_test::write_file(slow, "#!/bin/sh\ncp \"$2\" \"$HM_RECORD/profile-0.json\"\nsleep 20\n");
  fs::permissions(slow, static_cast<fs::perms>(0755));
  ProbeProcess probe(std::nullopt, env(slow));
  const Json answer = probe.call(0, "profiles_launch_direct", {{"agentId", "claude"}});
  EXPECT_EQ(answer["ok"], true) << answer.dump();
  EXPECT_FALSE(no_profile_files()) << "hm-launch still reads it";
  EXPECT_EQ(probe.finish(std::chrono::seconds(120)), 0) << "the probe ends once the watch has ended";
  EXPECT_TRUE(no_profile_files());
  EXPECT_EQ(recorded(0)["agent"], "claude");
}

TEST_F(LaunchCommands, TheRealLauncherWithoutATerminalSaysSoAndLeavesNothing) {
  const fs::path real = fs::path(std::getenv("HM_TEST_BINARY_DIR")) / ".." / "launcher" / "hm-launch";
  ASSERT_TRUE(fs::exists(real));
  hm_test::write_file(home() / "bin" / "claude", "#!/bin/sh\n");
  fs::permissions(home() / "bin" / "claude", static_cast<fs::perms>(0755));
  ProbeProcess probe(std::nullopt, {{"HOLLOWMERE_HM_LAUNCH_BIN", real.string()},
                                    {"XDG_RUNTIME_DIR", runtime().string()},
                                    {"PATH", (home() / "bin").string()}});
  const Json answer = probe.call(0, "profiles_launch_direct", {{"agentId", "claude"}});
  EXPECT_EQ(probe.finish(), 0);
  ASSERT_FALSE(answer["ok"].get<bool>());
  EXPECT_TRUE(answer["value"].get<std::string>().starts_with("No supported Linux terminal command found"))
      << answer.dump();
  EXPECT_TRUE(no_profile_files());
  const fs::path scripts = runtime() / "hollowmere" / "launch" / "scripts";
  EXPECT_TRUE(!fs::exists(scripts) || fs::is_empty(scripts));
}

TEST_F(LaunchCommands, ThePreferenceSettersAndTheirNotice) {
  const std::string before = hm_test::read_file(common::config::settings_path());
  std::vector<Json> events;
  const auto refused = run({{"launcher_set_terminal", {{"terminalId", "iterm2"}}},
                            {"launcher_set_terminal", {{"terminalId", " kitty"}}},
                            {"launcher_set_terminal", {{"terminalId", "xterm"}}},
                            {"launcher_set_compatibility_bridge", {{"mode", "OFF"}}}},
                           std::nullopt, &events);
  EXPECT_EQ(refused[0], failed("terminal 'iterm2' is not supported on this platform"));
  EXPECT_EQ(refused[1], failed("unknown terminal: ' kitty'"));
  EXPECT_EQ(refused[3], failed("unknown compatibility bridge mode: 'OFF'"));
  if (refused[2] != ok()) {
    EXPECT_EQ(refused[2], failed("terminal 'xterm' is not installed"));
    EXPECT_EQ(hm_test::read_file(common::config::settings_path()), before);
  }
  EXPECT_TRUE(events.empty()) << "neither refusals nor the terminal send the notice";

  const auto stored =
      run({{"launcher_set_compatibility_bridge", {{"mode", "auto"}}},
           {"launcher_list_sessions",
            {{"agentId", "claude"}, {"workspacePath", workspace().string()}, {"includeArchived", true}}}},
          std::nullopt, &events);
  EXPECT_EQ(stored[0], ok());
  EXPECT_EQ(stored[1], (Json{{"ok", true}, {"value", Json::array()}})) << "no sessions is an empty list";
  EXPECT_EQ(events, (std::vector<Json>{Json{{"event", "launch-config-changed"}, {"payload", nullptr}}}));
  EXPECT_EQ(common::config::read_settings_json()["launcher"]["compatibility_bridge"], "auto");
}

}  // namespace
}  // namespace hm_desktop_probe_test
