// The launcher preference routes against the real service, with curl; the
// answer of each change is checked against settings.json read back.

#include "server/launch/preferences.hpp"

#include "../streams/live_service.hpp"
#include "common/config.hpp"
#include "common/json.hpp"
#include "common/profiles/schema.hpp"
#include "common/resources/agents.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>

namespace server::launch {
namespace {

using common::Json;
namespace fs = std::filesystem;

// DeepSeek over the Anthropic kind only: Claude Code reaches it, Codex does not.
constexpr const char* kClaudeOnlyProfile = R"({
  "id": "ds",
  "label": "DeepSeek",
  "provider": "deepseek",
  "auth_mode": "api_key",
  "credentials": {"api_key": "sk-test"},
  "api_configs": {"anthropic": {"enabled": true, "model": "deepseek-v4-flash"}}
})";

// Starts from one stored profile and no settings of its own making. The helpers separate the two
// things a change has to get right: the answer of the route and the settings file it leaves
// behind.
class PreferenceRoutes : public hm_test::LiveService {
 protected:
  bool uses_ws() const override { return false; }
  void SetUp() override {
    fs::create_directories(common::profiles::schema::profiles_dir());
    hm_test::write_file(common::profiles::schema::profiles_dir() / "ds.json", kClaudeOnlyProfile);
    // Last again: the profile has to be on disk before the base set-up runs.
    LiveService::SetUp();
  }
  // For refusals and other cases where the status itself is under test; changed() builds on it for
  // the successes.
  hm_test::CurlReply put(const std::string& route, const std::string& body) {
    return curl("PUT", "/hm/api/launcher/" + route, body);
  }
  // The answer of a change that must succeed.
  Json changed(const std::string& route, const std::string& body) {
    auto reply = put(route, body);
    // EXPECT and not ASSERT, because a googletest ASSERT cannot be used in a function that returns
    // a value. On failure the caller gets a null Json, and its own checks then fail as well.
    EXPECT_EQ(reply.status, 200) << route << " " << body << ": " << reply.body;
    return reply.status == 200 ? Json::parse(reply.body) : Json();
  }
  // A missing file reads as empty text, so a test can compare the text before and after a change
  // whether or not the file exists. The error_code form of exists reports trouble without
  // throwing.
  static std::string settings_text() {
    std::error_code ec;
    if (!fs::exists(common::config::settings_path(), ec)) return "";
    return hm_test::read_file(common::config::settings_path());
  }
  // Reads the file afresh on each call, so the result is what is stored now. Empty text becomes an
  // empty object, since parsing it would throw.
  static Json settings() {
    const std::string text = settings_text();
    return text.empty() ? Json::object() : Json::parse(text);
  }
  // Replaces the whole file behind the running service. The tests using it rely on the next
  // request working from the new contents.
  static void write_settings(const Json& document) {
    hm_test::write_file(common::config::settings_path(), document.dump());
  }
};

// With no settings the reader enables every catalog agent and names "claude" as the default, so the
// resolvers stop there before their "codex" fallback.
TEST_F(PreferenceRoutes, AFreshDataDirectoryAnswersTheResolversFallbacks) {
  auto reply = curl("GET", "/hm/api/launcher/preferences");
  ASSERT_EQ(reply.status, 200) << reply.body;
  // Built from the catalog in its own order, so a new agent needs no edit here, but an answer in
  // another order fails.
  Json every_agent = Json::array();
  for (const auto& agent : common::resources::kAgents) every_agent.push_back(agent.id);
  // A profile without connections is not listed under them.
  EXPECT_EQ(Json::parse(reply.body), Json({{"selectedAgent", "claude"},
                                           {"defaultAgent", "claude"},
                                           {"defaultProfileId", nullptr},
                                           {"enabledAgents", every_agent},
                                           {"agentPreferences", Json::object()},
                                           {"localAgentApiEnabled", false},
                                           {"localAgentApiAgents", Json::array()},
                                           {"profileConnections", Json::object()}}));
  EXPECT_FALSE(settings().contains("launcher")) << "a read writes no preferences";
}

