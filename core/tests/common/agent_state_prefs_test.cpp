// Reading, resolving and writing the launcher preferences in settings.json.
#include "common/agent_state.hpp"

#include "common/config/store.hpp"
#include "common/config/view.hpp"
#include "common/error.hpp"
#include "support/error_text.hpp"
#include "support/log_capture.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace common::agent_state {
namespace {

namespace fs = std::filesystem;
using common::Json;
using common::config::Config;
using hm_test::read_file;
using hm_test::write_file;

using hm_test::error_of;

Config config_with(std::string default_agent, std::vector<std::string> enabled) {
  Config c = Config::defaults();
  c.default_agent = std::move(default_agent);
  c.enabled_agents = std::move(enabled);
  return c;
}

AgentsPrefsFile prefs_of(const char* launcher) {
  return prefs_from_settings_json(Json{{"launcher", Json::parse(launcher)}});
}

std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

class LauncherPrefs : public hm_test::TempHomeTest {
 protected:
  fs::path settings() const { return data() / "settings.json"; }
  void write_settings(const std::string& text) {
    fs::create_directories(data());
    write_file(settings(), text);
  }
  Json stored() const { return Json::parse(read_file(settings())); }
};

TEST_F(LauncherPrefs, UnreadableLauncherReadsAsEmptyWithOneWarningPerRead) {
  hm_test::LogCapture warnings("common::agent_state");
  for (const char* launcher :
       {R"("kitty")", "null", R"({"selected_agent":5})", R"({"agents":{"codex":{"executable":{"version":"1"}}}})",
        R"({"agents":{"codex":{"executable":{"path":"/x","rank":-1}}}})"}) {
    EXPECT_EQ(prefs_of(launcher), AgentsPrefsFile{}) << launcher;
  }
  std::string text = warnings.text();
  size_t lines = std::count(text.begin(), text.end(), '\n');
  EXPECT_EQ(lines, 5u) << text;
  EXPECT_NE(text.find("[launcher] settings.json launcher prefs parse error: missing field `path`\n"), std::string::npos)
      << text;
  // Absent, or a root that is no object: empty, silently.
  EXPECT_EQ(prefs_from_settings_json(Json::array()), AgentsPrefsFile{});
  EXPECT_EQ(prefs_from_settings_json(Json::object()), AgentsPrefsFile{});
  EXPECT_EQ(warnings.text(), text);
}

TEST_F(LauncherPrefs, ReadingGoesToTheFileEveryTime) {
  EXPECT_EQ(read_prefs(), AgentsPrefsFile{}) << "no settings.json";
  write_settings(R"({"launcher":{"selected_agent":"gemini"},"default_agent":"pi"})");
  EXPECT_EQ(read_prefs().selected_agent, "gemini");
  write_settings(R"({"launcher":{"selected_agent":"codex"}})");
  EXPECT_EQ(read_prefs().selected_agent, "codex");
  write_settings("not json");
  EXPECT_EQ(read_prefs(), AgentsPrefsFile{});
  auto [config, prefs] = read_config_and_prefs();
  EXPECT_EQ(config, common::config::config_from_settings_json(Json::object()));
  EXPECT_EQ(prefs, AgentsPrefsFile{});
  write_settings(R"({"launcher":{"default_agent":"gemini"},"default_agent":"pi"})");
  auto [config2, prefs2] = read_config_and_prefs();
  EXPECT_EQ(config2.default_agent, "pi");
  EXPECT_EQ(prefs2.default_agent, "gemini");
}

TEST(ResolveAgents, CandidatesDefaultsAndSelection) {
  struct Case {
    const char* launcher;
    Config config;
    std::string selected, default_agent;
  };
  const Case cases[] = {
      {"{}", config_with("claude", {}), "claude", "claude"},
      {R"({"selected_agent":"  Codex "})", config_with("claude", {"claude", "codex"}), "codex", "claude"},
      {R"({"selected_agent":"OPENAI-CODEX"})", config_with("claude", {}), "codex", "claude"},
      // Not enabled: passed over.
      {R"({"selected_agent":"gemini","default_agent":"codex"})", config_with("claude", {"claude", "codex"}), "codex",
       "codex"},
      {R"({"selected_agent":"gemini","default_agent":"pi"})", config_with("claude", {"claude", "codex"}), "claude",
       "claude"},
      // Unknown to the catalog: trimmed only, and only without an enabled list.
      {R"({"selected_agent":" my-agent "})", config_with("claude", {}), "my-agent", "claude"},
      {R"({"selected_agent":" my-agent "})", config_with("claude", {"codex"}), "codex", "codex"},
      {R"({"selected_agent":"  ","default_agent":""})", config_with("kiro", {"gemini", "codex"}), "gemini", "gemini"},
      // The first enabled id is taken through the catalog, else unchanged.
      {"{}", config_with("kiro", {"GEMINI-CLI"}), "gemini", "gemini"},
      {"{}", config_with("kiro", {" odd "}), " odd ", " odd "},
      {"{}", config_with("", {}), "codex", "codex"},
  };
  for (const Case& c : cases) {
    AgentsPrefsFile prefs = prefs_of(c.launcher);
    EXPECT_EQ(resolve_selected_agent(prefs, c.config), c.selected) << c.launcher;
    EXPECT_EQ(resolve_default_agent(prefs, c.config), c.default_agent) << c.launcher;
  }
}

TEST(ResolveAgents, ProfilesWorkspacesExecutablesAndArguments) {
  Config config = config_with("claude", {});
  config.default_workspace = "/default/ws";
  AgentsPrefsFile prefs = prefs_of(R"({
    "default_agent": "claude",
    "agents": {
      "claude": {"profile_id": "p", "workspace": ""},
      "codex": {"profile_id": "  q  ", "workspace": "  ", "executable": {"path": ""},
                "launch_args": {"terminal": ["-t"]}},
      "gemini": {"profile_id": "   ", "workspace": "/g", "executable": {"path": "/bin/gemini", "rank": 3},
                 "launch_args": {"acp": ["--acp", ""]}}
    }
  })");
  // The default agent takes the default profile, here none, never its own.
  EXPECT_EQ(resolve_default_profile(prefs, config, "claude"), std::nullopt);
  EXPECT_EQ(resolve_agent_profile(prefs, "claude"), "p");
  EXPECT_EQ(resolve_default_profile(prefs, config, "codex"), "q");
  AgentsPrefsFile without_default = prefs;
  without_default.default_agent.reset();
  EXPECT_EQ(resolve_default_profile(without_default, config, "claude"), "p");
  AgentsPrefsFile with_default_profile = prefs;
  with_default_profile.default_profile_id = " d ";
  EXPECT_EQ(resolve_default_profile(with_default_profile, config, "CLAUDE-CODE"), "d");
  EXPECT_EQ(resolve_agent_profile(prefs, "gemini"), std::nullopt);

