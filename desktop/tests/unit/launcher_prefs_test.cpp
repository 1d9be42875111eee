// The Launch page's and the profile editor's commands through hm-desktop-probe,
// as the window calls them: the preferences view, the setters, workspaces,
// the profile store, the connection test against loopback providers and the
// Google sign-in with a stand-in `xdg-open` and a loopback token endpoint.

#include "probe_client.hpp"

#include "common/config.hpp"
#include "common/config/view.hpp"
#include "common/json_text.hpp"
#include "common/profiles.hpp"
#include "hollowmere_desktop/profiles/google_sign_in.hpp"
#include "support/error_text.hpp"
#include "support/http_server.hpp"
#include "support/mock_time.hpp"
#include "support/ports.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <regex>

namespace hm_desktop_probe_test {
namespace {

namespace fs = std::filesystem;
using common::Json;

// Returns the names in the order in which Json holds them. The expected lists are not
// alphabetical, so these checks depend on Json keeping member order.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> out;
  for (const auto& [key, value] : object.items()) out.push_back(key);
  return out;
}

void write_program(const fs::path& path, const std::string& text) {
  hm_test::write_file(path, text);
  fs::permissions(path, static_cast<fs::perms>(0755));
}

// Tells a file that was replaced by another from one written in place, since a replacement has a
// new inode. It gives 0 when the file cannot be examined.
ino_t inode_of(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Runs commands in a separate probe process while the test itself reads and writes files in the
// same temporary home. State passes between the two through those files, so a test prepares them
// before a run and looks at them after it or in the hooks.
class LauncherCommands : public hm_test::TempHomeTest {
 protected:
  LauncherCommands() { fs::create_directories(bin()); }

  fs::path bin() const { return home() / "bin"; }
  static fs::path settings() { return common::config::settings_path(); }
  static void write_settings(const Json& value) { hm_test::write_file(settings(), value.dump(2)); }
  // A missing file reads as empty text, so a before-and-after comparison also notices a file that
  // a call created.
  static std::string settings_text() { return fs::exists(settings()) ? hm_test::read_file(settings()) : ""; }
  // The stored document, or the one a missing file stands for.
  static Json stored() {
    if (!fs::exists(settings())) return Json{{"workspaces", Json::array()}};
    return common::json_text::parse_json(hm_test::read_file(settings()));
  }

  // One probe for all the calls; each answer without its id.
  struct Run {
    // Holds one answer per call, at the same index as the call.
    std::vector<Json> answers;
    std::vector<std::size_t> events_after;  // "launch-config-changed" seen after each call
  };
  // `before_each` runs before each call is sent, `after_each` once its
  // answer is in, so that a test can look at the files in between.
  Run run(const std::vector<std::pair<std::string, Json>>& calls, std::map<std::string, std::string> env = {},
          std::vector<std::string> args = {}, const std::function<void(std::size_t)>& before_each = {},
          const std::function<void(std::size_t, const Run&)>& after_each = {}) {
    // emplace does not replace an existing entry, so a test that passes its own PATH keeps it.
    // Otherwise the probe finds only the programs placed in the test's folder.
    env.emplace("PATH", bin().string());
    ProbeProcess probe(std::nullopt, env, std::move(args));
    Run out;
    for (std::size_t i = 0; i < calls.size(); ++i) {
      if (before_each) before_each(i);
      Json answer = probe.call(static_cast<int>(i), calls[i].first, calls[i].second);
      // The id is just the call's index. Without it, answers can be compared directly with ok()
      // and failed().
      answer.erase("id");
      out.answers.push_back(std::move(answer));
      // Starts from zero and goes through all events received since the probe started, so the
      // stored number is a running total and not the count for this call. A call that emits
      // nothing repeats the previous total.
      std::size_t notices = 0;
      for (const auto& event : probe.events())
        if (event["event"] == "launch-config-changed" && event["payload"].is_null()) ++notices;
      out.events_after.push_back(notices);
      if (after_each) after_each(i, out);
    }
    // Each run also checks that the probe ends normally, so a crash on exit fails the test even
    // when the answers were right.
    EXPECT_EQ(probe.finish(), 0);
    return out;
  }
  // Starts a new probe for a single command, so two uses in one test share only what is on disk.
  // Use run() when calls have to meet the same process.
  Json call(const std::string& command, Json args = Json::object()) {
    return run({{command, std::move(args)}}).answers.at(0);
  }

  // Stores the profile from the test process, so no change event of the probe is counted for it.
  static void save_profile(const std::string& id, const std::string& provider, std::vector<std::string> kinds) {
    common::profiles::schema::ProfileDef p;
    p.id = id;
    p.label = "Profile " + id;
    p.provider = provider;
    p.credentials["api_key"] = "sk-test";
    for (const auto& kind : kinds) p.api_configs[kind].enabled = true;
    common::profiles::save_profile(p);
  }
};

// ---------------------------------------------------------------------------
// The preferences view

TEST_F(LauncherCommands, ThePreferencesViewOfAFreshDataDirectoryWithOnlyXterm) {
  write_program(bin() / "xterm", "#!/bin/sh\n");
  // Present but without an execute bit, so kitty must not appear among the options.
  hm_test::write_file(bin() / "kitty", "not executable");
  const Json answer = call("launcher_get_preferences");
  ASSERT_TRUE(answer["ok"]) << answer;
  const Json& view = answer["value"];
  EXPECT_EQ(keys_of(view),
            (std::vector<std::string>{"terminal", "options", "workspace", "workspaceOptions", "selectedAgent",
                                      "agentPreferences", "defaultAgent", "defaultProfileId", "enabledAgents",
                                      "defaultProfiles", "compatibilityBridge", "localAgentApiEnabled",
                                      "localAgentApiAgents", "profileConnections"}));
  // The enabled agents are compared with the configuration's own defaults, so a change to that
  // list needs no change here.
  const auto defaults = common::config::Config::defaults();
  EXPECT_EQ(view["terminal"], "system-terminal");
  // Only installed terminals are offered, and the system terminal is among them because xterm can
  // be run.
  EXPECT_EQ(view["options"], Json::parse(R"([{"id":"system-terminal","label":"System terminal","installed":true},
                                              {"id":"xterm","label":"xterm","installed":true}])"));
  EXPECT_EQ(view["workspace"], (data() / "workspaces").string());
  EXPECT_EQ(view["workspaceOptions"], Json::array());
  EXPECT_EQ(view["selectedAgent"], view["defaultAgent"]);
  EXPECT_EQ(view["enabledAgents"], Json(defaults.enabled_agents));
  EXPECT_TRUE(view["defaultProfileId"].is_null());
  for (const char* empty : {"agentPreferences", "defaultProfiles", "profileConnections"})
    EXPECT_EQ(view[empty], Json::object()) << empty;
  EXPECT_EQ(view["localAgentApiAgents"], Json::array());
  EXPECT_EQ(view["compatibilityBridge"], "auto");
  EXPECT_EQ(view["localAgentApiEnabled"], false);
  // Reading the preferences must not create the settings file; the values above are defaults, not
  // stored ones.
  EXPECT_FALSE(fs::exists(settings()));
}

TEST_F(LauncherCommands, ThePreferencesViewShowsStoredChoicesAsLaunchesResolveThem) {
  save_profile("p1", "deepseek", {"anthropic"});
  // This folder is never created, so codex has a stored workspace that no longer exists.
  const fs::path gone = home() / "gone";
  Json document = stored();
  document["enabled_agents"] = {"claude", "codex"};
  // The claude record holds only empty argument lists and so must not show up in the agent
  // preferences.
  document["launcher"] = Json::parse(R"({"selected_agent":"gemini","default_agent":"codex",
      "agents":{"claude":{"launch_args":{"terminal":[],"acp":[]}},"codex":{"profile_id":"p1","workspace":")" +
                                     gone.string() + R"("}}})");
  document["local_agent_api"] = Json{{"enabled", true}, {"agents", {"pi", "codex"}}};
  write_settings(document);
  const std::string before = settings_text();

  const Json view = call("launcher_get_preferences")["value"];
  EXPECT_EQ(view["selectedAgent"], "codex");  // "gemini" is not enabled
  EXPECT_EQ(view["defaultAgent"], "codex");
  // The preferences show what is stored, including the missing folder, while the view's own
  // workspace shows what a launch would use.
  EXPECT_EQ(view["agentPreferences"],
            Json::parse(R"({"codex":{"profileId":"p1","workspace":")" + gone.string() + R"("}})"));
  EXPECT_EQ(view["defaultProfiles"], Json::parse(R"({"codex":"p1"})"));
  EXPECT_EQ(view["workspace"], (data() / "workspaces").string());  // the deleted one falls back
  // Stored as pi, codex and returned as codex, pi, so the order in the file is not passed through.
  EXPECT_EQ(view["localAgentApiAgents"], Json::parse(R"(["codex","pi"])"));
  EXPECT_EQ(view["localAgentApiEnabled"], true);
  EXPECT_EQ(settings_text(), before);
}

TEST_F(LauncherCommands, ATerminalOrModeStoredTwiceReadsAsNothingStored) {
  write_program(bin() / "xterm", "#!/bin/sh\n");
  // Written as text because a Json object cannot hold the same name twice.
  hm_test::write_file(
      settings(),
      R"({"workspaces":[],"launcher":{"terminal":"xterm","compatibility_bridge":"off","terminal":"xterm"}})");
  // One probe answers a read, a write and a read. The write puts back a document in which each
  // name occurs once, so the terminal that read as nothing before is valid in the third answer.
  // xterm is installed because the view would otherwise fall back to the system terminal anyway.
  const auto twice = run({{"launcher_get_preferences", Json::object()},
                          {"launcher_set_compatibility_bridge", {{"mode", "on"}}},
                          {"launcher_get_preferences", Json::object()}});
  EXPECT_EQ(twice.answers[0]["value"]["terminal"], "system-terminal");
  // Only the terminal was repeated, yet the bridge mode "off" is ignored as well: a fault in one
  // preference empties both.
  EXPECT_EQ(twice.answers[0]["value"]["compatibilityBridge"], "auto");
  ASSERT_EQ(twice.answers[1], ok());
  // The write reads the parsed document, whose last "terminal" stands.
  EXPECT_EQ(stored()["launcher"], Json::parse(R"({"terminal":"xterm","compatibility_bridge":"on"})"));
  EXPECT_EQ(twice.answers[2]["value"]["terminal"], "xterm");
  EXPECT_EQ(twice.answers[2]["value"]["compatibilityBridge"], "on");

  hm_test::write_file(settings(), R"({"launcher":{"compatibility_bridge":"off","compatibility_bridge":"on"}})");
  EXPECT_EQ(call("launcher_get_preferences")["value"]["compatibilityBridge"], "auto");
}

// ---------------------------------------------------------------------------
// The setters

TEST_F(LauncherCommands, SettersStoreCleanValuesAndRefusalsWriteAndEmitNothing) {
  save_profile("p1", "deepseek", {"anthropic"});
  Json document = stored();
  // A damaged list: one name with a leading space, a number and an empty string. The setter that
  // removes claude must also clean it, leaving codex and pi.
  document["local_agent_api"] = Json{{"agents", Json::parse(R"([" pi","codex",3,""])")}};
  write_settings(document);

  // Exactly at the limit of 64, so the call is accepted. The blank entries are then dropped, and
  // with nothing left the agent's whole record goes.
  const std::vector<std::string> blanks(64, "  ");
  // One entry over the limit although only one has content: the limit counts entries as given,
  // before blanks are dropped.
  std::vector<std::string> too_many(65, " ");
  too_many[0] = "--ok";
  struct Case {
    std::string command;
    Json args;
    Json answer;
    // The member of settings.json after the call; nothing for a refusal,
    // which must leave the file byte for byte.
    std::optional<std::pair<std::string, Json>> after;
  };
  using Member = std::pair<std::string, Json>;
  // A null list is left out of the arguments, which lets a case set terminal arguments, acp
  // arguments or both.
  const auto args_of = [](const std::string& agent, Json terminal, Json acp) {
    Json lists = Json::object();
    if (!terminal.is_null()) lists["terminal"] = std::move(terminal);
    if (!acp.is_null()) lists["acp"] = std::move(acp);
    return Json{{"agentId", agent}, {"launchArgs", std::move(lists)}};
  };
  const auto connection = [](const std::string& profile, const std::string& agent) {
    return Json{{"profileId", profile}, {"agentId", agent}, {"preference", Json::object()}};
  };
  const Json no_list;
  // The cases share one settings file and run in this order, so a later one builds on what earlier
  // ones stored. Several fix the order of checks: an unknown agent is reported before too many
  // arguments, and a bad terminal list before a bad acp list. Strings with a NUL are built with an
  // explicit length, as the plain constructor would stop there. Agent ids are trimmed and lowered
  // by the launcher settings but must match exactly as connection targets.
  const std::vector<Case> cases{
      {"launcher_set_agent_launch_args", args_of("claude", blanks, no_list), ok(),
       Member{"/launcher/agents/claude", Json()}},
      {"launcher_set_agent_launch_args", args_of("claude", too_many, no_list),
       failed("terminal launch args cannot exceed 64 entries"), std::nullopt},
      {"launcher_set_agent_launch_args", args_of("Claude ", Json::array({"  --model x\n"}), Json::array({"--acp"})),
       ok(),
       Member{"/launcher/agents/claude/launch_args", Json::parse(R"({"terminal":["--model x"],"acp":["--acp"]})")}},
      {"launcher_set_agent_launch_args", args_of("claude", no_list, Json::array({"--a\nb"})),
       failed("acp launch args cannot contain line breaks"), std::nullopt},
      {"launcher_set_agent_launch_args", args_of("claude", no_list, Json::array({std::string("--x\0", 4)})),
       failed("acp launch args cannot contain line breaks"), std::nullopt},
      {"launcher_set_agent_launch_args", args_of("claude", Json::array({std::string("x\0", 2)}), Json::array({"a\rb"})),
       failed("terminal launch args cannot contain line breaks"), std::nullopt},
      {"launcher_set_agent_launch_args", args_of("nope", too_many, no_list), failed("unknown agent: 'nope'"),
       std::nullopt},
      {"launcher_set_profile_connection", connection("p1", "Claude"), failed("unsupported connection target: 'Claude'"),
       std::nullopt},
      {"launcher_set_profile_connection", connection("p1", " claude"),
       failed("unsupported connection target: ' claude'"), std::nullopt},
      {"launcher_set_profile_connection", connection("p1", "cursor"), failed("unsupported connection target: 'cursor'"),
       std::nullopt},
      {"launcher_set_profile_connection", connection("p1", "hm-agent"),
       failed("unsupported connection target: 'hm-agent'"), std::nullopt},
      {"launcher_set_profile_connection", connection("nope", "codex-desktop"), failed("profile 'nope' not found"),
       std::nullopt},
      {"launcher_set_local_agent_api_agent", Json{{"agentId", "claude"}, {"enabled", false}}, ok(),
       Member{"/local_agent_api/agents", Json::array({"codex", "pi"})}},
      {"launcher_set_local_agent_api_agent", Json{{"agentId", " Nope "}, {"enabled", true}},
       failed("Unknown agent 'Nope'"), std::nullopt},
      {"launcher_set_selected_agent", Json{{"agentId", " Codex "}}, ok(), Member{"/launcher/selected_agent", "codex"}},
      {"launcher_set_default", Json{{"agentId", "claude"}, {"profileId", "p1"}}, ok(),
       Member{"/launcher/default_profile_id", "p1"}},
      {"launcher_set_default", Json{{"agentId", "codex"}, {"profileId", "  "}}, ok(),
       Member{"/launcher/default_agent", "codex"}},
      {"launcher_set_agent_profile", Json{{"agentId", "claude"}, {"profileId", "missing"}},
       failed("profile 'missing' not found"), std::nullopt},
  };
  std::vector<std::pair<std::string, Json>> calls;
  // Turns the table into calls with the same indices, which the check relies on to find the
  // expected result.
  for (const auto& c : cases) calls.emplace_back(c.command, c.args);

  std::string before;
  std::size_t notices = 0;
  // Runs right before each call, so a refusal is compared with the file left by the call before it
  // and not with the initial one.
  const auto remember = [&before](std::size_t) { before = settings_text(); };
  const auto check = [&](std::size_t i, const Run& done) {
    const auto& c = cases[i];
    EXPECT_EQ(done.answers[i], c.answer) << c.command << " " << c.args.dump();
    if (c.after) {
      // A member that does not exist reads as null through the default value. That is how the
      // first case, whose expected value is null, checks that the agent's record is gone.
      EXPECT_EQ(stored().value(Json::json_pointer(c.after->first), Json()), c.after->second) << c.args.dump();
      // A stored change must emit exactly one event, and a refusal none. The expected total grows
      // only here and is compared after each call.
      notices += 1;
    } else {
      EXPECT_EQ(settings_text(), before) << c.args.dump();
    }
    EXPECT_EQ(done.events_after[i], notices) << c.args.dump();
  };
  // The hooks refer to local variables of this test, which is sound because run() has finished
  // with them when it returns.
  run(calls, {}, {}, remember, check);
  // The last set_default call passes a blank profile id, which removes the p1 stored by the call
  // before it instead of storing an empty string.
  EXPECT_FALSE(stored()["launcher"].contains("default_profile_id"));
  // Shows that the loop did reach successful cases, so the event totals were not all compared with
  // zero.
  EXPECT_GT(notices, 0u);
}

// ---------------------------------------------------------------------------
// Workspaces

TEST_F(LauncherCommands, WorkspaceOptionsAndTheirChanges) {
  // With nothing stored, the list still holds the built-in workspace as its single default entry.
  const Json fresh = call("launcher_list_workspaces", Json::object());
  EXPECT_EQ(fresh, ok(Json::parse(R"([{"path":")" + (data() / "workspaces").string() +
                                  R"(","label":"Default workspace","detail":")" + (data() / "workspaces").string() +
                                  R"(","kind":"built-in","isDefault":true}])")));

