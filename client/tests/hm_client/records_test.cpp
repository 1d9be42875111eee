// The answer records: what each reading rule accepts and refuses, and the
// one answer reader's status rule.

#include "common/json_text.hpp"
#include "hm_client/endpoint.hpp"
#include "hm_client/http.hpp"
#include "hm_client/launcher/requests.hpp"
#include "hm_client/ops.hpp"
#include "hm_client/profiles.hpp"
#include "hm_client/runtime/types.hpp"
#include "hm_client/service.hpp"
#include "hm_client/sessions/launch.hpp"
#include "hm_client/sessions/types.hpp"
#include "hm_client/workspaces.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

using common::Json;
using hm_client::ResponseSpec;
namespace rt = hm_client::runtime::types;
namespace st = hm_client::sessions::types;

ResponseSpec answer(std::string_view body, std::uint16_t status = 200) {
  ResponseSpec r;
  r.status = status;
  r.body = common::json_text::parse_json(body);
  return r;
}

template <class T>
common::Result<T> read(std::string_view body) {
  return hm_client::decode_json<T>(answer(body));
}

// Each text either reads or fails (with a message holding `fails_with`).
struct Case {
  std::string text;
  std::string fails_with;  // empty: reads
};

template <class T>
void check_table(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    auto got = read<T>(c.text);
    if (c.fails_with.empty()) {
      EXPECT_TRUE(got.ok()) << c.text << ": " << got.error().what();
    } else {
      ASSERT_FALSE(got.ok()) << c.text;
      const std::string message = got.error().what();
      EXPECT_TRUE(message.starts_with("failed to decode response body: ")) << message;
      EXPECT_NE(message.find(c.fails_with), std::string::npos) << c.text << ": " << message;
    }
  }
}

TEST(DecodeJson, StatusDecidesBeforeTheRecord) {
  ResponseSpec text;
  text.status = 401;
  text.body = "Unauthorized";
  auto unauthorized = hm_client::decode_json<hm_client::service::ServiceInfoResponse>(text);
  ASSERT_FALSE(unauthorized.ok());
  EXPECT_STREQ(unauthorized.error().what(), "server returned HTTP 401: \"Unauthorized\"");

  ResponseSpec empty;
  empty.status = 401;
  EXPECT_STREQ(hm_client::decode_json<std::vector<rt::AgentRuntime>>(empty).error().what(),
               "server returned HTTP 401: null");
  // An error answer whose body would read as the record is still an error.
  EXPECT_FALSE(hm_client::decode_json<std::vector<rt::AgentRuntime>>(answer("[]", 300)).ok());
  EXPECT_FALSE(hm_client::decode_json<std::vector<rt::AgentRuntime>>(answer("[]", 199)).ok());
  EXPECT_TRUE(hm_client::decode_json<std::vector<rt::AgentRuntime>>(answer("[]", 299)).ok());
  empty.status = 204;
  EXPECT_STREQ(hm_client::decode_json<hm_client::workspaces::WorkspacesResponse>(empty).error().what(),
               "failed to decode response body: invalid type: null, expected struct WorkspacesResponse");
  EXPECT_STREQ(read<std::vector<rt::TunnelRuntime>>("{}").error().what(),
               "failed to decode response body: invalid type: map, expected a sequence");
}

const char* kInfo =
    R"({"service":"hollowmere-server","version":"0.7.25","port":12358,"mode":"server","auth_mode":"token",)"
    R"("data_dir":"/d","settings_path":"/d/settings.json","web_dist_path":"/w","host_search_available":false,)"
    R"("replace_provider_web_search":true)";

std::string info(std::string_view extra) { return std::string(kInfo) + std::string(extra) + "}"; }

