/*
 * Checks how a stored launcher configuration becomes a launch: the preferred terminal, the planned
 * command with its arguments and environment, the JSON text handed to hm-launch, and the list of
 * recorded sessions. The fixture points PATH at a folder inside a temporary home, and tests write
 * settings.json or place programs there before they call the code under test. What they share is
 * therefore on disk and in the environment, so a setup step has to come before the call that reads
 * it. The remaining tests need no home and feed values straight to text and environment helpers.
 * Refusals are compared by their exact message, usually together with a check that nothing was
 * written.
 */
#include "hollowmere_desktop/profiles/launcher/codex.hpp"
#include "hollowmere_desktop/profiles/launcher/hm_launch.hpp"
#include "hollowmere_desktop/profiles/launcher/plan.hpp"
#include "hollowmere_desktop/profiles/terminal.hpp"

#include "common/auth/token.hpp"
#include "common/config/store.hpp"
#include "common/json.hpp"
#include "common/launch_sessions/archive.hpp"
#include "common/launch_sessions/listing.hpp"
#include "common/launch_sessions/observed.hpp"
#include "common/profiles.hpp"
#include "hollowmere_desktop/profiles/sessions.hpp"
#include "support/log_capture.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

namespace hollowmere_desktop::profiles {
namespace {

namespace fs = std::filesystem;
using common::Json;
using launcher::EnvList;
using launcher::LaunchPlanBuilder;
using terminal::TerminalChoice;

// Gives the message of whatever the work throws, or an empty string when it throws nothing.
// Comparing the result with a non-empty message therefore also fails when the expected refusal
// does not happen.
std::string error_of(const std::function<void()>& work) {
  try {
    work();
  } catch (const common::Error& e) {
    return e.message();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// Keeps order and duplicates, so callers can check where a variable stands in the list and how
// often it occurs.
std::vector<std::string> names(const EnvList& env) {
  std::vector<std::string> out;
  for (const auto& entry : env) out.push_back(entry.first);
  return out;
}

TEST(CodexText, TomlStringsAndOverrides) {
  // An apostrophe in the text decides the form. Without one, the text goes between single quotes
  // unchanged, so the double quotes in say "hi" need no escape. With one, it goes between double
  // quotes, and backslash, double quote, tab, newline and carriage return are escaped: it's a\b
  // becomes "it's a\\b".
  const std::pair<std::string, std::string> cases[] = {
      {"m1", "'m1'"},
      {"", "''"},
      {"it's", "\"it's\""},
      {"say \"hi\"", "'say \"hi\"'"},
      {"it's a\\b", "\"it's a\\\\b\""},
      {"it's\t\n\r\"x\"", "\"it's\\t\\n\\r\\\"x\\\"\""},
      {"line\nbreak", "'line\nbreak'"},
      {"it's\x01", "\"it's\x01\""},
  };
  for (const auto& [text, toml] : cases) EXPECT_EQ(launcher::codex::toml_string(text), toml) << text;
  // The list starts with an entry so that the check also shows appending: what was there stays,
  // and the override arrives as two separate arguments, -c and then key=value.
  std::vector<std::string> args{"x"};
  launcher::codex::push_config_arg(args, "model", "'m1'");
  EXPECT_EQ(args, (std::vector<std::string>{"x", "-c", "model='m1'"}));
}

// A home with a search path of its own: a program is "installed" when a
// test puts an executable file of its name there.
class LauncherHome : public hm_test::TempHomeTest {
 protected:
  LauncherHome()
      : bin_(home() / "bin"),
        path_env_("PATH", bin_.c_str()),
        tui_env_("HOLLOWMERE_HM_TUI_BIN", nullptr),
        runtime_env_("XDG_RUNTIME_DIR", nullptr) {
    fs::create_directories(bin_);
    fs::create_directories(workspace());
  }

  // The space in the folder name makes a path that is split on blanks fail the tests.
  fs::path workspace() const { return home() / "work space"; }

  // Can be called again for the same program: the file is rewritten and its mode replaced, which
  // is how a test turns a non-executable xterm into an executable one.
  void install(const std::string& program, unsigned mode = 0755) const {
    hm_test::write_file(bin_ / program, "#!/bin/sh\n");
    fs::permissions(bin_ / program, static_cast<fs::perms>(mode));
  }

  // Replaces the whole file without going through the setters, so a test can store values that the
  // setters would refuse, such as a terminal that is not installed.
  static void write_settings(const Json& settings) {
    hm_test::write_file(common::config::settings_path(), settings.dump(2));
  }

  static std::string settings_text() { return hm_test::read_file(common::config::settings_path()); }

  // Every agent works in workspace(), with the given terminal arguments.
  void agents_in_workspace(const Json& launcher_extra = Json::object()) const {
    Json agents = Json::object();
    for (const char* id : {"claude", "codex", "hm-agent", "kiro", "cursor", "gemini"})
      agents[id] = Json{{"workspace", workspace().string()}};
    // Only claude gets a launch argument. Tests look for --verbose to see that the stored
    // arguments reach the plan, and where in the list they land.
    agents["claude"]["launch_args"] = Json{{"terminal", {"--verbose"}}};
    Json launcher = launcher_extra;
    // Any "agents" member in the extra settings is replaced here; the other extra members are
    // kept.
    launcher["agents"] = agents;
    write_settings(Json{{"workspaces", Json::array()}, {"launcher", launcher}});
  }

  // Builds the profile in memory only. The plan builder and the bridge take the profile as a
  // value, so these tests do not need it in the profile store.
  static common::profiles::schema::ProfileDef profile(const std::string& id, const std::string& provider,
                                                      const std::string& api_type) {
    common::profiles::schema::ProfileDef p;
    p.id = id;
    p.label = "Profile " + id;
    p.provider = provider;
    p.credentials["api_key"] = "sk-provider";
    p.api_configs[api_type].enabled = true;
    return p;
  }

 private:
  // Must stay declared before path_env_: members are initialised in declaration order, and
  // path_env_ is built from this path.
  fs::path bin_;
  hm_test::ScopedEnv path_env_;
  hm_test::ScopedEnv tui_env_;
  hm_test::ScopedEnv runtime_env_;
};

using TerminalPrefs = LauncherHome;

TEST_F(TerminalPrefs, NothingStoredIsTheSystemTerminalAndAWriteCreatesTheSettings) {
  EXPECT_EQ(terminal::read_prefs_file(), terminal::LauncherPrefsFile{});
  EXPECT_EQ(terminal::read_preference(), TerminalChoice::SystemTerminal);
  // The program has to exist before the setter runs, because set_terminal refuses a terminal that
  // is not installed.
  install("kitty");
  terminal::set_terminal("kitty");
  const Json settings = common::config::read_settings_json();
  // Only the member that was set is written. The bridge mode stays absent instead of being stored
  // with its default, while the new document does get an empty workspace list.
  EXPECT_EQ(settings["launcher"], (Json{{"terminal", "kitty"}}));
  EXPECT_EQ(settings["workspaces"], Json::array());
  EXPECT_EQ(terminal::read_preference(), TerminalChoice::Kitty);
}

TEST_F(TerminalPrefs, DamagedMembersReadAsNothingAndTheNextWriteRemovesThem) {
  hm_test::LogCapture log("hollowmere_desktop");
  // A number is no terminal name, so the launcher record fails to parse as preferences. The
  // failure is logged and reads as nothing stored; it does not reach the caller as an error.
  write_settings(Json{{"launcher", {{"terminal", 5}, {"default_agent", "codex"}}}});
  EXPECT_EQ(terminal::read_prefs_file(), terminal::LauncherPrefsFile{});
  EXPECT_NE(log.text().find("[launcher] settings.json launcher prefs parse error: "), std::string::npos) << log.text();
  EXPECT_EQ(terminal::read_preference(), TerminalChoice::SystemTerminal);
  terminal::set_compatibility_bridge("on");
  // The write drops the damaged terminal but keeps default_agent, which is not one of the two
  // preferences this record is read for.
  EXPECT_EQ(common::config::read_settings_json()["launcher"],
            (Json{{"default_agent", "codex"}, {"compatibility_bridge", "on"}}));

  // One bad member empties both: the installed, stored terminal is ignored.
  install("xterm");
  // Mode names are matched by case, so "ON" is damaged even though "on" is valid.
  write_settings(Json{{"launcher", {{"terminal", "xterm"}, {"compatibility_bridge", "ON"}}}});
  EXPECT_EQ(terminal::read_prefs_file(), terminal::LauncherPrefsFile{});
  EXPECT_EQ(terminal::read_preference(), TerminalChoice::SystemTerminal);
  terminal::set_terminal("xterm");
  EXPECT_EQ(common::config::read_settings_json()["launcher"], (Json{{"terminal", "xterm"}}));
}

TEST_F(TerminalPrefs, OtherFormsOfTheRecordAreRead) {
  using terminal::CompatibilityBridgeMode;
  // An array is read by position, terminal first and bridge mode second, and needs both entries:
  // ["kitty","off"] gives both values, ["kitty"] gives none. A mode may also be an object whose
  // only key is its name with a null value. Null members count as absent.
  const std::pair<Json, terminal::LauncherPrefsFile> cases[] = {
      {Json::array({"kitty", "off"}), {"kitty", CompatibilityBridgeMode::Off}},
      {Json{{"compatibility_bridge", {{"auto", nullptr}}}}, {std::nullopt, CompatibilityBridgeMode::Auto}},
      {Json{{"terminal", nullptr}, {"compatibility_bridge", nullptr}}, {}},
      {Json::array({"kitty"}), {}},
      {Json("kitty"), {}},
  };
  for (const auto& [launcher, prefs] : cases)
    EXPECT_EQ(terminal::prefs_from_settings(Json{{"launcher", launcher}}), prefs) << launcher.dump();
}

TEST_F(TerminalPrefs, RefusalsWriteNothing) {
  install("kitty");
  write_settings(Json{{"launcher", {{"terminal", "kitty"}}}});
  const std::string before = settings_text();
  // Each call fails for a different reason. iterm2 is a known name that this platform does not
  // support, a leading space or a capital letter makes a name unknown since nothing is trimmed or
  // folded, and xterm is valid but has no program on the PATH.
  const std::pair<std::function<void()>, std::string> cases[] = {
      {[] { terminal::set_terminal("iterm2"); }, "terminal 'iterm2' is not supported on this platform"},
      {[] { terminal::set_terminal(" kitty"); }, "unknown terminal: ' kitty'"},
      {[] { terminal::set_terminal("Kitty"); }, "unknown terminal: 'Kitty'"},
      {[] { terminal::set_terminal("xterm"); }, "terminal 'xterm' is not installed"},
      {[] { terminal::set_compatibility_bridge("OFF"); }, "unknown compatibility bridge mode: 'OFF'"},
  };
  for (const auto& [call, message] : cases) EXPECT_EQ(error_of(call), message);
  // Compares the raw text, so a rewrite that changed only the formatting would be noticed too.
  EXPECT_EQ(settings_text(), before);
  terminal::set_compatibility_bridge("auto");
  EXPECT_EQ(common::config::read_settings_json()["launcher"],
            (Json{{"terminal", "kitty"}, {"compatibility_bridge", "auto"}}))
      << "auto is stored, not left out";
}

TEST_F(TerminalPrefs, InstalledMeansAnExecutableRegularFileOnThePath) {
  // Written directly because the setter would refuse wezterm while no such program exists. The
  // stored name and the effective choice are separate: the choice falls back now and returns to
  // wezterm once the program appears.
  write_settings(Json{{"launcher", {{"terminal", "wezterm"}}}});
  EXPECT_EQ(terminal::read_preference(), TerminalChoice::SystemTerminal) << "wezterm is gone";
  EXPECT_EQ(terminal::read_prefs_file().terminal, "wezterm") << "and stays stored";
  EXPECT_FALSE(terminal::is_installed(TerminalChoice::SystemTerminal));
  install("xterm", 0644);
  EXPECT_FALSE(terminal::is_installed(TerminalChoice::SystemTerminal)) << "not executable";
  // Directories normally carry execute bits, so a test of the execute permission alone would take
  // this folder for a program.
  fs::create_directories(home() / "bin" / "konsole");
  EXPECT_FALSE(terminal::is_installed(TerminalChoice::Konsole)) << "a folder";
  install("xterm", 0700);
  // The system terminal has no program of its own name here; it counts as installed as soon as
  // xterm can be run.
  EXPECT_TRUE(terminal::is_installed(TerminalChoice::SystemTerminal));
  EXPECT_TRUE(terminal::is_installed(TerminalChoice::Xterm));
  EXPECT_FALSE(terminal::is_installed(TerminalChoice::Iterm2));
  install("wezterm");
  EXPECT_EQ(terminal::read_preference(), TerminalChoice::Wezterm);
}

TEST_F(TerminalPrefs, WorkspacesAreCanonicalDirectories) {
  fs::create_directory_symlink(workspace(), home() / "link");
  EXPECT_EQ(terminal::canonical_workspace_path(home() / "link"), fs::canonical(workspace()));
  hm_test::write_file(home() / "file", "x");
  // The two refusals print different paths. A file exists and can be resolved, so its canonical
  // path is shown; a missing path cannot be resolved and is shown as it was given.
  EXPECT_EQ(error_of([&] { terminal::canonical_workspace_path(home() / "file"); }),
            "workspace is not a directory: " + fs::canonical(home() / "file").string());
  EXPECT_EQ(error_of([&] { terminal::canonical_workspace_path(home() / "missing"); }),
            "workspace does not exist: " + (home() / "missing").string());
}

using LaunchPlans = LauncherHome;

TEST_F(LaunchPlans, ADirectLaunchHasNoEnvironmentAndTheTerminalArguments) {
  agents_in_workspace();
  // The four values are the launch target, an optional profile, the launch id and an optional
  // session to resume. Without a profile the environment stays empty for claude, so the launch id
  // is not passed on to the program.
  const auto plan = LaunchPlanBuilder{"claude", std::nullopt, "id-1", std::nullopt}.build();
  EXPECT_TRUE(plan.env.empty());
  EXPECT_EQ(plan.args, (std::vector<std::string>{"--verbose"}));
  EXPECT_EQ(plan.cwd, fs::canonical(workspace()));
  EXPECT_EQ(plan.title, "Claude Code (direct)");
  // No claude program was installed on the test's PATH, so planning has to produce a command
  // without finding one there.
  EXPECT_FALSE(plan.command.empty());
  EXPECT_TRUE(plan.cleanup_paths.empty());
  EXPECT_FALSE(plan.macos_app_probe || plan.windows_process_probe || plan.windows_executable_path);

  const auto resumed = LaunchPlanBuilder{"claude", std::nullopt, "id-1", "s-1"}.build();
  EXPECT_TRUE(resumed.env.empty());
  // The stored arguments come first and the resume arguments follow. The session id is only
  // searched for, which leaves the form of the agent's resume option open.
  EXPECT_EQ(resumed.args.front(), "--verbose");
  EXPECT_NE(std::find(resumed.args.begin(), resumed.args.end(), "s-1"), resumed.args.end());
  EXPECT_EQ(resumed.title, "Claude Code (resume)");
}

TEST_F(LaunchPlans, RefusedRequests) {
  agents_in_workspace();
  const auto p1 = profile("p1", "deepseek", "anthropic");
  // Targets are matched by case, so "Claude" is unknown. The codex refusal comes from the profile,
  // which enables only the anthropic API type, and kiro is refused only because a session is
  // given.
  const std::pair<LaunchPlanBuilder, std::string> cases[] = {
      {{"", std::nullopt, "id", std::nullopt}, "launch target is required"},
      {{"cursor", p1, "id", std::nullopt}, "unsupported launch target: 'cursor'"},
      {{"kiro", std::nullopt, "id", "s-1"}, "resume launch is not supported for agent 'kiro'"},
      {{"Claude", std::nullopt, "id", std::nullopt}, "agent 'Claude' not found in the agent registry"},
      {{"codex", p1, "id", std::nullopt}, "profile 'p1' cannot launch 'codex'"},
  };
  for (const auto& [request, message] : cases) EXPECT_EQ(error_of([&] { request.build(); }), message);
  const LaunchPlanBuilder cursor{"cursor", std::nullopt, "id", std::nullopt};
  EXPECT_TRUE(cursor.build().title.ends_with(" (direct)")) << "a direct launch of cursor is planned";

  hm_test::write_file(home() / "a file", "x");
  // The workspace is checked while the plan is built, so a stored path that names a file stops the
  // launch with the same message as the terminal helper gives.
  write_settings(Json{{"launcher", {{"agents", {{"claude", {{"workspace", (home() / "a file").string()}}}}}}}});
  EXPECT_EQ(error_of([&] {
              LaunchPlanBuilder{"claude", std::nullopt, "id", std::nullopt}.build();
            }),
            "workspace is not a directory: " + fs::canonical(home() / "a file").string());
}

TEST_F(LaunchPlans, AProfileLaunchRendersTheProfileAndAddsTheLaunchContext) {
  agents_in_workspace();
  const auto p1 = profile("p1", "deepseek", "anthropic");
  const auto plan = LaunchPlanBuilder{"claude", p1, "launch-1", std::nullopt}.build();
  EXPECT_EQ(plan.title, "Profile p1");
  EXPECT_EQ(plan.args, (std::vector<std::string>{"--verbose"}));
  const auto env = names(plan.env);
  // Stops the test before the iterator arithmetic below, which would step outside a list with
  // fewer than three entries.
  ASSERT_GE(env.size(), 3u);
  // The context is appended after the rendered variables, so it can be read from the end: launch
  // id, profile id, target.
  EXPECT_EQ(std::vector<std::string>(env.end() - 3, env.end()),
            (std::vector<std::string>{"HOLLOWMERE_LAUNCH_ID", "HOLLOWMERE_PROFILE_ID", "HOLLOWMERE_LAUNCH_TARGET"}));
  EXPECT_EQ(plan.env.back().second, "claude");
  EXPECT_EQ(plan.env[plan.env.size() - 3].second, "launch-1");
  EXPECT_NE(std::find(env.begin(), env.end(), "ANTHROPIC_BASE_URL"), env.end());
  EXPECT_EQ(std::find(env.begin(), env.end(), "NO_PROXY"), env.end()) << "a direct route keeps the user's proxy";

  const auto resumed = LaunchPlanBuilder{"claude", p1, "launch-2", "s-9"}.build();
  EXPECT_EQ(resumed.title, "Profile p1 (resume)");
  EXPECT_EQ(resumed.args.front(), "--verbose");
  EXPECT_NE(std::find(resumed.args.begin(), resumed.args.end(), "s-9"), resumed.args.end());
}

TEST_F(LaunchPlans, TheBuiltInAgentOpensTheDashboard) {
  agents_in_workspace();
  install("hm-tui");
  // Destroyed before the fixture's own guard for the same variable, so the two are undone in
  // reverse order.
  hm_test::ScopedEnv tui("HOLLOWMERE_HM_TUI_BIN", (home() / "bin" / "hm-tui").c_str());
  const auto direct = LaunchPlanBuilder{"hm-agent", std::nullopt, "launch-1", std::nullopt}.build();
  EXPECT_EQ(direct.command, (home() / "bin" / "hm-tui").string());
  EXPECT_TRUE(direct.args.empty());
  // Unlike claude, the built-in agent gets a launch context even without a profile; only the
  // profile id is left out.
  EXPECT_EQ(names(direct.env), (std::vector<std::string>{"HOLLOWMERE_LAUNCH_ID", "HOLLOWMERE_LAUNCH_TARGET"}));
  EXPECT_TRUE(direct.title.ends_with(" (direct)")) << direct.title;

  const auto p1 = profile("p1", "deepseek", "anthropic");
  const auto resumed = LaunchPlanBuilder{"hm-agent", p1, "launch-2", "s-1"}.build();
  // The session to resume travels in an environment variable, the last one after the context.
  EXPECT_EQ(names(resumed.env), (std::vector<std::string>{"HOLLOWMERE_LAUNCH_ID", "HOLLOWMERE_PROFILE_ID",
                                                          "HOLLOWMERE_LAUNCH_TARGET", "HOLLOWMERE_SESSION_ID"}));
  EXPECT_EQ(resumed.title, "Profile p1 (resume)");
  EXPECT_FALSE(fs::exists(data() / "profile-state" / "p1")) << "nothing is rendered for the dashboard";
}

TEST(LaunchEnv, TheProxyBlockAndTheContextEachNameOnce) {
  // A bridged launch whose rendering already set a launch id and a proxy.
  EnvList env{{"HOLLOWMERE_LAUNCH_ID", "old"}, {"https_proxy", "http://proxy:1"}, {"A", "1"}};
  // The old https_proxy entry is removed, not edited in place, and a block of bypass variables is
  // appended. The context call then treats the old launch id the same way, which is why "A" ends
  // up first.
  launcher::append_local_bridge_proxy_bypass_env(env);
  common::profiles::schema::ProfileDef p;
  p.id = "p1";
  launcher::append_hollowmere_launch_context_env(env, &p, "codex", "new");
  const auto listed = names(env);
  for (const char* name : {"https_proxy", "NO_PROXY", "HOLLOWMERE_LAUNCH_ID"})
    EXPECT_EQ(std::count(listed.begin(), listed.end(), name), 1) << name;
  EXPECT_EQ(listed.front(), "A");
  // With "A" at index 0, index 5 is the fifth entry after it. The value must be empty, as the pair
  // searched for includes it.
  EXPECT_EQ(std::find(env.begin(), env.end(), std::pair<std::string, std::string>{"https_proxy", ""}) - env.begin(), 5)
      << "inside the proxy block";
  EXPECT_EQ(std::vector<std::string>(listed.end() - 3, listed.end()),
            (std::vector<std::string>{"HOLLOWMERE_LAUNCH_ID", "HOLLOWMERE_PROFILE_ID", "HOLLOWMERE_LAUNCH_TARGET"}));
  EXPECT_EQ(env[env.size() - 3].second, "new");

  // A null profile is allowed and leaves out HOLLOWMERE_PROFILE_ID instead of setting it to an
  // empty value.
  EnvList direct;
  launcher::append_hollowmere_launch_context_env(direct, nullptr, "hm-agent", "id");
  EXPECT_EQ(direct, (EnvList{{"HOLLOWMERE_LAUNCH_ID", "id"}, {"HOLLOWMERE_LAUNCH_TARGET", "hm-agent"}}));
}

using CompatibilityBridge = LauncherHome;

// Codex on a direct "openai-chat" route talks to the bridge with the bridge
// token, on the auth file's port.
TEST_F(CompatibilityBridge, TheOverridesPointCodexAtTheBridgeWithTheBridgeToken) {
  using common::auth::token::AuthToken;
  common::profiles::render::RenderedProfile rendered;
  rendered.args = {"-c", "model_providers.deepseek.env_key='OPENAI_API_KEY'"};
  // The second entry has to disappear: the final environment holds only the key variable, now with
  // the bridge token in place of the provider's key.
  rendered.env = {{"OPENAI_API_KEY", "sk-provider"}, {"HOLLOWMERE_CODEX_BASE_URL_AUTHORIZATION", "Basic x"}};
  const auto p1 = profile("p1", "deepseek", "openai-chat");
  // Must run before the auth file is written, since its absence is what causes this refusal.
  EXPECT_EQ(error_of([&] { launcher::bridge::apply_compatibility_bridge(p1, rendered); }),
            "local API bridge auth token is unavailable; restart Hollowmere");
  // The four tokens differ, so taking the wrong one would show in the environment check. The port
  // must reappear in the base URL below.
  common::auth::token::write_auth_file(23456, AuthToken("s"), AuthToken("m"), AuthToken("bridge-token"),
                                       AuthToken("a"));
  launcher::bridge::apply_compatibility_bridge(p1, rendered);
  // Three overrides at two arguments each make six, placed after the arguments that were already
  // rendered.
  const std::vector<std::string> tail(rendered.args.end() - 6, rendered.args.end());
  EXPECT_EQ(
      tail,
      (std::vector<std::string>{
          "-c",
          "model_providers.deepseek.base_url='http://127.0.0.1:23456/hm/local-api/p1/codex-openai-chat/openai-chat/v1'",
          "-c", "model_providers.deepseek.wire_api='responses'", "-c",
          "model_providers.deepseek.supports_websockets=false"}));
  EXPECT_EQ(rendered.env, (EnvList{{"OPENAI_API_KEY", "bridge-token"}}));
}

TEST(LaunchProfileFile, OneCompactLineInTheLaunchersOrder) {
  launcher::LaunchPlan plan;
  // B is given twice. The text has an object sorted by name in which the later value stands: B=1,
  // A=2, B=3 gives {"A":"2","B":"3"}.
  plan.env = {{"B", "1"}, {"A", "2"}, {"B", "3"}};
  plan.command = "claude";
  plan.args = {"--verbose", "a b"};
  plan.title = "Claude Code (direct)";
  plan.cwd = "/w";
  const auto direct = launcher::hm_launch::LaunchContext::direct("claude", std::nullopt);
  // The raw strings need the delimiter j because the window label ends in (direct)", whose )"
  // would close a plain raw string too early. Members without a value are written as null, not
  // left out.
  const std::string expected =
      R"j({"schemaVersion":1,"id":null,"agent":"claude","profileId":null,"launchTarget":null,"workspace":"/w",)j"
      R"j("sessionId":null,"terminal":"xterm","command":"claude","executablePath":null,)j"
      R"j("windowsExecutablePath":null,"windowLabel":"Claude Code (direct)","env":{"A":"2","B":"3"},)j"
      R"j("args":{"native":["--verbose","a b"]},"cleanupPaths":[],"macosAppProbe":null,"windowsProcessProbe":null})j";
  EXPECT_EQ(launcher::hm_launch::profile_text(plan, direct, TerminalChoice::Xterm), expected);
  common::profiles::schema::ProfileDef p;
  p.id = "p1";
  const Json record = Json::parse(launcher::hm_launch::profile_text(
      plan, launcher::hm_launch::LaunchContext::profile(p, "claude", "s"), TerminalChoice::SystemTerminal));
  EXPECT_EQ(record["id"], "p1");
  EXPECT_EQ(record["profileId"], "p1");
  EXPECT_EQ(record["agent"], "claude");
  EXPECT_EQ(record["launchTarget"], "claude");
  EXPECT_EQ(record["sessionId"], "s");
  EXPECT_EQ(record["terminal"], "system-terminal");
  // A lone 0xff byte is not valid UTF-8, so the path cannot be written as JSON. The caller gets
  // one fixed message in place of the JSON library's own.
  plan.cwd = "/w/\xff";
  EXPECT_EQ(error_of([&] { launcher::hm_launch::profile_text(plan, direct, TerminalChoice::Xterm); }),
            "serialize hm-launch profile");
}

TEST(LaunchProfileFile, TheLaunchersMessageWithoutItsCauses) {
  const std::pair<std::string, std::string> cases[] = {
      {"hm-launch: No supported Linux terminal command found for 'x'. Tried: y.\n\nCaused by:\n    z\n",
       "No supported Linux terminal command found for 'x'. Tried: y."},
      {"hm-launch: plain\n", "plain"},
      {"", ""},
      {"something else\n", "something else"},
  };
  // The "hm-launch: " prefix is removed if present, the text from the blank line before "Caused
  // by:" is cut, and the final newline goes. Text without the prefix is kept.
  for (const auto& [text, message] : cases) EXPECT_EQ(launcher::hm_launch::launcher_message(text), message);
}

}  // namespace
}  // namespace hollowmere_desktop::profiles

namespace hollowmere_desktop::profiles {
namespace {

using SessionList = LauncherHome;

TEST_F(SessionList, TheNewestTwentyFiveOfTheCanonicalAgentWithShortIds) {
  namespace ls = common::launch_sessions;
  ls::ObservedLaunchSessionStore store;
  const std::string key = ls::workspace_key(workspace());
  // Thirty sessions with times 1000 to 1029, so session-129 is the newest. The first two ids hold
  // multi-byte characters and are the oldest, which keeps them out of the first 25.
  for (int i = 0; i < 30; ++i) {
    const std::string session = i == 0 ? "é-short" : i == 1 ? "ééééééééé-long" : "session-" + std::to_string(100 + i);
    store.sessions.push_back({"launch-" + std::to_string(i), "claude", std::nullopt, session, key, "hollowmere-test",
                              static_cast<std::uint64_t>(1000 + i), static_cast<std::uint64_t>(1000 + i)});
  }
  // The same session recorded twice appears once.
  store.sessions.push_back({"launch-again", "claude", std::nullopt, "session-129", key, "hollowmere-test", 5, 5});
  {
    // The write function leaves locking to its caller. The inner scope releases the lock before
    // the archive and list calls that follow.
    std::lock_guard lock(ls::observed_store_lock());
    ASSERT_TRUE(ls::write_observed_store_unlocked(store));
  }
  ASSERT_TRUE(ls::archive_session("claude", workspace(), "session-128"));

  // The capital letter is deliberate: the agent name is resolved to its canonical id, as the
  // records are stored under "claude". Thirty distinct sessions less the archived one leave 29,
  // cut to 25.
  const auto listed = sessions::list_sessions("Claude", workspace().string(), false);
  ASSERT_EQ(listed.size(), 25u);
  EXPECT_EQ(listed.front().session_id, "session-129");
  EXPECT_EQ(listed[1].session_id, "session-127") << "the archived one is left out";
  EXPECT_EQ(listed.front().agent_id, "claude");
  // Session 129 was also recorded with time 5; the newer time is the one kept.
  EXPECT_EQ(listed.front().updated_at, 1029u);
  EXPECT_EQ(listed.front().short_id, "session-");
  EXPECT_FALSE(listed.front().archived);

  const auto all = sessions::list_sessions("claude", workspace().string(), true);
  ASSERT_EQ(all.size(), 25u);
  EXPECT_EQ(all[1].session_id, "session-128");
  EXPECT_TRUE(all[1].archived);
  const Json answer = sessions::sessions_json(all);
  // Compares text to fix the order of the members. Title and workspace are taken from the listed
  // value because only their place matters here.
  EXPECT_EQ(answer[0].dump(), R"({"agentId":"claude","sessionId":"session-129","title":")" + all[0].title +
                                  R"(","workspace":")" + all[0].workspace +
                                  R"(","updatedAt":1029,"shortId":"session-","archived":false})");

  // Short and multi-byte ids: the whole id, or 8 characters.
  store.sessions.resize(2);
  {
    std::lock_guard lock(ls::observed_store_lock());
    ASSERT_TRUE(ls::write_observed_store_unlocked(store));
  }
  const auto two = sessions::list_sessions("claude", workspace().string(), false);
  ASSERT_EQ(two.size(), 2u);
  // Eight characters, not bytes: each é takes two bytes in UTF-8, so this short id is sixteen
  // bytes long. The other id has seven characters and is shown whole.
  EXPECT_EQ(two[0].short_id, "éééééééé");
  EXPECT_EQ(two[1].short_id, "é-short");
  // An unknown agent gives an empty list, not an error.
  EXPECT_EQ(sessions::sessions_json(sessions::list_sessions("nobody", workspace().string(), true)), Json::array());
}

}  // namespace
}  // namespace hollowmere_desktop::profiles