  const fs::path proj = home() / "proj";
  const fs::path link = home() / "link";
  const fs::path other = home() / "other";
  const fs::path file = home() / "a-file";
  fs::create_directories(proj);
  fs::create_directories(other);
  fs::create_symlink(proj, link);
  hm_test::write_file(file, "x");
  Json document = stored();
  // The link and the folder are the same place. The list shows it once, under the folder's real
  // path.
  document["workspaces"] = {proj.string(), link.string()};
  // This folder is not registered as a workspace; it is listed only because claude uses it, which
  // gives it the kind "selected".
  document["launcher"] = Json{{"agents", {{"claude", {{"workspace", other.string()}}}}}};
  write_settings(document);

  const auto done = run({
      {"launcher_list_workspaces", Json{{"agentId", "claude"}}},
      {"launcher_set_workspace", Json{{"workspacePath", file.string()}, {"agentId", "claude"}}},
      {"launcher_remove_workspace", Json{{"workspacePath", (data() / "workspaces").string()}}},
  });
  const Json& list = done.answers[0]["value"];
  // The built-in folder, proj and claude's own folder: two registered paths have become one entry.
  ASSERT_EQ(list.size(), 3u) << list;
  EXPECT_EQ(list[0]["kind"], "built-in");
  EXPECT_EQ(list[1], Json::parse(R"({"path":")" + proj.string() + R"(","label":"proj","detail":")" + proj.string() +
                                 R"(","kind":"workspace","isDefault":false})"));
  EXPECT_EQ(list[2]["path"], other.string());
  EXPECT_EQ(list[2]["label"], "other");
  EXPECT_EQ(list[2]["kind"], "selected");
  EXPECT_EQ(done.answers[1], failed("workspace is not a directory: " + fs::canonical(file).string()));
  EXPECT_EQ(done.answers[2], failed("cannot remove the default workspace"));
  // A listing and two refusals change nothing, so no event may have been emitted.
  EXPECT_EQ(done.events_after.back(), 0u);

  const ino_t before = inode_of(settings());
  // An empty order is still a valid request. It keeps the registered folder, removes the duplicate
  // link, and writes and announces the result.
  const auto reordered = run({{"launcher_reorder_workspaces", Json{{"workspacePaths", Json::array()}}}});
  EXPECT_EQ(reordered.answers[0], ok());
  EXPECT_EQ(reordered.events_after[0], 1u);
  EXPECT_NE(inode_of(settings()), before);                          // written again through its temporary file
  EXPECT_EQ(stored()["workspaces"], Json::array({proj.string()}));  // the link names the same folder

  const fs::path more = home() / "more";
  fs::create_directories(more);
  // A chosen workspace must be an existing directory, so both folders are created before the
  // calls.
  fs::create_directories(data() / "workspaces");
  // Both paths are given in an indirect form, one through ".." and one with a trailing slash. The
  // first must be stored in its plain form, and the second must still be recognised as the
  // built-in folder.
  const auto chosen = run({
      {"launcher_set_workspace",
       Json{{"workspacePath", (home() / "more" / ".." / "more").string()}, {"agentId", "Codex"}}},
      {"launcher_set_workspace", Json{{"workspacePath", data().string() + "/workspaces/"}}},
  });
  EXPECT_EQ(chosen.answers[0], ok());
  EXPECT_EQ(chosen.answers[1], ok());
  EXPECT_EQ(chosen.events_after[1], 2u);
  const Json after = stored();
  EXPECT_EQ(after["workspaces"], Json::array({proj.string(), more.string()}));  // the built-in one is not registered
  EXPECT_EQ(after["launcher"]["agents"]["codex"]["workspace"], more.string());
  // Without an agent the workspace is the selected agent's.
  const std::string selected = call("launcher_get_preferences")["value"]["selectedAgent"];
  // The expected agent is read from the preferences instead of being written here, so the check
  // does not depend on which agent is the default.
  EXPECT_EQ(after["launcher"]["agents"][selected]["workspace"], (data() / "workspaces").string());
}