TEST_F(PreferenceRoutes, TheDefaultLaunchStoresTheCatalogIdAndTheTrimmedProfile) {
  // Both values are normalized on the way in: the alias "claude-code" is stored as "claude" and "
  // ds " as "ds".
  Json answer = changed("default-agent", R"({"agentId":"claude-code","profileId":" ds "})");
  EXPECT_EQ(settings()["launcher"], Json::parse(R"({"default_agent":"claude","default_profile_id":"ds"})"));
  EXPECT_EQ(answer["defaultAgent"], "claude");
  EXPECT_EQ(answer["selectedAgent"], "claude");
  EXPECT_EQ(answer["defaultProfileId"], "ds");

  // The array form reads the same; a null profile clears the default one.
  answer = changed("default-agent", R"(["Claude", null])");
  // The default profile's key is removed, not stored as null, while the answer still carries the
  // field with null.
  EXPECT_EQ(settings()["launcher"], Json::parse(R"({"default_agent":"claude"})"));
  EXPECT_TRUE(answer["defaultProfileId"].is_null());

  // An enabled-agent list without the stored default moves the resolver on.
  Json document = settings();
  document["enabled_agents"] = {"gemini"};
  write_settings(document);
  // The change asks for claude, yet the answer says gemini: it reports the resolved default, and
  // claude is not in the enabled list.
  EXPECT_EQ(changed("default-agent", R"({"agentId":"claude"})")["defaultAgent"], "gemini");
}

TEST_F(PreferenceRoutes, AnAgentProfileIsClearedByNullEmptyOrBlanksAndTheEmptyEntryGoes) {
  // These are pieces of JSON, not strings: they are spliced unquoted into the body, so "null" is
  // sent as a real null and the other two bring their own quotes.
  for (const char* clearing : {"null", R"("")", R"("   ")"}) {
    // Set anew in each round, so that every clearing value has a stored profile to remove.
    Json answer = changed("agent-profile", R"({"agentId":"claude","profileId":"ds"})");
    EXPECT_EQ(answer["agentPreferences"], Json::parse(R"({"claude":{"profileId":"ds"}})"));
    EXPECT_EQ(settings()["launcher"]["agents"]["claude"], Json::parse(R"({"profile_id":"ds"})"));

    answer = changed("agent-profile", std::string(R"({"agentId":"claude","profileId":)") + clearing + "}");
    EXPECT_EQ(answer["agentPreferences"], Json::object()) << clearing;
    // Clearing the one stored value removes the levels above it too: the claude entry, the agents
    // object and the launcher object are gone, so no empty shells pile up in the settings.
    EXPECT_FALSE(settings().contains("launcher")) << clearing << ": " << settings_text();
  }
}

TEST_F(PreferenceRoutes, RefusedChangesLeaveTheSettingsAsTheyWere) {
  // Gives the settings some content first, so that a refused change which wrote or dropped
  // something would show.
  changed("agent-profile", R"({"agentId":"claude","profileId":"ds"})");
  const std::string before = settings_text();
  struct Case {
    const char* route;
    const char* body;
    int status;
    std::string message;
  };
  // Codex is refused with "ds" because that profile has the anthropic kind alone. The messages
  // quote what was looked up: the profile id is trimmed (" gone " becomes 'gone'), the agent id is
  // shown as sent (' nobody '). The field names differ by route: local-agent-api/agent reads
  // agent_id, so a body with agentId counts as lacking it.
  const Case cases[] = {
      {"agent-profile", R"({"agentId":"codex","profileId":"ds"})", 400, "profile 'ds' cannot launch 'codex'"},
      {"default-agent", R"({"agentId":"codex","profileId":"ds"})", 400, "profile 'ds' cannot launch 'codex'"},
      {"agent-profile", R"({"agentId":"claude","profileId":" gone "})", 404, "profile 'gone' not found"},
      {"agent-profile", R"({"agentId":" nobody ","profileId":"ds"})", 400, "unknown agent: ' nobody '"},
      {"default-agent", R"({"agentId":"nobody"})", 400, "unknown agent: 'nobody'"},
      {"selected-agent", R"({"agentId":"nobody"})", 400, "unknown agent: 'nobody'"},
      {"agent-workspace", R"({"agentId":"nobody","workspace":"/"})", 400, "unknown agent: 'nobody'"},
      {"agent-launch-args", R"({"agentId":"nobody","launchArgs":{}})", 400, "unknown agent: 'nobody'"},
      {"local-agent-api/agent", R"({"agent_id":"nobody","enabled":true})", 400, "unknown agent: 'nobody'"},
      {"profile-connection", R"({"profileId":"ds","agentId":"nobody","preference":{}})", 400,
       "unknown agent: 'nobody'"},
      {"agent-profile", R"({"profileId":"ds"})", 422, "missing field `agentId`"},
      {"local-agent-api/agent", R"({"agentId":"claude","enabled":true})", 422, "missing field `agent_id`"},
      {"local-agent-api", R"({})", 422, "missing field `enabled`"},
      {"agent-workspace", R"({"agentId":"claude","agentId":"codex","workspace":"/"})", 422,
       "duplicate field `agentId`"},
  };
  for (const auto& c : cases) {
    auto reply = put(c.route, c.body);
    EXPECT_EQ(reply.status, c.status) << c.route << " " << c.body;
    // Searches within the body, because these entries give just the telling part of the 422
    // messages.
    EXPECT_NE(reply.body.find(c.message), std::string::npos) << c.route << " " << c.body << ": " << reply.body;
    // Compares the text and not the parsed Json, so even a rewrite with the same content but other
    // spacing or key order would fail. It runs after each case, which ties a change to the request
    // that made it.
    EXPECT_EQ(settings_text(), before) << c.route << " " << c.body;
  }
}