TEST(Records, ServiceInfo) {
  auto read_info = read<hm_client::service::ServiceInfoResponse>(info(R"(,"token":"x","version":"0.8")"));
  ASSERT_TRUE(read_info.ok()) << read_info.error().what();
  EXPECT_EQ(read_info->version, "0.8");
  EXPECT_EQ(read_info->port, 12358);
  EXPECT_TRUE(read_info->replace_provider_web_search);
  std::string without_dist = info("");
  without_dist.replace(without_dist.find(R"("web_dist_path":"/w",)"), 21, "");
  check_table<hm_client::service::ServiceInfoResponse>({
      {without_dist, "missing field `web_dist_path`"},
      {R"({"service":"s","port":1})", "missing field `version`"},
      {info(R"(,"web_dist_path":null)"), "invalid type: null"},
      {info(R"(,"port":70000)"), "u16"},
      {info(R"(,"port":-1)"), "u16"},
      {info(R"(,"port":12358.0)"), "u16"},
      {info(R"(,"port":"12358")"), "u16"},
      {info(R"(,"host_search_available":1)"), "a boolean"},
      {info(R"(,"host_search_available":"true")"), "a boolean"},
  });
}

TEST(Records, Workspaces) {
  auto empty = read<hm_client::workspaces::WorkspacesResponse>(R"({"workspaces":[],"default_workspace":""})");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->workspaces.empty());
  auto arrays = read<hm_client::workspaces::WorkspacesResponse>(
      R"({"workspaces":[["/home/u/proj",true,false]],"default_workspace":"/home/u/proj"})");
  ASSERT_TRUE(arrays.ok()) << arrays.error().what();
  EXPECT_EQ(arrays->workspaces[0].path, "/home/u/proj");
  EXPECT_TRUE(arrays->workspaces[0].is_default);
  EXPECT_FALSE(arrays->workspaces[0].is_builtin);
  check_table<hm_client::workspaces::WorkspacesResponse>({
      {R"({"workspaces":[{"path":"/a","is_default":true,"is_builtin":false},{"path":"/b","is_default":false}],)"
       R"("default_workspace":"/a"})",
       "missing field `is_builtin`"},
      {R"({"workspaces":[["/home/u/proj",true]],"default_workspace":""})", "invalid length 2"},
      {R"({"workspaces":[["/p",true,false,1]],"default_workspace":""})", "invalid length 4"},
      {R"({"workspaces":[{"Path":"/a","is_default":true,"is_builtin":false}],"default_workspace":""})",
       "missing field `path`"},
  });
}

TEST(Records, TunnelsAndTheirTaggedStates) {
  auto tunnels = read<std::vector<rt::TunnelRuntime>>(
      R"([{"provider":"ngrok","url":null,"status":{"state":"running"},"uptime_secs":42},)"
      R"({"provider":"ngrok","status":{"reason":"r","state":"stopped"},"uptime_secs":18446744073709551615},)"
      R"({"provider":"x","status":["awaiting_approval","u"],"uptime_secs":0},)"
      R"({"provider":"x","status":{"state":"failed","error":"e","code":1},"uptime_secs":0}])");
  ASSERT_TRUE(tunnels.ok()) << tunnels.error().what();
  EXPECT_EQ((*tunnels)[0].url, std::nullopt);
  EXPECT_EQ((*tunnels)[0].status.value.index(), 0u);
  EXPECT_EQ((*tunnels)[0].uptime_secs, 42u);
  EXPECT_EQ(std::get<rt::TunnelStatus::Stopped>((*tunnels)[1].status.value).reason, "r");
  EXPECT_EQ((*tunnels)[1].uptime_secs, 18446744073709551615ull);
  EXPECT_EQ(std::get<rt::TunnelStatus::AwaitingApproval>((*tunnels)[2].status.value).url, "u");
  EXPECT_EQ(std::get<rt::TunnelStatus::Failed>((*tunnels)[3].status.value).error, "e");

  auto row = [](std::string status, std::string uptime = "1") {
    return R"([{"provider":"p","status":)" + status + R"(,"uptime_secs":)" + uptime + "}]";
  };
  check_table<std::vector<rt::TunnelRuntime>>({
      {row(R"({"state":"running"})"), ""},
      {row(R"("running")"), "internally tagged enum"},
      {row(R"({"state":"awaiting_approval"})"), "missing field `url`"},
      {row(R"({"state":"stopped","reason":null})"), "invalid type: null"},
      {row(R"({"state":"Running"})"), "unknown variant `Running`"},
      {row(R"({"state":"paused"})"), "unknown variant `paused`"},
      {row(R"({"url":"u"})"), "missing field `state`"},
      {row(R"(["running","x"])"), "invalid length"},
      {row(R"({"state":"running"})", "-1"), "u64"},
      {row(R"({"state":"running"})", "1.5"), "u64"},
      {row(R"({"state":"running"})", R"("42")"), "u64"},
      {R"([{"provider":"a","status":{"state":"running"},"uptime_secs":1},)"
       R"({"provider":"b","status":{"state":"running"},"uptime_secs":1},)"
       R"({"status":{"state":"running"},"uptime_secs":1}])",
       "missing field `provider`"},
  });
}