// ---------------------------------------------------------------------------
// Profiles

Json draft(const std::string& provider, std::vector<std::string> kinds, bool with_key = true) {
  // Makes each listed kind an enabled entry without a base URL or model. With with_key set to
  // false the credentials member is left out entirely, which is different from an empty key.
  Json configs = Json::object();
  for (const auto& kind : kinds) configs[kind] = Json{{"enabled", true}};
  Json out = {{"label", "My " + provider}, {"provider", provider}, {"auth_mode", "api_key"}, {"api_configs", configs}};
  if (with_key) out["credentials"] = Json{{"api_key", "sk-1"}};
  return out;
}

TEST_F(LauncherCommands, ProfileStoreCommands) {
  save_profile("c", "deepseek", {"anthropic"});
  save_profile("a", "deepseek", {"anthropic"});
  // The order of these calls matters: b is created, replaced and then read, and the reorder comes
  // after the creations so that it can move b to the front. The event totals below count through
  // the whole sequence.
  const auto done = run({
      {"profiles_create", Json{{"draft", draft("deepseek", {"anthropic"})}}},
      {"profiles_create", Json{{"draft", draft(" deepseek ", {"anthropic"})}}},
      {"profiles_upsert", Json{{"id", "b"}, {"draft", draft("deepseek", {"openai-chat"})}}},
      {"profiles_upsert", Json{{"id", "b"}, {"draft", draft("deepseek", {"anthropic"}, false)}}},
      {"profiles_get", Json{{"id", "b"}}},
      {"profiles_delete", Json{{"id", "never-was"}}},
      {"profiles_reorder", Json{{"profileIds", {"b", "x", "b", " a "}}}},
      {"profiles_get", Json{{"id", std::string(65, 'a')}}},
      {"profiles_upsert", Json{{"id", "Bad"}, {"draft", draft("deepseek", {"anthropic"})}}},
      {"launcher_set_profile_connection",
       Json{{"profileId", "a"}, {"agentId", "claude"}, {"preference", Json::object()}}},
  });
  ASSERT_TRUE(done.answers[0]["ok"]) << done.answers[0];
  const std::string id = done.answers[0]["value"]["id"];
  // The id is the provider, a dash and twelve lower-case letters or digits.
  EXPECT_TRUE(std::regex_match(id, std::regex("deepseek-[a-z0-9]{12}"))) << id;
  // The profile file contains the API key, so only its owner may read or write it.
  EXPECT_EQ(hm_test::mode_of(common::profiles::schema::profile_path(id)), 0600u);
  EXPECT_EQ(done.events_after[0], 1u);
  // The provider is matched exactly and not trimmed, unlike the ids in the reorder call.
  EXPECT_EQ(done.answers[1], failed("unknown provider ' deepseek '"));
  EXPECT_EQ(done.events_after[1], 1u);
  EXPECT_EQ(done.answers[2], ok());
  EXPECT_EQ(done.answers[3], ok());
  // The second upsert came without credentials and with another API type. It replaces the record
  // instead of merging into it, so the key and the openai-chat entry must both be gone.
  EXPECT_FALSE(done.answers[4]["value"].contains("credentials") && !done.answers[4]["value"]["credentials"].empty())
      << done.answers[4];
  EXPECT_FALSE(done.answers[4]["value"]["api_configs"].contains("openai-chat"));
  EXPECT_EQ(done.answers[5], ok());
  // One create, two upserts and the deletion make four. Deleting a profile that does not exist
  // succeeds and still emits an event.
  EXPECT_EQ(done.events_after[5], 4u);
  EXPECT_EQ(done.answers[6], ok());
  // An id of 65 characters is longer than the pattern allows. Reading it says "not found", whereas
  // the upsert of a malformed id below says why the id is invalid.
  EXPECT_EQ(done.answers[7], failed("profile '" + std::string(65, 'a') + "' not found"));
  EXPECT_EQ(done.events_after[7], 5u);
  EXPECT_EQ(done.answers[8], failed("invalid profile id 'Bad': must match ^[a-z0-9_-]{1,64}$"));
  EXPECT_EQ(done.answers[9], ok());
  EXPECT_EQ(done.events_after[9], 6u);
  // A preference without a kind is stored with the one recommended for the profile.
  EXPECT_EQ(common::profiles::load_profile("a")->connections.at("claude").selected_api_type, "anthropic");
  // Created last, then reordered: the named ones first, then the old order.
  EXPECT_EQ(stored()["profile_order"], Json::array({"b", "a", "c", id}));
  // Four stored profiles and nothing of the refused one.
  std::size_t files = 0;
  for (const auto& entry : fs::directory_iterator(common::profiles::schema::profiles_dir()))
    if (entry.path().extension() == ".json") ++files;
  EXPECT_EQ(files, 4u);
}