TEST_F(PreferenceRoutes, AWorkspaceIsStoredInCanonicalFormAndMustBeADirectory) {
  // The variable hides the fixture's home() from its own declaration on, hence the this-> in the
  // initializer.
  const fs::path home = fs::canonical(this->home());
  fs::create_directories(home / "projects" / "app");
  hm_test::write_file(home / "notes.txt", "x");
  const fs::path before = fs::current_path();
  // The service resolves relative paths against the current directory of the process, so both
  // requests must run between this line and the restore. The checks wait until afterwards, when
  // the directory is back for whatever runs next.
  fs::current_path(home / "projects");
  Json answer = changed("agent-workspace", R"({"agentId":"codex","workspace":"app/../app"})");
  auto file = put("agent-workspace", R"({"agentId":"codex","workspace":"../notes.txt"})");
  fs::current_path(before);

  // "app/../app" from inside projects comes out as projects/app, with neither the relative start
  // nor the detour stored.
  EXPECT_EQ(settings()["launcher"]["agents"]["codex"]["workspace"], (home / "projects" / "app").string());
  EXPECT_EQ(answer["agentPreferences"]["codex"]["workspace"], (home / "projects" / "app").string());
  EXPECT_EQ(file.status, 400);
  // The message names the resolved path, not the "../notes.txt" that was sent. The file does
  // exist, so it is refused for not being a directory.
  EXPECT_EQ(file.body, "workspace does not exist or is not a directory: " + (home / "notes.txt").string());
}

TEST_F(PreferenceRoutes, LaunchArgumentsAreTrimmedAndEmptyListsDropThem) {
  // Of the three terminal entries one survives, trimmed to "--fast". The acp list has nothing left
  // after trimming, so its key is not stored at all.
  Json answer = changed("agent-launch-args",
                        R"({"agentId":"codex","launchArgs":{"terminal":["  --fast ","","   "],"acp":[" "]}})");
  EXPECT_EQ(settings()["launcher"]["agents"]["codex"], Json::parse(R"({"launch_args":{"terminal":["--fast"]}})"));
  EXPECT_EQ(answer["agentPreferences"]["codex"], Json::parse(R"({"launchArgs":{"terminal":["--fast"]}})"));

  // Gives the codex entry a second value, so that the next change has to drop launch_args from an
  // entry that stays, and not the entry as a whole.
  changed("agent-workspace", (Json{{"agentId", "codex"}, {"workspace", home().string()}}).dump());
  answer = changed("agent-launch-args", R"({"agentId":"codex","launchArgs":{"terminal":[" "]}})");
  EXPECT_FALSE(settings()["launcher"]["agents"]["codex"].contains("launch_args")) << settings_text();
  EXPECT_FALSE(answer["agentPreferences"]["codex"].contains("launchArgs"));
}