TEST(Records, ChannelsTakeTheirKindAsInstanceId) {
  auto channels = read<std::vector<rt::ChannelRuntime>>(
      R"([{"kind":"telegram","status":"running"},{"instance_id":null,"kind":"telegram","status":{"spawning":null}},)"
      R"({"instance_id":"","kind":"k","status":"crashed","reason":"exit 1","version":"1","plugin_dir":"/p"}])");
  ASSERT_TRUE(channels.ok()) << channels.error().what();
  EXPECT_EQ((*channels)[0].instance_id, "telegram");
  EXPECT_EQ((*channels)[0].version, std::nullopt);
  EXPECT_EQ((*channels)[1].instance_id, "telegram");
  EXPECT_EQ((*channels)[1].status, rt::ChannelStatus::Spawning);
  EXPECT_EQ((*channels)[2].instance_id, "");
  EXPECT_EQ((*channels)[2].status, rt::ChannelStatus::Crashed);
  EXPECT_EQ((*channels)[2].reason, "exit 1");
  check_table<std::vector<rt::ChannelRuntime>>({
      {R"([{"kind":"k","status":"paused"}])", "unknown variant `paused`"},
      {R"([{"kind":"k","status":"Running"}])", "unknown variant `Running`"},
      {R"([{"kind":"k","status":{}}])", "invalid type"},
      {R"([{"kind":"k","status":{"running":null,"stopped":null}}])", "invalid type"},
      {R"([{"kind":"k","status":{"running":1}}])", "invalid type"},
      {R"([{"kind":"k"}])", "missing field `status`"},
      {R"([{"status":"running"}])", "missing field `kind`"},
  });
}

TEST(Records, Agents) {
  auto config = read<rt::AgentsConfig>(
      R"({"agents":[{"id":"codex","name":"Codex","description":"d","requires_profile":true}],"default_agent":"x"})");
  ASSERT_TRUE(config.ok()) << config.error().what();
  EXPECT_EQ(config->agents[0].name, "Codex");
  check_table<rt::AgentsConfig>({
      {R"({"agents":[],"default_agent":"codex"})", ""},
      {R"({"agents":[]})", "missing field `default_agent`"},
  });

  const std::string base = R"("thread_id":"t1","channel_kind":"workspace","chat_id":"t1","busy":false,"started_at":0,)"
                           R"("multi_agent_turns":[],"subagents":[{"any":["thing"]}])";
  auto rows = read<std::vector<rt::AgentRuntime>>("[{" + base + R"(,"cli_kind":null,"failed":"boom"}])");
  ASSERT_TRUE(rows.ok()) << rows.error().what();
  EXPECT_TRUE((*rows)[0].attached_routes.empty());
  EXPECT_EQ((*rows)[0].failed, "boom");
  EXPECT_EQ((*rows)[0].subagents[0], Json::parse(R"({"any":["thing"]})"));
  const std::string seventeen =
      R"(["t","web","c",[{"channel_kind":"web","chat_id":"c"}],"codex",null,null,null,"/w",true,null,5,)"
      R"(null,null,"1.0",[],[]])";
  auto positional = read<std::vector<rt::AgentRuntime>>("[" + seventeen + "]");
  ASSERT_TRUE(positional.ok()) << positional.error().what();
  EXPECT_EQ((*positional)[0].attached_routes[0].chat_id, "c");
  EXPECT_EQ((*positional)[0].agent_version, "1.0");
  std::string sixteen = seventeen;
  sixteen.replace(sixteen.rfind(",[]"), 3, "");
  std::string eighteen = seventeen;
  eighteen.insert(eighteen.size() - 1, ",1");
  check_table<std::vector<rt::AgentRuntime>>({
      {"[{" + base + R"(,"attached_routes":null}])", "invalid type: null"},
      {"[{" + base + R"(,"busy":1}])", "a boolean"},
      {"[{" + base + R"(,"started_at":-1}])", "u64"},
      {"[{" + base + R"(,"started_at":1.5}])", "u64"},
      {"[{" + base + R"(,"profile":7}])", "invalid type"},
      {R"([{"thread_id":"t","channel_kind":"k","chat_id":"c","busy":false,"started_at":0,"subagents":[]}])",
       "missing field `multi_agent_turns`"},
      {"[" + sixteen + "]", "invalid length 16"},
      {"[" + eighteen + "]", "invalid length 18"},
  });
}