  EXPECT_EQ(resolve_agent_workspace(prefs, config, "claude"), "/default/ws") << "empty means not configured";
  EXPECT_EQ(configured_agent_workspace(prefs, "codex"), fs::path("  "));
  EXPECT_EQ(resolve_agent_workspace(prefs, config, "Gemini-CLI"), "/g");
  EXPECT_EQ(resolve_agent_workspace(prefs, config, "pi"), "/default/ws");

  EXPECT_EQ(resolve_agent_executable(prefs, "codex"), std::nullopt);
  EXPECT_EQ(resolve_agent_executable_path(prefs, "codex"), std::nullopt);
  EXPECT_EQ(resolve_agent_executable(prefs, "gemini")->rank, 3u);
  EXPECT_EQ(resolve_agent_executable_path(prefs, "gemini"), fs::path("/bin/gemini"));

  EXPECT_EQ(resolve_agent_acp_args(prefs, "gemini"), (std::vector<std::string>{"--acp", ""}));
  EXPECT_TRUE(resolve_agent_acp_args(prefs, "codex").empty());
  EXPECT_EQ(resolve_agent_terminal_args(prefs, "codex"), (std::vector<std::string>{"-t"}));
  EXPECT_TRUE(resolve_agent_terminal_args(prefs, "pi").empty());
  // An unknown agent is looked up as given, untrimmed.
  AgentsPrefsFile odd = prefs_of(R"({"agents":{"mine":{"profile_id":"m"}}})");
  EXPECT_EQ(resolve_agent_profile(odd, "mine"), "m");
  EXPECT_EQ(resolve_agent_profile(odd, " mine"), std::nullopt);