// Sixty characters, a dash and a twelve-character suffix would make 73, over the limit of 64 for a
// profile id. The generated id therefore has to be shortened to stay valid, and it uses the full
// length.
TEST_F(LauncherCommands, AProviderOf60CharactersGivesA64CharacterId) {
  const std::string provider(60, 'p');
  EXPECT_EQ(common::profiles::schema::generate_unique_id(provider).size(), 64u);
}

TEST_F(LauncherCommands, TheCatalogAndTheSummaries) {
  save_profile("chat", "deepseek", {"openai-chat"});
  save_profile("both", "minimax", {"anthropic", "openai-responses"});
  save_profile("gem", "gemini", {"gemini"});
  {
    // Built by hand because save_profile() cannot add a header. The header belongs to the profile,
    // and the test shows that it stays out of the summary.
    common::profiles::schema::ProfileDef own;
    own.id = "hdr";
    own.label = "Own headers";
    own.provider = "dashscope";
    own.api_configs["anthropic"].enabled = true;
    own.api_configs["anthropic"].headers.push_back({"X-Mine", "1"});
    common::profiles::save_profile(own);
  }
  const auto done = run({{"profiles_catalog", Json::object()}, {"profiles_list", Json::object()}});
  std::vector<std::string> ids;
  for (const auto& entry : done.answers[0]["value"]) ids.push_back(entry["id"]);
  // The order is part of the contract here, as the whole list is compared and not just its
  // contents.
  EXPECT_EQ(ids, (std::vector<std::string>{"dashscope", "azure", "deepseek", "gemini", "moonshot", "minimax", "nvidia",
                                           "openrouter", "volcengine", "xai", "mimo", "zai"}));
  EXPECT_EQ(keys_of(done.answers[0]["value"][0]),
            (std::vector<std::string>{"id", "label", "icon", "homepage", "endpoints"}));

  std::map<std::string, std::vector<std::string>> targets;
  // Collects each profile's targets as "target/API type", so one comparison covers which agents
  // are offered, in what order, and over which API each would run.
  for (const auto& summary : done.answers[1]["value"]) {
    EXPECT_EQ(keys_of(summary), (std::vector<std::string>{"id", "label", "provider", "providerLabel", "providerIcon",
                                                          "authMode", "apiTypes", "launchTargets", "apiTypeModels",
                                                          "apiTypeModelOptions", "apiTypeHeaders"}));
    for (const auto& target : summary["launchTargets"])
      targets[summary["id"]].push_back(std::string(target["id"]) + "/" + std::string(target["apiType"]));
  }
  EXPECT_EQ(targets["chat"], (std::vector<std::string>{"hm-agent/openai-chat", "pi/openai-chat", "opencode/openai-chat",
                                                       "qwen-code/openai-chat"}));
  // With two API types enabled, each target appears once with a single type: claude takes
  // anthropic, codex takes openai-responses, and hm-agent takes anthropic while opencode takes
  // openai-responses.
  EXPECT_EQ(targets["both"],
            (std::vector<std::string>{"claude/anthropic", "claude-desktop/anthropic", "codex/openai-responses",
                                      "codex-desktop/openai-responses", "hm-agent/anthropic", "pi/anthropic",
                                      "opencode/openai-responses"}));
  EXPECT_EQ(targets["gem"], (std::vector<std::string>{"gemini/gemini"}));
  // The fixed headers are the catalog endpoint's; the profile's own are not a summary's.
  for (const auto& summary : done.answers[1]["value"]) {
    if (summary["id"] != "hdr") continue;
    // The exact comparison is what proves that X-Mine is absent.
    EXPECT_EQ(summary["apiTypeHeaders"], Json::parse(R"({"anthropic":{"User-Agent":"claude-code/0.1.0"}})"));
    EXPECT_EQ(summary["providerLabel"], "Alibaba DashScope");
  }
}