const char* kProfile =
    R"({"id":"p1","label":"P","provider":"openai","providerLabel":"OpenAI","authMode":"api_key",)"
    R"("apiTypes":["openai-responses","anthropic"],"launchTargets":[{"id":"codex","label":"Codex","apiType":"x-new","more":1}],)"
    R"("apiTypeModels":{"openai-responses":"gpt","anthropic":"claude"},"apiTypeModelOptions":{"anthropic":[{"id":"m"},"s",3]},)"
    R"("apiTypeHeaders":{"anthropic":{"x-b":"2","x-a":"1"}})";

std::string profile(std::string_view extra) { return "[" + std::string(kProfile) + std::string(extra) + "}]"; }

TEST(Records, ModelProfiles) {
  auto profiles = read<std::vector<hm_client::profiles::ModelProfileSummary>>(profile(""));
  ASSERT_TRUE(profiles.ok()) << profiles.error().what();
  const auto& p = (*profiles)[0];
  EXPECT_EQ(p.provider_icon, std::nullopt);
  EXPECT_EQ(p.api_type_models.begin()->first, "anthropic");
  EXPECT_EQ(p.api_type_model_options.at("anthropic").size(), 3u);
  EXPECT_EQ(p.api_type_headers.at("anthropic").begin()->first, "x-a");
  EXPECT_EQ(p.launch_targets[0].api_type, "x-new");

  for (const auto& [mode, expected] : std::vector<std::pair<std::string, hm_client::profiles::AuthMode>>{
           {R"("oauth_via_cli")", hm_client::profiles::AuthMode::OauthViaCli},
           {R"({"google_oauth":null})", hm_client::profiles::AuthMode::GoogleOauth}}) {
    auto got = read<std::vector<hm_client::profiles::ModelProfileSummary>>(profile(R"(,"authMode":)" + mode));
    ASSERT_TRUE(got.ok()) << mode << ": " << got.error().what();
    EXPECT_EQ((*got)[0].auth_mode, expected);
  }
  std::string without_headers = profile("");
  without_headers.replace(without_headers.find(R"(,"apiTypeHeaders")"), std::string::npos, "}]");
  check_table<std::vector<hm_client::profiles::ModelProfileSummary>>({
      {profile(R"(,"providerIcon":null)"), ""},
      {without_headers, "missing field `apiTypeHeaders`"},
      {profile(R"(,"authMode":"API_KEY")"), "unknown variant `API_KEY`"},
      {profile(R"(,"authMode":"")"), "unknown variant ``"},
      {profile(R"(,"authMode":1)"), "invalid type"},
      {profile(R"(,"authMode":null)"), "invalid type"},
      {profile(R"(,"authMode":{"google_oauth":1})"), "invalid type"},
      {profile(R"(,"apiTypes":{})"), "a sequence"},
      {profile(R"(,"apiTypeModels":{"anthropic":1})"), "a string"},
      {profile(R"(,"apiTypeHeaders":{"anthropic":{"x":null}})"), "a string"},
      {R"([{"id":"p1","label":"P","provider":"o","provider_label":"O"}])", "missing field `providerLabel`"},
  });
}