  auto manual = AgentExecutablePreference::manual("/usr/bin/x");
  EXPECT_EQ(common::record::to_compact(manual),
            R"({"path":"/usr/bin/x","source":"manual_path","source_label":"Manual path","rank":0})");
}

TEST_F(LauncherPrefs, FirstWriteAppendsTheLauncherAtTheEnd) {
  write_settings(R"({"workspaces":[],"theme":"dark"})");
  write_selected_agent("claude");
  EXPECT_EQ(read_file(settings()),
            "{\n  \"workspaces\": [],\n  \"theme\": \"dark\",\n  \"launcher\": {\n    \"selected_agent\": \"claude\"\n "
            " }\n}");
}

TEST_F(LauncherPrefs, EntriesAreCreatedAndDroppedWhenEmpty) {
  write_settings(R"({"launcher":{"terminal":{"kind":"kitty"}}})");
  write_agent_profile("codex", "p1");
  EXPECT_EQ(stored()["launcher"],
            Json::parse(R"({"terminal":{"kind":"kitty"},"agents":{"codex":{"profile_id":"p1"}}})"));
  write_agent_profile("codex", std::nullopt);
  EXPECT_EQ(stored()["launcher"], Json::parse(R"({"terminal":{"kind":"kitty"}})"));

  write_settings(R"({"theme":"x"})");
  write_agent_profile("codex", "p1");
  write_agent_profile("codex", std::nullopt);
  EXPECT_EQ(stored(), Json::parse(R"({"theme":"x"})")) << "launcher itself goes when nothing is left";

  write_agent_workspace("claude", "");
  write_agent_profile("claude", "p");
  write_agent_profile("claude", std::nullopt);
  EXPECT_EQ(stored()["launcher"]["agents"], Json::parse(R"({"claude":{"workspace":""}})"));

  write_agent_launch_args("gemini", AgentLaunchArgs{{}, {"--x"}});
  EXPECT_EQ(stored()["launcher"]["agents"]["gemini"], Json::parse(R"({"launch_args":{"acp":["--x"]}})"));
  write_agent_launch_args("gemini", AgentLaunchArgs{});
  EXPECT_FALSE(stored()["launcher"]["agents"].contains("gemini"));

  write_agent_executable("pi", AgentExecutablePreference::manual("/bin/pi"));
  EXPECT_EQ(stored()["launcher"]["agents"]["pi"]["executable"]["source"], "manual_path");
  write_agent_executable("pi", std::nullopt);
  EXPECT_FALSE(stored()["launcher"]["agents"].contains("pi"));
}

TEST_F(LauncherPrefs, DefaultLaunchAndSwapRemovalOrder) {
  write_settings(
      R"({"launcher":{"default_profile_id":"p","terminal":"kitty","agents":{"codex":{"profile_id":"q"}},"selected_agent":"pi"}})");
  write_default_launch("claude", std::nullopt);
  Json launcher = stored()["launcher"];
  // default_agent is appended, then the removal of default_profile_id moves
  // the last member into the first place.
  EXPECT_EQ(keys_of(launcher), (std::vector<std::string>{"default_agent", "terminal", "agents", "selected_agent"}));
  EXPECT_EQ(launcher["selected_agent"], "pi");
  EXPECT_EQ(launcher["agents"], Json::parse(R"({"codex":{"profile_id":"q"}})"));

  write_default_launch("codex", "p2");
  EXPECT_EQ(stored()["launcher"]["default_profile_id"], "p2");
}

