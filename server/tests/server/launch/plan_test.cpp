// The launch-plan route against the real service, with curl; profiles and
// launcher choices are real files in the test's data directory.

#include "server/launch/plan.hpp"

#include "../streams/live_service.hpp"
#include "common/config.hpp"
#include "common/json.hpp"
#include "common/profiles/schema.hpp"
#include "common/resources/agents.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>

namespace server::launch {
namespace {

using common::Json;

// DeepSeek reached by Claude Code through the service's model-API bridge.
constexpr const char* kBridgedProfile = R"({
  "id": "bridged",
  "label": "DeepSeek through the bridge",
  "provider": "deepseek",
  "auth_mode": "api_key",
  "credentials": {"api_key": "sk-bridged"},
  "api_configs": {
    "anthropic": {"enabled": true, "model": "deepseek-v4-flash"},
    "openai-chat": {"enabled": true, "model": "deepseek-v4-flash"}
  },
  "use_settings_proxy": true,
  "connections": {
    "claude": {"bridge": {"anthropic": {"enabled": true, "targetApiType": "openai-chat"}}}
  }
})";

// Runs the plan route over one stored profile and a settings file with a proxy turned on, so a
// plan that copied the proxy would show it.
class PlanRoute : public hm_test::LiveService {
 protected:
  bool uses_ws() const override { return false; }
  void SetUp() override {
    std::filesystem::create_directories(common::profiles::schema::profiles_dir());
    hm_test::write_file(common::profiles::schema::profiles_dir() / "bridged.json", kBridgedProfile);
    // A proxy the bridged plan must not carry.
    hm_test::write_file(common::config::settings_path(),
                        R"({"proxy":{"enabled":true,"http_proxy":"http://proxy.example:3128"}})");
    // Comes last, so that the profile and the settings are on disk before the base set-up runs.
    LiveService::SetUp();
  }
  // Sends the body as it stands, without building it from Json, so that broken JSON and repeated
  // fields reach the route.
  hm_test::CurlReply plan(const std::string& body) { return curl("POST", "/hm/api/launcher/plan", body); }
};

// Keeps the order of the plan's env array and any repeated key, both of which a map would lose.
std::vector<std::string> env_keys(const Json& plan) {
  std::vector<std::string> keys;
  for (const auto& entry : plan["env"]) keys.push_back(entry["key"]);
  return keys;
}

TEST_F(PlanRoute, RawBodies) {
  struct Case {
    const char* body;
    int status;
    std::string answer;  // the message, or for 200 the agent planned
  };
  // The cases also fix the order of the checks. An unknown profile gives 404 even without a
  // launchTarget, so the profile is looked up before the target is required. Agent ids are trimmed
  // and matched without regard to case ("  Claude-Code " plans "claude"), while the launch target
  // "Claude" is refused as written. The columns count bytes from 1: in the repeated agentId body
  // the second key ends at byte 29.
  const Case cases[] = {
      {R"({"agentId":"  Claude-Code "})", 200, "claude"},
      {R"(["codex-desktop",null,null,null])", 200, "codex-desktop"},
      {R"({"agentId":"nobody"})", 400, "unknown agent: 'nobody'"},
      {R"({"agentId":"kiro","sessionId":"s-1"})", 400, "resume launch is not supported for agent 'kiro'"},
      {R"({"profileId":"nope"})", 404, "profile 'nope' not found"},
      {R"({"profileId":"nope","launchTarget":"claude"})", 404, "profile 'nope' not found"},
      {R"({"profileId":"bridged"})", 400, "launchTarget is required for profile launch plans"},
      {R"({"profileId":"bridged","launchTarget":"Claude"})", 400, "unsupported launch target: 'Claude'"},
      {R"({"agentId":"claude","agentId":"codex"})", 422,
       "Failed to deserialize the JSON body into the target type: duplicate field `agentId` at line 1 column 29"},
      {"[]", 422,
       "Failed to deserialize the JSON body into the target type: invalid length 0, expected struct LaunchPlanBody "
       "with 4 elements at line 1 column 1"},
      {R"({"agentId":7})", 422,
       "Failed to deserialize the JSON body into the target type: agentId: invalid type: integer `7`, expected a "
       "string at line 1 column 12"},
      {"{", 400, "Failed to parse the request body as JSON: "},
  };
  for (const auto& c : cases) {
    const auto reply = plan(c.body);
    EXPECT_EQ(reply.status, c.status) << c.body << ": " << reply.body;
    if (c.status != 200) {
      // Compares just the start of the answer, as long as the expected text: the message for "{"
      // goes on with parser detail that the table leaves out.
      EXPECT_EQ(reply.body.substr(0, c.answer.size()), c.answer) << c.body;
      continue;
    }
    const Json planned = Json::parse(reply.body);
    EXPECT_EQ(planned["agentId"], c.answer) << c.body;
    const auto* agent = common::resources::agent_by_id(c.answer);
    // Stops before the pointer is used below, should the catalog not know the id.
    ASSERT_TRUE(agent);
    EXPECT_EQ(planned["display"]["title"], agent->display_name + " (direct)");
    EXPECT_EQ(planned["nativeExecution"], agent->direct_only) << c.body;
  }
  // No body at all is a different case from "{}": it is refused for its media type and plans
  // nothing.
  EXPECT_EQ(curl("POST", "/hm/api/launcher/plan").status, 415);
}

TEST_F(PlanRoute, AnEmptyBodyPlansTheSelectedAgentDirectly) {
  const Json planned = Json::parse(plan("{}").body);
  std::vector<std::string> keys;
  // Json keeps the order of insertion, so this compares the order of the fields in the answer as
  // well as their names.
  for (const auto& [key, value] : planned.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"launchId", "agentId", "profileId", "launchTarget", "command", "args",
                                            "env", "cwd", "resumeSessionId", "nativeExecution", "display"}));
  // Taken from the answer and not written here, so the test holds whichever agent is selected; the
  // launch target and the title must then agree with it.
  const std::string agent = planned["agentId"];
  EXPECT_EQ(planned["launchTarget"], agent);
  EXPECT_TRUE(planned["profileId"].is_null());
  EXPECT_TRUE(planned["resumeSessionId"].is_null());
  EXPECT_EQ(planned["display"]["title"], common::resources::agent_by_id(agent)->display_name + " (direct)");
  // 36 characters is the length of a UUID as text, 32 hex digits and 4 hyphens. The next line asks
  // for a second plan to show that the id is made anew for it.
  EXPECT_EQ(planned["launchId"].get<std::string>().size(), 36u);
  EXPECT_NE(Json::parse(plan("{}").body)["launchId"], planned["launchId"]);
}