TEST(Records, LauncherPreferences) {
  const std::string head =
      R"({"selectedAgent":"codex","defaultAgent":"claude","enabledAgents":["codex"],"localAgentApiEnabled":false,)"
      R"("localAgentApiAgents":["codex"],)";
  auto prefs = read<hm_client::launcher::types::LauncherPreferencesResponse>(
      head + R"("defaultProfileId":null,"profileConnections":null,)"
             R"("agentPreferences":{"codex":{},"claude":{"profileId":"p1","workspace":null}}})");
  ASSERT_TRUE(prefs.ok()) << prefs.error().what();
  EXPECT_EQ(prefs->default_profile_id, std::nullopt);
  EXPECT_TRUE(prefs->profile_connections.is_null());
  EXPECT_EQ(prefs->agent_preferences.begin()->first, "claude");
  EXPECT_EQ(prefs->agent_preferences.begin()->second.profile_id, "p1");
  const auto& codex = prefs->agent_preferences.at("codex");
  EXPECT_EQ(codex.workspace, std::nullopt);
  EXPECT_TRUE(codex.launch_args.is_null());
  check_table<hm_client::launcher::types::LauncherPreferencesResponse>({
      {head + R"("agentPreferences":{},"profileConnections":[5]})", ""},
      {head + R"("agentPreferences":{}})", "missing field `profileConnections`"},
      {head + R"("agentPreferences":null,"profileConnections":{}})", "a map"},
      {head + R"("profileConnections":{}})", "missing field `agentPreferences`"},
      {head + R"("agentPreferences":{"a":{"workspace":7}},"profileConnections":{}})", "a string"},
      {head + R"("agentPreferences":{},"profileConnections":{},"enabledAgents":null})", "a sequence"},
      {head + R"("agentPreferences":{},"profileConnections":{},"localAgentApiEnabled":1})", "a boolean"},
      {R"({"SelectedAgent":"x","defaultAgent":"c","enabledAgents":[],"agentPreferences":{},)"
       R"("localAgentApiEnabled":true,"profileConnections":{}})",
       "missing field `selectedAgent`"},
  });
}

TEST(Records, TerminalSessions) {
  const auto item = [](std::string tool, std::string status, std::string extra = "") {
    return R"([{"session_id":"s","tool":)" + tool + R"(,"status":)" + status + R"(,"created_at":0)" + extra + "}]";
  };
  auto exited = read<std::vector<st::SessionListItem>>(
      item(R"("qwen-code")", R"({"type":"exited","tool":"codex","exit_code":137})",
           R"(,"project_path":null,"profile_id":null,"profile_label":null,"launch_target":null,"tmux_session":null)"));
  ASSERT_TRUE(exited.ok()) << exited.error().what();
  EXPECT_EQ(st::display_name((*exited)[0].tool), "QwenCode");
  EXPECT_EQ((*exited)[0].status.value, (st::PtyRunState{st::PtyRunState::Exited{st::PtyTool::Codex, 137}}.value));
  EXPECT_EQ((*exited)[0].project_path, std::nullopt);
  auto positional = read<std::vector<st::SessionListItem>>(item(R"({"kiro":null})", R"(["exited","codex",0])"));
  ASSERT_TRUE(positional.ok()) << positional.error().what();
  EXPECT_EQ((*positional)[0].tool, st::PtyTool::Kiro);
  auto running =
      read<std::vector<st::SessionListItem>>(item(R"("claude")", R"({"type":"running","tool":"claude","since":5})"));
  ASSERT_TRUE(running.ok()) << running.error().what();
  EXPECT_EQ((*running)[0].status.value.index(), 0u);

  check_table<std::vector<st::SessionListItem>>({
      {"[]", ""},
      {"null", "a sequence"},
      {"{}", "a sequence"},
      {item(R"("codex")", R"({"type":"exited","tool":"codex","exit_code":-1})"), "u32"},
      {item(R"("codex")", R"({"type":"exited","tool":"codex","exit_code":4294967296})"), "u32"},
      {item(R"("codex")", R"({"tool":"claude"})"), "missing field `type`"},
      {item(R"("codex")", R"({"type":"paused","tool":"claude"})"),
       "unknown variant `paused`, expected `running` or `exited`"},
      {item(R"("codex")", R"("running")"), "invalid type"},
      {item(R"("Codex")", R"({"type":"running","tool":"codex"})"), "unknown variant `Codex`"},
      {item(R"("qwen_code")", R"({"type":"running","tool":"codex"})"), "unknown variant `qwen_code`"},
      {item(R"({"gemini":1})", R"({"type":"running","tool":"codex"})"), "invalid type"},
      {R"([{"session_id":"s","tool":"pi","status":{"type":"running","tool":"pi"}}])", "missing field `created_at`"},
      {item(R"("pi")", R"({"type":"running","tool":"pi"})", R"(,"created_at":1.5e9)"), "u64"},
  });
}