TEST_F(PreferenceRoutes, TheSelectedAgentIsStoredByCatalogId) {
  // Surrounding blanks and upper case are both accepted, and the alias "gemini-cli" is stored as
  // the catalog id "gemini".
  EXPECT_EQ(changed("selected-agent", R"({"agentId":" GEMINI-CLI "})")["selectedAgent"], "gemini");
  EXPECT_EQ(settings()["launcher"]["selected_agent"], "gemini");
}

TEST_F(PreferenceRoutes, TheLocalAgentApiListHoldsEachAgentOnceAndCleansWhatWasStored) {
  // A hand-damaged list: a padded id, a number and an empty string. The first change has to cope
  // with it and must not fail on the entry that is no string.
  write_settings(Json::parse(R"({"local_agent_api":{"enabled":false,"agents":[" codex ",5,"","claude"]}})"));
  changed("local-agent-api/agent", R"({"agent_id":"claude-code","enabled":true})");
  // Claude was already in the list and has just been enabled under its alias, so this third
  // mention must still leave one entry. " codex " is kept in trimmed form, 5 and "" are dropped,
  // and the old order is not kept.
  Json answer = changed("local-agent-api/agent", R"({"agent_id":"claude","enabled":true})");
  EXPECT_EQ(settings()["local_agent_api"]["agents"], Json::parse(R"(["claude","codex"])"));
  EXPECT_EQ(answer["localAgentApiAgents"], Json::parse(R"(["claude","codex"])"));

  // Disabling takes out the named agent and leaves the rest of the list alone.
  changed("local-agent-api/agent", R"({"agent_id":"codex","enabled":false})");
  EXPECT_EQ(settings()["local_agent_api"]["agents"], Json::parse(R"(["claude"])"));
}

TEST_F(PreferenceRoutes, TheLocalAgentApiSwitchReplacesANonObject) {
  // A string stands where an object is expected. The switch puts a new object in its place instead
  // of answering with an error, and adds no agents list to it.
  write_settings(Json::parse(R"({"local_agent_api":"broken"})"));
  Json answer = changed("local-agent-api", R"({"enabled":true})");
  EXPECT_EQ(settings()["local_agent_api"], Json::parse(R"({"enabled":true})"));
  EXPECT_EQ(answer["localAgentApiEnabled"], true);
}

TEST_F(PreferenceRoutes, AProfileConnectionIsStoredInTheProfileAndListed) {
  // The agent is named by its alias, but the connection is keyed by the catalog id "claude", in
  // the answer as in the file.
  Json answer = changed("profile-connection",
                        R"({"profileId":"ds","agentId":"claude-code","preference":{"selectedApiType":"anthropic"}})");
  EXPECT_EQ(answer["profileConnections"], Json::parse(R"({"ds":{"claude":{"selectedApiType":"anthropic"}}})"));
  // Read from the profile's own file, because this preference is stored there and not in
  // settings.json.
  const Json stored = Json::parse(hm_test::read_file(common::profiles::schema::profiles_dir() / "ds.json"));
  EXPECT_EQ(stored["connections"], Json::parse(R"({"claude":{"selectedApiType":"anthropic"}})"));

  struct Case {
    const char* body;
    int status;
    const char* message;
  };
  // Three kinds of refusal: an id that is well formed but has no profile is 404, an API kind the
  // agent does not support is 400, and an id with a blank in it is turned down as invalid with
  // 500.
  const Case cases[] = {
      {R"({"profileId":"gone","agentId":"claude","preference":{}})", 404, "profile 'gone' not found"},
      {R"({"profileId":"ds","agentId":"claude","preference":{"selectedApiType":"gemini"}})", 400,
       "claude does not support api kind 'gemini'"},
      {R"({"profileId":"d s","agentId":"claude","preference":{}})", 500, "invalid profile id 'd s'"},
  };
  for (const auto& c : cases) {
    auto reply = put("profile-connection", c.body);
    EXPECT_EQ(reply.status, c.status) << c.body << ": " << reply.body;
    // Here the whole body must equal the message, with no text around it.
    EXPECT_EQ(reply.body, c.message) << c.body;
  }
}

}  // namespace
}  // namespace server::launch