TEST_F(PlanRoute, AResumeTakesTheCatalogsResumeCommand) {
  const Json planned = Json::parse(plan(R"({"agentId":"claude","sessionId":"abc"})").body);
  EXPECT_EQ(planned["command"], "claude");
  // The resume flag and the session id come before the permission arguments. The title still says
  // "(direct)", unlike a resume of the built-in agent, which says "(resume)".
  EXPECT_EQ(planned["args"], Json::parse(R"(["--resume","abc","--permission-mode","acceptEdits"])"));
  EXPECT_EQ(planned["resumeSessionId"], "abc");
  EXPECT_EQ(planned["display"]["title"], "Claude Code (direct)");
}

TEST_F(PlanRoute, ABridgedProfileEnvironmentInItsOrder) {
  // The agentId contradicts the launchTarget on purpose: for a profile plan the target decides, so
  // the plan is for claude and not codex.
  const auto reply = plan(R"({"profileId":"bridged","launchTarget":"claude","agentId":"codex"})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  const Json planned = Json::parse(reply.body);
  EXPECT_EQ(planned["agentId"], "claude");
  EXPECT_EQ(planned["profileId"], "bridged");
  EXPECT_EQ(planned["display"]["title"], "DeepSeek through the bridge");
  const auto keys = env_keys(planned);
  // The end of the list in its exact order: the emptied proxy variables, the bypass lists, the
  // launch context, then the catalog's defaults. The profile's own entries are left out here
  // because they stand in front.
  const std::vector<std::string> tail = {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy",
                                         "all_proxy", "NO_PROXY", "no_proxy", "HOLLOWMERE_LAUNCH_ID",
                                         "HOLLOWMERE_PROFILE_ID", "HOLLOWMERE_LAUNCH_TARGET",
                                         // The catalog's defaults the profile left free.
                                         "DISABLE_AUTOUPDATER", "DISABLE_UPDATES"};
  // Guards the iterator arithmetic below: with fewer keys than the tail, end() minus its size
  // would point before begin().
  ASSERT_GT(keys.size(), tail.size());
  EXPECT_EQ(std::vector<std::string>(keys.end() - static_cast<long>(tail.size()), keys.end()), tail);
  // The profile's own entries come first: the bridge on this machine.
  const std::vector<std::string> profile(keys.begin(), keys.end() - static_cast<long>(tail.size()));
  EXPECT_NE(std::find(profile.begin(), profile.end(), "ANTHROPIC_BASE_URL"), profile.end());
  std::map<std::string, std::string> values;
  // A repeated key would leave its last value here. Reading a missing key yields "" too, so the
  // proxy checks below rest on the tail comparison above to show that the variables are present.
  for (const auto& entry : planned["env"]) values[entry["key"]] = entry["value"];
  // rfind with position 0 can match just at the start, which makes this a prefix test: the base
  // URL must point at this service's own port, whatever path follows.
  EXPECT_EQ(values["ANTHROPIC_BASE_URL"].rfind("http://127.0.0.1:" + std::to_string(port_) + "/", 0), 0u)
      << values["ANTHROPIC_BASE_URL"];
  for (const char* key : {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy"})
    EXPECT_EQ(values[key], "") << key;
  EXPECT_EQ(values["NO_PROXY"], "localhost,127.0.0.1,::1,0.0.0.0,127.0.0.0/8");
  EXPECT_EQ(values["no_proxy"], values["NO_PROXY"]);
  EXPECT_EQ(values["HOLLOWMERE_LAUNCH_ID"], planned["launchId"]);
  EXPECT_EQ(values["HOLLOWMERE_PROFILE_ID"], "bridged");
  EXPECT_EQ(values["HOLLOWMERE_LAUNCH_TARGET"], "claude");
}

TEST_F(PlanRoute, TheBuiltInAgentRunsTheTerminalDashboard) {
  // The space in the folder name shows that the command is handed over as a plain path, neither
  // quoted nor split.
  const auto tui = home() / "bin dir" / "hm-tui";
  std::filesystem::create_directories(tui.parent_path());
  hm_test::write_file(tui, "#!/bin/sh\n");
  ::chmod(tui.c_str(), 0755);
  // Set before the first plan and kept to the end of the test, so both plans below are made with
  // this program as the override.
  hm_test::ScopedEnv override_path("HOLLOWMERE_HM_TUI_BIN", tui.c_str());
  Json planned = Json::parse(plan(R"({"agentId":"hm-agent"})").body);
  EXPECT_EQ(planned["command"], tui.string());
  EXPECT_EQ(planned["args"], Json::array());
  // Without a profile there is no HOLLOWMERE_PROFILE_ID entry, not even an empty one.
  EXPECT_EQ(env_keys(planned), (std::vector<std::string>{"HOLLOWMERE_LAUNCH_ID", "HOLLOWMERE_LAUNCH_TARGET"}));
  EXPECT_EQ(planned["nativeExecution"], false);
  EXPECT_EQ(planned["display"]["title"], "Hollowmere Agent (direct)");

  // A session id adds a third variable and changes the title to "(resume)". The launch target is
  // not checked against the catalog here: "elsewhere" passes into the environment as sent.
  planned = Json::parse(plan(R"({"agentId":"hm-agent","sessionId":"s-9","launchTarget":"elsewhere"})").body);
  EXPECT_EQ(env_keys(planned),
            (std::vector<std::string>{"HOLLOWMERE_LAUNCH_ID", "HOLLOWMERE_LAUNCH_TARGET", "HOLLOWMERE_SESSION_ID"}));
  EXPECT_EQ(planned["env"][1]["value"], "elsewhere");
  EXPECT_EQ(planned["display"]["title"], "Hollowmere Agent (resume)");
}

// Runs the three steps by hand in sequence, since each of them appends to what the one before
// left.
TEST(PlanEnvironment, DefaultsBypassAndLaunchContext) {
  EnvList env = {{"A", "1"}, {"https_proxy", "http://p"}, {"HOLLOWMERE_PROFILE_ID", "old"}, {"B", "2"}};
  // A default fills a gap and never replaces: A stays "1", and of the two entries for C the first,
  // "3", wins because C is already set when "again" comes up.
  append_env_defaults(env, {{"A", "default"}, {"C", "3"}, {"C", "again"}});
  // The old https_proxy entry is taken out from between A and B, and the proxy variables are added
  // empty at the end.
  append_local_bridge_proxy_bypass_env(env);
  // The stale profile id "old" is likewise removed, and "prof" is appended after the launch id
  // instead of being changed in place.
  append_hollowmere_launch_context_env(env, "prof", "claude", "id-1");
  const EnvList expected = {{"A", "1"},
                            {"B", "2"},
                            {"C", "3"},
                            {"HTTP_PROXY", ""},
                            {"HTTPS_PROXY", ""},
                            {"ALL_PROXY", ""},
                            {"http_proxy", ""},
                            {"https_proxy", ""},
                            {"all_proxy", ""},
                            {"NO_PROXY", "localhost,127.0.0.1,::1,0.0.0.0,127.0.0.0/8"},
                            {"no_proxy", "localhost,127.0.0.1,::1,0.0.0.0,127.0.0.0/8"},
                            {"HOLLOWMERE_LAUNCH_ID", "id-1"},
                            {"HOLLOWMERE_PROFILE_ID", "prof"},
                            {"HOLLOWMERE_LAUNCH_TARGET", "claude"}};
  EXPECT_EQ(env, expected);
}

}  // namespace
}  // namespace server::launch