TEST_F(LauncherPrefs, WritesKeepForeignKeysAndRewriteEntriesWhole) {
  write_settings(
      R"({"launcher":{"agents":{"qwen-code":{"profile_id":"a","extra":1},"codex":{},"claude":{"workspace":"/w"}},"compatibility_bridge":true}})");
  write_selected_agent("GEMINI");  // stored as passed
  Json launcher = stored()["launcher"];
  EXPECT_EQ(keys_of(launcher["agents"]), (std::vector<std::string>{"claude", "codex", "qwen-code"}));
  EXPECT_EQ(launcher["agents"]["qwen-code"], Json::parse(R"({"profile_id":"a"})")) << "unknown keys are lost";
  EXPECT_EQ(launcher["agents"]["codex"], Json::object()) << "an entry that was empty stays";
  EXPECT_EQ(launcher["compatibility_bridge"], true);
  EXPECT_EQ(launcher["selected_agent"], "GEMINI");

  // An alias as the agent key is stored as such, and the readers miss it.
  write_agent_profile("CLAUDE", "x");
  AgentsPrefsFile prefs = read_prefs();
  EXPECT_TRUE(prefs.agents.count("CLAUDE"));
  EXPECT_EQ(resolve_agent_profile(prefs, "claude"), std::nullopt);
}

TEST_F(LauncherPrefs, UnreadablePreferencesRefuseEveryWrite) {
  hm_test::LogCapture warnings("common::agent_state");
  struct Case {
    const char* launcher;
    const char* where;
  };
  const Case cases[] = {
      {R"({"agents":{"claude":{"profile_id":"p"},"codex":{"executable":{"version":"1"}}},"terminal":"kitty"})",
       "launcher.agents.codex.executable: missing field `path`"},
      {R"({"selected_agent":5})", "launcher.selected_agent: invalid type: integer `5`, expected a string"},
      {R"("kitty")", "launcher: invalid type: string \"kitty\", expected struct AgentsPrefsFile"},
      {"null", "launcher: invalid type: null, expected struct AgentsPrefsFile"},
  };
  const std::vector<std::function<void()>> writes = {
      [] { write_selected_agent("codex"); },
      [] { write_default_launch("codex", "p"); },
      [] { write_agent_profile("codex", "p"); },
      [] { write_agent_executable("codex", AgentExecutablePreference::manual("/x")); },
      [] {
        write_agent_launch_args("codex", AgentLaunchArgs{{"-x"}, {}});
      },
      [] { write_agent_workspace("codex", "/w"); },
      [] { write_registered_agent_workspace("codex", "/w"); },
  };
  for (const Case& c : cases) {
    const std::string text = std::string(R"({"workspaces":[],"launcher":)") + c.launcher + "}";
    write_settings(text);
    for (const auto& write : writes) {
      std::string error = error_of(write);
      EXPECT_NE(error.find(std::string("cannot be read at ") + c.where), std::string::npos) << error;
      EXPECT_EQ(read_file(settings()), text);
    }
  }
  EXPECT_NE(warnings.text().find("[launcher] refusing to change launcher preferences: "), std::string::npos);
}

TEST_F(LauncherPrefs, RefusalLogNeverCarriesAKeyAsWritten) {
  // An agent key that would start a log line of its own.
  const std::string key = "x\n2030-01-01T00:00:00Z  INFO forged: line";
  Json document = Json::parse(R"({"launcher":{"agents":{}}})");
  document["launcher"]["agents"][key] = Json::parse(R"({"executable":{}})");
  write_settings(document.dump());
  hm_test::LogCapture warnings("common::agent_state");
  EXPECT_NE(error_of([] { write_selected_agent("codex"); }), "<no error>");
  ASSERT_EQ(warnings.lines().size(), 1u);
  EXPECT_EQ(warnings.lines()[0],
            "[launcher] refusing to change launcher preferences: \"settings.json launcher preferences cannot be read "
            "at launcher.agents.x\\n2030-01-01T00:00:00Z  INFO forged: line.executable: missing field `path`; fix "
            "or remove that entry, nothing was changed\"");
}