// ---------------------------------------------------------------------------
// The connection test, against loopback providers

struct Seen {
  // Guards the list because the server's handlers add to it while the test thread is waiting for
  // the probe.
  std::mutex lock;
  std::vector<hm_test::HttpServer::Request> requests;
  void add(const hm_test::HttpServer::Request& request) {
    std::lock_guard guard(lock);
    requests.push_back(request);
  }
};

TEST_F(LauncherCommands, TheConnectionTestAgainstLoopbackProviders) {
  hm_test::HttpServer provider;
  Seen seen;
  const std::string long_body = [] {
    std::string body;
    for (int i = 0; i < 100; ++i) body += "  error\n  word ";
    return body;  // folds to 1,099 characters
  }();
  // Makes a handler that records the request before it responds. Status and body are captured by
  // value, as the handler is used long after this call has returned; the record is captured by
  // reference and has to outlive the server's use of it.
  auto answer = [&seen](int status, std::string body) {
    return [&seen, status, body](const hm_test::HttpServer::Request& request, hm_test::HttpServer::Connection& c) {
      seen.add(request);
      c.respond(status, body, "application/json");
    };
  };
  provider.handle("/ok/v1/messages", answer(200, R"({"content":[]})"));
  provider.handle("/denied/v1/messages", answer(401, long_body));
  // Would succeed if it were asked. It exists to show that the test stops at the first API type
  // that fails.
  provider.handle("/denied/v1/chat/completions", answer(200, "{}"));
  // The status is 200, but a body of nothing but whitespace counts as empty and fails the test.
  provider.handle("/blank/v1/messages", answer(200, " \n\t "));
  // Only the status and a non-empty body count: an error object inside a 200 answer is still a
  // pass.
  provider.handle("/v1/chat/completions", answer(200, R"({"error":{"message":"still a pass"}})"));
  provider.handle("/v1beta/models/m1:generateContent", answer(200, "{}"));
  // Points at an address that would answer 200, so following the redirect would turn this failure
  // into a pass.
  provider.handle(
      "/moved/v1/messages", [&seen](const hm_test::HttpServer::Request& r, hm_test::HttpServer::Connection& c) {
        seen.add(r);
        c.send("HTTP/1.1 302 Found\r\nLocation: /ok/v1/messages\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      });

  // Builds a draft with one enabled entry per kind and base URL. The key has spaces around it on
  // purpose, and the headers checked below must carry it trimmed.
  auto with = [&](std::string provider_id, std::vector<std::pair<std::string, std::string>> kinds) {
    Json configs = Json::object();
    for (const auto& [kind, base] : kinds) configs[kind] = Json{{"enabled", true}, {"base_url", base}, {"model", "m1"}};
    return Json{{"draft",
                 {{"label", "t"},
                  {"provider", provider_id},
                  {"auth_mode", "api_key"},
                  {"credentials", {{"api_key", " sk-live "}}},
                  {"api_configs", configs}}}};
  };
  const std::string base = provider.url();
  // The error message quotes the provider's body with each run of whitespace folded to one space,
  // cut to 360 characters and followed by three dots.
  const std::string folded = [&] {
    std::string text;
    for (int i = 0; i < 100; ++i) text += (i ? " " : "") + std::string("error word");
    return text.substr(0, 360) + "...";
  }();
  // Each call leads to exactly one request, including the one with two API types, so a call and
  // its recorded request have the same index. The no_proxy variables keep a proxy set on the
  // machine from taking the loopback requests.
  const auto done = run(
      {
          {"profiles_test_connection", with("deepseek", {{"anthropic", base + "/ok"}})},
          {"profiles_test_connection",
           with("deepseek", {{"anthropic", base + "/denied/"}, {"openai-chat", base + "/denied"}})},
          {"profiles_test_connection", with("deepseek", {{"anthropic", base + "/moved"}})},
          {"profiles_test_connection", with("deepseek", {{"anthropic", base + "/blank"}})},
          {"profiles_test_connection", with("deepseek", {{"openai-chat", base + "/v1/"}})},
          {"profiles_test_connection", with("minimax", {{"anthropic", base + "/ok"}})},
          {"profiles_test_connection", with("gemini", {{"gemini", base}})},
      },
      {{"no_proxy", "127.0.0.1,localhost"}, {"NO_PROXY", "127.0.0.1,localhost"}});
  const auto passed = [](std::vector<std::pair<std::string, std::string>> list) {
    Json tested = Json::array();
    for (const auto& [kind, url] : list) tested.push_back(Json{{"apiType", kind}, {"url", url}});
    return ok(Json{{"testedEndpoints", tested}});
  };
  EXPECT_EQ(done.answers[0], passed({{"anthropic", base + "/ok/v1/messages"}}));
  // The base URL ended in a slash, yet the reported address has no double slash.
  EXPECT_EQ(done.answers[1], failed("anthropic: HTTP 401 Unauthorized at " + base + "/denied/v1/messages: " + folded));
  EXPECT_EQ(provider.hits("/denied/v1/chat/completions"), 0);
  EXPECT_EQ(done.answers[2], failed("anthropic: HTTP 302 Found at " + base + "/moved/v1/messages: "));
  EXPECT_EQ(provider.hits("/ok/v1/messages"), 2);  // the redirect was not followed
  EXPECT_EQ(done.answers[3],
            failed("anthropic: Provider returned an empty response from " + base + "/blank/v1/messages."));
  // A base URL that already ends in /v1/ does not get the version a second time: it becomes
  // /v1/chat/completions. The bases without a version above had /v1 added.
  EXPECT_EQ(done.answers[4], passed({{"openai-chat", base + "/v1/chat/completions"}}));
  EXPECT_EQ(done.answers[5], passed({{"anthropic", base + "/ok/v1/messages"}}));
  // The bare base URL gets the API version and the model name as part of the path, so the model is
  // not a member of the body.
  EXPECT_EQ(done.answers[6], passed({{"gemini", base + "/v1beta/models/m1:generateContent"}}));

  std::lock_guard guard(seen.lock);
  // Seven calls and seven requests. It also guards the fixed indices used below.
  ASSERT_EQ(seen.requests.size(), 7u);
  const auto& anthropic = seen.requests[0];
  // This endpoint takes the key in its own header, and the check after next makes sure that it is
  // not sent a second time as a bearer token.
  EXPECT_EQ(anthropic.headers.at("x-api-key"), "sk-live");
  EXPECT_EQ(anthropic.headers.at("anthropic-version"), "2023-06-01");
  EXPECT_FALSE(anthropic.headers.contains("authorization"));
  EXPECT_EQ(
      anthropic.body,
      R"({"model":"m1","max_tokens":8,"messages":[{"role":"user","content":"hello. Reply with only: world"}],"stream":false})");
  const auto& chat = seen.requests[4];
  EXPECT_EQ(chat.headers.at("authorization"), "Bearer sk-live");
  EXPECT_EQ(
      chat.body,
      R"({"model":"m1","messages":[{"role":"user","content":"hello. Reply with only: world"}],"max_tokens":8,"stream":false})");
  const auto& bearer_anthropic = seen.requests[5];  // MiniMax's endpoint asks for a bearer key
  EXPECT_EQ(bearer_anthropic.headers.at("authorization"), "Bearer sk-live");
  EXPECT_EQ(bearer_anthropic.headers.at("anthropic-version"), "2023-06-01");
  EXPECT_FALSE(bearer_anthropic.headers.contains("x-api-key"));
  const auto& gemini = seen.requests[6];
  EXPECT_EQ(gemini.headers.at("x-goog-api-key"), "sk-live");
  EXPECT_EQ(
      gemini.body,
      R"({"contents":[{"role":"user","parts":[{"text":"hello. Reply with only: world"}]}],"generationConfig":{"maxOutputTokens":8}})");
}

// libcurl alone ignores an upper-case HTTP_PROXY; the test reads it, so a
// provider behind the user's proxy is asked through it.
TEST_F(LauncherCommands, TheConnectionTestTakesAnUpperCaseSystemProxy) {
  // No handler is registered, so the proxy answers 404 itself. That answer is enough to prove that
  // the request arrived there.
  hm_test::HttpServer proxy;
  // The .invalid domain is reserved and does not resolve, so an HTTP status for this address can
  // only come from the proxy.
  Json configs = {{"openai-chat", {{"enabled", true}, {"base_url", "http://provider.invalid"}, {"model", "m1"}}}};
  const Json args = {{"draft",
                      {{"label", "t"},
                       {"provider", "deepseek"},
                       {"auth_mode", "api_key"},
                       {"credentials", {{"api_key", "sk-1"}}},
                       {"api_configs", configs}}}};
  // The other proxy variables are emptied so that settings of the machine neither supply another
  // proxy nor exempt the address. HTTP_PROXY is the only one left with a value.
  const auto done = run({{"profiles_test_connection", args}}, {{"HTTP_PROXY", proxy.url()},
                                                               {"http_proxy", ""},
                                                               {"all_proxy", ""},
                                                               {"ALL_PROXY", ""},
                                                               {"no_proxy", ""},
                                                               {"NO_PROXY", ""}});
  ASSERT_FALSE(done.answers[0]["ok"]) << done.answers[0];
  // rfind with position 0 matches only at the start, so this is a prefix test; what follows is the
  // body of the proxy's 404 page.
  EXPECT_EQ(done.answers[0]["value"].get<std::string>().rfind(
                "openai-chat: HTTP 404 Not Found at http://provider.invalid/v1/chat/completions: ", 0),
            0u)
      << done.answers[0];
  // A request through a proxy names the full address and not just the path, so this also shows
  // that it was sent in proxy form.
  EXPECT_EQ(proxy.requests(), std::vector<std::string>{"http://provider.invalid/v1/chat/completions"});
}

TEST_F(LauncherCommands, ConnectionTestRefusalsBeforeAnyRequest) {
  // Each draft has a single fault, so each answer can be tied to one check: the sign-in mode, the
  // API types, the provider, the key. The last draft is incomplete and is refused while its
  // arguments are being read.
  Json oauth = draft("deepseek", {"anthropic"});
  oauth["auth_mode"] = "google_oauth";
  Json none = draft("deepseek", {});
  Json unknown = draft("nope", {"anthropic"});
  Json keyless = draft("deepseek", {"anthropic"}, false);
  const auto done = run({
      {"profiles_test_connection", Json{{"draft", oauth}}},
      {"profiles_test_connection", Json{{"draft", none}}},
      {"profiles_test_connection", Json{{"draft", unknown}}},
      {"profiles_test_connection", Json{{"draft", keyless}}},
      {"profiles_test_connection", Json{{"draft", Json{{"label", "x"}}}}},
  });
  EXPECT_EQ(done.answers[0], failed("Connection test currently supports API key profiles."));
  EXPECT_EQ(done.answers[1], failed("Pick at least one API type."));
  EXPECT_EQ(done.answers[2], failed("unknown provider 'nope'"));
  EXPECT_EQ(done.answers[3], failed("anthropic: API key is required."));
  EXPECT_EQ(done.answers[4],
            failed("invalid args `draft` for command `profiles_test_connection`: missing field `provider`"));
}

// ---------------------------------------------------------------------------
// Google sign-in

// A stand-in for the browser opener: it asks the callback port for a
// favicon, then (with `wrong_state`) for a callback of another sign-in, then
// for the callback with the state it read, as a browser back from Google's
// consent page would; then it stays for `linger` seconds and marks its end.
std::string stand_in_xdg_open(const fs::path& record, const std::string& wrong_state, int linger) {
  // Puts the path between single quotes so that the shell takes it as one word.
  const auto in = [&record](const char* name) { return "'" + (record / name).string() + "'"; };
  std::string script = "#!/bin/sh\necho \"$1\" > " + in("opened") + "\n";
  // The redirect address is percent-encoded inside the opened URL, so the pattern looks for %3A
  // before the port instead of a colon.
  script += "port=$(printf %s \"$1\" | sed 's/.*redirect_uri=http%3A%2F%2F127.0.0.1%3A\\([0-9]*\\).*/\\1/')\n";
  // The state has to be read back from the URL, as it is created for each sign-in and the callback
  // is accepted only with the same value.
  script += "state=$(printf %s \"$1\" | sed 's/.*[?&]state=\\([^&]*\\).*/\\1/')\n";
  script += "back=\"http://127.0.0.1:$port/oauth2callback?code=the-code&state=\"\n";
  script += "curl -s -o /dev/null -w '%{http_code}' \"http://127.0.0.1:$port/favicon.ico\" > " + in("favicon") + "\n";
  // Has to come before the right callback, which ends the sign-in, so that the listener is still
  // there to answer.
  if (!wrong_state.empty()) script += "curl -s \"${back}" + wrong_state + "\" > " + in("wrong-page") + "\n";
  script += "curl -s \"${back}${state}\" > " + in("page") + "\n";
  // The wait keeps the opener running after its callback has been answered, and the mark records
  // when it ended.
  script += "sleep " + std::to_string(linger) + "\ntouch " + in("ended") + "\n";
  return script;
}

class GoogleSignInCommand : public LauncherCommands {
 protected:
  GoogleSignInCommand() {
    // The script redirects its output into this folder, and the shell does not create missing
    // folders.
    fs::create_directories(record());
    google_.handle("/token", [this](const hm_test::HttpServer::Request& request, hm_test::HttpServer::Connection& c) {
      // Counts the exchanges so that tests can tell one sign-in from a repeated or missing
      // exchange.
      token_requests_.fetch_add(1);
      c.respond(200, R"({"access_token":"at","expires_in":3600,"refresh_token":"rt","token_type":"Bearer"})",
                "application/json");
      (void)request;
    });
  }
  fs::path record() const { return home() / "record"; }
  std::vector<std::string> endpoints() const {
    return {"--google-endpoints", google_.url("/auth"), google_.url("/token")};
  }
  // The stand-in's shell tools beside it.
  std::map<std::string, std::string> client_env() const {
    return {{"HOLLOWMERE_GOOGLE_OAUTH_CLIENT_ID", "client-1"},
            {"HOLLOWMERE_GOOGLE_OAUTH_CLIENT_SECRET", "secret-1"},
            {"PATH", bin().string() + ":/usr/bin:/bin"},
            {"no_proxy", "127.0.0.1,localhost"},
            {"NO_PROXY", "127.0.0.1,localhost"}};
  }
  fs::path credentials() const { return data() / "google-oauth" / "gemini.json"; }

  hm_test::HttpServer google_;
  // Atomic because the server's handler increases it while the test runs in another thread.
  std::atomic<int> token_requests_{0};
};

TEST_F(GoogleSignInCommand, ABrowserBackFromConsentSignsInEvenWhileItsCommandRuns) {
  // The opener stays for four seconds after the callback, long enough to show that the sign-in
  // does not wait for it to exit.
  write_program(bin() / "xdg-open", stand_in_xdg_open(record(), "", 4));
  const auto before = common::profiles::google_oauth::now_ms();
  const auto done =
      run({{"profiles_google_oauth_login", Json::object()}, {"profiles_google_oauth_status", Json::object()}},
          client_env(), endpoints());
  ASSERT_TRUE(done.answers[0]["ok"]) << done.answers[0];
  // Signed in while xdg-open still ran.
  if (fs::exists(record() / "ended")) {
    EXPECT_LT(fs::last_write_time(credentials()), fs::last_write_time(record() / "ended"));
  }
  const Json& status = done.answers[0]["value"];
  EXPECT_EQ(keys_of(status), (std::vector<std::string>{"signedIn", "path", "expiresAt"}));
  EXPECT_EQ(status["signedIn"], true);
  EXPECT_EQ(status["path"], credentials().string());
  // The token lasts 3600 seconds and the expiry is kept in milliseconds, so it must be at least
  // 3,600,000 after the time taken before the run.
  EXPECT_GE(status["expiresAt"].get<std::uint64_t>(), before + 3600 * 1000);
  // The status command reads the stored sign-in and must agree with what the login returned.
  EXPECT_EQ(done.answers[1], done.answers[0]);
  // Browsers ask for an icon on their own. That request gets a 404 and must not be taken for the
  // callback.
  EXPECT_EQ(hm_test::read_file(record() / "favicon"), "404");
  EXPECT_NE(hm_test::read_file(record() / "page").find("Google sign-in complete."), std::string::npos);
  EXPECT_EQ(hm_test::mode_of(credentials()), 0600u);
  const Json stored = common::json_text::parse_json(hm_test::read_file(credentials()));
  EXPECT_EQ(stored["access_token"], "at");
  EXPECT_EQ(stored["refresh_token"], "rt");
  EXPECT_TRUE(stored["expiry_date"].is_number_unsigned());
  // Neither the icon request nor the status command may lead to another exchange.
  EXPECT_EQ(token_requests_.load(), 1);
}

// A callback of another sign-in gets its error page and ends nothing: the
// right callback after it signs in, with its own code exchanged once.
TEST_F(GoogleSignInCommand, AnotherStateGetsItsPageAndTheRightCallbackSignsIn) {
  write_program(bin() / "xdg-open", stand_in_xdg_open(record(), "not-the-state", 0));
  const auto done = run({{"profiles_google_oauth_login", Json::object()}}, client_env(), endpoints());
  ASSERT_TRUE(done.answers[0]["ok"]) << done.answers[0];
  EXPECT_EQ(done.answers[0]["value"]["signedIn"], true);
  EXPECT_NE(hm_test::read_file(record() / "wrong-page").find("Google sign-in state did not match."), std::string::npos);
  EXPECT_NE(hm_test::read_file(record() / "page").find("Google sign-in complete."), std::string::npos);
  // Both callbacks carry a code, so a single exchange shows that the one with the wrong state was
  // turned away before its code was used.
  EXPECT_EQ(token_requests_.load(), 1);
  EXPECT_TRUE(fs::exists(credentials()));
}

TEST_F(GoogleSignInCommand, NoClientOrAFailingBrowserEndsTheSignIn) {
  // Records that it was started and then fails, which lets the test tell "never opened" from
  // "opened and failed".
  write_program(bin() / "xdg-open", "#!/bin/sh\necho \"$1\" > '" + (record() / "opened").string() + "'\nexit 3\n");
  auto blank = client_env();
  // A secret of nothing but spaces counts as not set.
  blank["HOLLOWMERE_GOOGLE_OAUTH_CLIENT_SECRET"] = "   ";
  const auto unconfigured = run({{"profiles_google_oauth_login", Json::object()}}, blank, endpoints());
  EXPECT_EQ(unconfigured.answers[0],
            failed("Google OAuth client is not configured; set HOLLOWMERE_GOOGLE_OAUTH_CLIENT_ID and "
                   "HOLLOWMERE_GOOGLE_OAUTH_CLIENT_SECRET"));
  EXPECT_FALSE(fs::exists(record() / "opened"));  // no browser, and so no port it could be sent to

  const auto failing = run({{"profiles_google_oauth_login", Json::object()}}, client_env(), endpoints());
  // The opener's failure ends the sign-in at once; otherwise the command would wait for a callback
  // that nobody is going to send.
  EXPECT_EQ(failing.answers[0], failed("default browser command exited with exit status: 3"));
  EXPECT_TRUE(fs::exists(record() / "opened"));
  EXPECT_EQ(token_requests_.load(), 0);
  EXPECT_FALSE(fs::exists(credentials()));
}

TEST_F(GoogleSignInCommand, NoCallbackFor300SecondsTimesOutAndClosesThePort) {
  // The sign-in runs inside the test process here, because its clock has to be controlled. The
  // client settings therefore go into this process's environment and not into a probe's.
  hm_test::ScopedEnv id("HOLLOWMERE_GOOGLE_OAUTH_CLIENT_ID", "client-1");
  hm_test::ScopedEnv secret("HOLLOWMERE_GOOGLE_OAUTH_CLIENT_SECRET", "secret-1");
  hm_test::MockTime time;
  std::vector<std::string> opened;
  hollowmere_desktop::profiles::google_sign_in::SignInOptions options;
  options.endpoints.authorization = google_.url("/auth");
  options.endpoints.token = google_.url("/token");
  // Takes the place of the browser: it keeps the URL and returns at once, so no callback ever
  // arrives. The co_return makes the lambda a coroutine, as its return type requires.
  options.login.opener = [&opened](std::string url) -> boost::asio::awaitable<void> {
    opened.push_back(std::move(url));
    co_return;
  };
  auto done = time.start(hollowmere_desktop::profiles::google_sign_in::login(options));
  // Lets the sign-in proceed until it only waits, by which time it has opened the URL and listens
  // on its port.
  time.run_until_idle();
  ASSERT_EQ(opened.size(), 1u);
  // The match keeps iterators into opened[0], so that string must not change or move while the
  // match is in use.
  const std::smatch port = [&] {
    std::smatch m;
    std::regex_search(opened[0], m, std::regex("redirect_uri=http%3A%2F%2F127\\.0\\.0\\.1%3A([0-9]+)"));
    return m;
  }();
  // A successful match has two parts, the whole text and the port. A failed one is empty, and the
  // conversion below would throw.
  ASSERT_EQ(port.size(), 2u);
  const auto number = static_cast<unsigned short>(std::stoi(port[1]));
  EXPECT_TRUE(hm_test::accepts(number));
  // One second before the limit the sign-in must still be waiting. A wait of zero seconds only
  // asks whether the result is ready and does not block.
  time.advance(std::chrono::seconds(299));
  EXPECT_NE(done.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  time.advance(std::chrono::seconds(1));
  // Asserted and not merely expected, because get() below would block for good if the sign-in had
  // not ended.
  ASSERT_EQ(done.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(hm_test::error_of([&] { done.get(); }), "Google OAuth login timed out");
  // The same port accepted a connection before, so this shows that the timeout closed the listener
  // and did not just report an error.
  EXPECT_FALSE(hm_test::accepts(number));
  EXPECT_FALSE(fs::exists(credentials()));
}

}  // namespace
}  // namespace hm_desktop_probe_test