TEST(Records, LaunchSessions) {
  const std::string required =
      R"("agent_id":"codex","session_id":"abc","title":"t","workspace":"/w","updated_at":5,"short_id":"abc",)"
      R"("archived":false)";
  auto sessions = read<std::vector<st::LaunchSessionInfo>>("[{" + required + R"(,"active":true}])");
  ASSERT_TRUE(sessions.ok()) << sessions.error().what();
  EXPECT_EQ((*sessions)[0].thread_id, std::nullopt);
  EXPECT_EQ((*sessions)[0].host_agent_id, std::nullopt);
  EXPECT_TRUE((*sessions)[0].active);
  check_table<std::vector<st::LaunchSessionInfo>>({
      {"[{" + required + "}]", "missing field `active`"},
      {"[{" + required + R"(,"active":true,"archived":"false"}])", "a boolean"},
  });
}

TEST(RequestBodies, KeepKeyOrderAndWriteEmptyValuesAsNull) {
  namespace ops = hm_client::ops;
  auto clear = ops::launcher::launcher_set_agent_profile("claude", std::nullopt);
  ASSERT_TRUE(clear.ok());
  EXPECT_EQ(clear->method, hm_client::HttpMethod::Put);
  EXPECT_EQ(clear->path, "/api/launcher/agent-profile");
  EXPECT_EQ(clear->body->dump(), R"({"agentId":"claude","profileId":null})");
  EXPECT_EQ(ops::launcher::launcher_set_agent_profile("claude", "p1")->body->dump(),
            R"({"agentId":"claude","profileId":"p1"})");
  EXPECT_EQ(ops::launcher::launcher_set_agent_workspace("codex", " ~/a b")->body->dump(),
            R"({"agentId":"codex","workspace":" ~/a b"})");
  EXPECT_EQ(ops::launcher::launcher_set_selected_agent("codex")->body->dump(), R"({"agentId":"codex"})");
  auto batch = ops::sessions::launch_sessions_batch({"claude"}, {}, std::nullopt, std::nullopt);
  ASSERT_TRUE(batch.ok());
  EXPECT_EQ(batch->method, hm_client::HttpMethod::Post);
  EXPECT_EQ(batch->body->dump(),
            R"({"agent_ids":["claude"],"workspace_paths":[],"include_archived":null,"limit":null})");
  EXPECT_EQ(ops::sessions::launch_sessions_batch({"claude"}, {"/w"}, false, 50)->body->dump(),
            R"({"agent_ids":["claude"],"workspace_paths":["/w"],"include_archived":false,"limit":50})");
  // Text that JSON cannot carry never becomes a request.
  auto broken = ops::launcher::launcher_set_selected_agent("\xff");
  ASSERT_FALSE(broken.ok());
  EXPECT_TRUE(std::string(broken.error().what()).starts_with("failed to encode request body: "))
      << broken.error().what();

  const auto info = ops::service::service_info();
  EXPECT_EQ(info.method, hm_client::HttpMethod::Get);
  EXPECT_TRUE(info.auth);
  EXPECT_TRUE(info.headers.empty());
  EXPECT_FALSE(info.body);
  const hm_client::endpoint::ServerEndpoint base{"http://127.0.0.1:12358/hm", std::nullopt};
  EXPECT_EQ(base.http_url(info), "http://127.0.0.1:12358/hm/api/service/info");
}

}  // namespace