TEST_F(LauncherPrefs, ArrayFormIsReadAndReplacedByAnObject) {
  write_settings(R"({"launcher":["pi"]})");
  write_agent_profile("codex", "p");
  EXPECT_EQ(stored()["launcher"], Json::parse(R"({"selected_agent":"pi","agents":{"codex":{"profile_id":"p"}}})"));
}

TEST_F(LauncherPrefs, RegisteredWorkspaceWriteRegistersOnceOrChangesNothing) {
  fs::path ws = home() / "proj";
  fs::create_directories(ws);
  write_settings(R"({"workspaces":["~/proj/"]})");
  write_registered_agent_workspace("codex", ws);
  Json doc = stored();
  EXPECT_EQ(doc["workspaces"], Json::parse(R"(["~/proj/"])"));
  EXPECT_EQ(doc["launcher"]["agents"]["codex"]["workspace"], ws.string());

  write_settings(R"({"workspaces":"x"})");
  EXPECT_EQ(error_of([&] { write_registered_agent_workspace("codex", ws); }),
            "settings.json workspaces must be an array");
  EXPECT_EQ(read_file(settings()), R"({"workspaces":"x"})");
}

TEST(LauncherCleanUps, ProfileReferencesAreRemovedByteForByte) {
  Json doc = Json::parse(R"({"launcher":{
    "default_agent":"claude","default_profile_id":"p",
    "agents":{"claude":{"profile_id":"p"},"codex":{"profile_id":" p ","workspace":"/w"},"gemini":{},
              "pi":{"profile_id":"p","workspace":"/pi"}}}})");
  remove_profile_references_from_settings(doc, "p");
  EXPECT_EQ(doc, Json::parse(R"({"launcher":{"default_agent":"claude",
    "agents":{"codex":{"profile_id":" p ","workspace":"/w"},"pi":{"workspace":"/pi"}}}})"));

  Json without = Json::parse(R"({"b":1,"a":2})");
  remove_profile_references_from_settings(without, "p");
  EXPECT_EQ(without.dump(), R"({"b":1,"a":2})");
}

TEST(LauncherCleanUps, WorkspaceReferencesUsePathComparison) {
  Json doc = Json::parse(R"({"launcher":{"agents":{
    "claude":{"workspace":"/nowhere/ws/"},"codex":{"workspace":"/nowhere/ws","profile_id":"p"},
    "gemini":{"workspace":"/nowhere/other"}}}})");
  remove_workspace_references_from_settings(doc, "/nowhere/./ws");
  EXPECT_EQ(doc["launcher"]["agents"],
            Json::parse(R"({"codex":{"profile_id":"p"},"gemini":{"workspace":"/nowhere/other"}})"));
}

TEST(ConnectionPreference, EmptinessLooksAtChoicesOnly) {
  using common::record::from_text;
  struct Case {
    const char* text;
    bool empty;
  };
  const Case cases[] = {
      {"{}", true},
      {R"({"selectedApiType":" \t","bridge":{"anthropic":{"enabled":false}}})", true},
      {R"({"bridge":{"":{},"x":{"targetApiType":"  "}}})", true},
      {R"({"selectedApiType":" \t","bridge":{"anthropic":{"enabled":false,"headers":{"a":"b"}}}})", false},
      {R"({"selectedApiType":"gemini"})", false},
      {R"({"bridge":{"anthropic":{"enabled":true}}})", false},
      {R"({"bridge":{"anthropic":{"targetApiType":"gemini"}}})", false},
      {R"({"bridge":{"anthropic":{"models":[{}]}}})", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(connection_preference_is_empty(from_text<ProfileConnectionPreference>(c.text)), c.empty) << c.text;
}

}  // namespace

}  // namespace common::agent_state
