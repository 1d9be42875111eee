#include "server/api_types.hpp"

#include "common/json.hpp"
#include "common/profiles.hpp"
#include "common/record.hpp"
#include "support/error_text.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

namespace server::api_types {
namespace {

using common::Json;
using common::pty::runtime::PtyRunState;
using common::pty::runtime::PtyTool;

struct Golden {
  const char* name;
  Json written;
  const char* expected;
};

void expect_goldens(const std::vector<Golden>& goldens) {
  for (const auto& g : goldens) EXPECT_EQ(common::json::compact(g.written), g.expected) << g.name;
}

TEST(ApiTypes, ServiceAndAgentRecords) {
  expect_goldens({
      {"health", write_record(ServiceHealthResponse{true, "hollowmere-server", "0.7.25"}),
       R"({"ok":true,"service":"hollowmere-server","version":"0.7.25"})"},
      {"info",
       write_record(ServiceInfoResponse{"hollowmere-server", "0.7.25", 12358, "server", "token", "/d",
                                        "/d/settings.json", "/w", true, false}),
       R"({"service":"hollowmere-server","version":"0.7.25","port":12358,"mode":"server","auth_mode":"token",)"
       R"("data_dir":"/d","settings_path":"/d/settings.json","web_dist_path":"/w","host_search_available":true,)"
       R"("replace_provider_web_search":false})"},
      {"settings write", write_record(SettingsWriteResponse{true}), R"({"ok":true})"},
      {"agents", write_record(AgentsConfig{{AgentInfo{"hm-agent", "Hollowmere Agent", "Built-in", true}}, "claude"}),
       R"({"agents":[{"id":"hm-agent","name":"Hollowmere Agent","description":"Built-in","requires_profile":true}],)"
       R"("default_agent":"claude"})"},
      {"no agents", write_record(AgentsConfig{{}, "codex"}), R"({"agents":[],"default_agent":"codex"})"},
  });
}

TEST(ApiTypes, AgentInfoForIdsKeepsTheOrderAndDropsUnknownIds) {
  const std::vector<std::string> ids = {"codex", "nobody", "claude", "codex", "Claude"};
  auto infos = agent_infos_for_ids(ids);
  ASSERT_EQ(infos.size(), 3u);
  EXPECT_EQ(common::json::compact(write_record(infos[0])),
            R"({"id":"codex","name":"Codex CLI","description":"OpenAI Codex CLI","requires_profile":false})");
  EXPECT_EQ(infos[1].id, "claude");
  EXPECT_EQ(infos[2].id, "codex");
  const std::vector<std::string> unknown = {"nobody", "CLAUDE"};
  EXPECT_TRUE(agent_infos_for_ids(unknown).empty());
}

class ApiTypesProfiles : public hm_test::TempHomeTest {};

TEST_F(ApiTypesProfiles, AProfileLabelOrNothing) {
  EXPECT_EQ(agent_profile_label(std::nullopt), std::nullopt);
  EXPECT_EQ(agent_profile_label(std::string("missing")), std::nullopt);
  std::filesystem::create_directories(data() / "profiles");
  hm_test::write_file(data() / "profiles" / "broken.json", "{not json");
  EXPECT_EQ(agent_profile_label(std::string("broken")), std::nullopt);
}

TEST(ApiTypes, ModelProfileRecords) {
  ModelProfileSummary summary;
  summary.id = "p1";
  summary.label = "Mine";
  summary.provider = "deepseek";
  summary.provider_label = "DeepSeek";
  summary.auth_mode = common::profiles::schema::AuthMode::OauthViaCli;
  summary.api_types = {"openai-chat", "anthropic"};
  summary.launch_targets = {ModelProfileLaunchTarget{"t", "Direct", "openai-chat"}};
  summary.api_type_models = {{"openai-chat", "m2"}, {"anthropic", "m1"}};
  common::profiles::catalog::ModelDef model;
  model.id = "m1";
  summary.api_type_model_options = {{"openai-chat", {}}, {"anthropic", {model}}};
  summary.api_type_headers = {{"openai-chat", {{"X-B", "2"}, {"X-A", "1"}}}};
  expect_goldens({
      {"launch option",
       write_record(ProfileLaunchOption{"p1",
                                        "Mine",
                                        "deepseek",
                                        {ProfileLaunchTarget{"a", "A", "anthropic", std::nullopt},
                                         ProfileLaunchTarget{"b", "B", "openai-chat", std::string("anthropic")}}}),
       R"({"id":"p1","label":"Mine","provider":"deepseek","launch_targets":[)"
       R"({"id":"a","label":"A","api_type":"anthropic","bridge_target_api_type":null},)"
       R"({"id":"b","label":"B","api_type":"openai-chat","bridge_target_api_type":"anthropic"}]})"},
      {"model profile", write_record(summary),
       R"({"id":"p1","label":"Mine","provider":"deepseek","providerLabel":"DeepSeek","providerIcon":null,)"
       R"("authMode":"oauth_via_cli","apiTypes":["openai-chat","anthropic"],)"
       R"("launchTargets":[{"id":"t","label":"Direct","apiType":"openai-chat"}],)"
       R"("apiTypeModels":{"anthropic":"m1","openai-chat":"m2"},)"
       R"("apiTypeModelOptions":{"anthropic":[{"id":"m1","label":null}],"openai-chat":[]},)"
       R"("apiTypeHeaders":{"openai-chat":{"X-A":"1","X-B":"2"}}})"},
  });
}

TEST(ApiTypes, LauncherRecords) {
  LauncherAgentPreferenceSummary full{
      std::string("p"), std::string("/w"), std::string("/bin/claude"),
      common::agent_state::write_record(common::agent_state::AgentLaunchArgs{{"--x"}, {}})};
  common::agent_state::ProfileConnectionPreference connection;
  connection.selected_api_type = "anthropic";
  const Json written = common::agent_state::write_record(connection);
  LauncherPreferencesResponse preferences;
  preferences.selected_agent = "claude";
  preferences.default_agent = "codex";
  preferences.enabled_agents = {"claude", "codex"};
  preferences.agent_preferences = {{"codex", {}}, {"claude", full}};
  preferences.local_agent_api_enabled = true;
  preferences.local_agent_api_agents = {"claude"};
  // In the profiles' order: the routes build it from the sorted connections.
  preferences.profile_connections = {{"p1", {{"claude", written}}}, {"p2", {{"codex", written}}}};
  LaunchPlanResponse plan{"l1",         "claude", std::nullopt,      "terminal", "claude",  {"--a"},
                          {{"K", "V"}}, "/w",     std::string("s1"), true,       {"Claude"}};
  expect_goldens({
      {"empty preference", write_record(LauncherAgentPreferenceSummary{}), "{}"},
      {"full preference", write_record(full),
       R"({"profileId":"p","workspace":"/w","executablePath":"/bin/claude","launchArgs":{"terminal":["--x"]}})"},
      {"preferences", write_record(preferences),
       R"({"selectedAgent":"claude","defaultAgent":"codex","defaultProfileId":null,"enabledAgents":["claude","codex"],)"
       R"("agentPreferences":{"claude":{"profileId":"p","workspace":"/w","executablePath":"/bin/claude",)"
       R"("launchArgs":{"terminal":["--x"]}},"codex":{}},"localAgentApiEnabled":true,)"
       R"("localAgentApiAgents":["claude"],"profileConnections":{"p1":{"claude":{"selectedApiType":"anthropic"}},)"
       R"("p2":{"codex":{"selectedApiType":"anthropic"}}}})"},
      {"plan", write_record(plan),
       R"({"launchId":"l1","agentId":"claude","profileId":null,"launchTarget":"terminal","command":"claude",)"
       R"("args":["--a"],"env":[{"key":"K","value":"V"}],"cwd":"/w","resumeSessionId":"s1","nativeExecution":true,)"
       R"("display":{"title":"Claude"}})"},
  });
}

TEST(ApiTypes, SessionRecords) {
  common::pty::session::PtySessionSummary summary;
  summary.session_id = "s";
  summary.tool = PtyTool::Claude;
  summary.status = PtyRunState::exited(PtyTool::Claude, 3);
  summary.created_at = 1700000000;
  summary.project_path = "/p";
  common::pty::session::PtySessionCreated created;
  created.session_id = "c";
  created.created_at = 5;
  created.profile_id = "pid";
  LaunchSessionInfo bare{"codex", "codex", {}, {}, {}, {}, "s1", "Title", "/w", 9, "s1", false, true, {}};
  LaunchSessionInfo hosted{"codex",
                           "claude",
                           std::string("p"),
                           std::string("P"),
                           std::string("deepseek"),
                           std::string("DS"),
                           "s1",
                           "Title",
                           "/w",
                           9,
                           "s1",
                           true,
                           false,
                           std::string("wt_1")};
  expect_goldens({
      {"session row", write_record(session_list_item_of(summary)),
       R"({"session_id":"s","tool":"claude","status":{"type":"exited","tool":"claude","exit_code":3},)"
       R"("created_at":1700000000,"project_path":"/p","profile_id":null,"profile_label":null,"launch_target":null,)"
       R"("tmux_session":null})"},
      {"created session", write_record(create_session_response_of(created)),
       R"({"session_id":"c","tool":"generic","created_at":5,"project_path":null,"profile_id":"pid",)"
       R"("profile_label":null,"launch_target":null})"},
      {"tmux", write_record(TmuxSessionsResponse{false, {}}), R"({"available":false,"sessions":[]})"},
      {"launch session without host profile and thread", write_record(bare),
       R"({"agent_id":"codex","host_agent_id":"codex","session_id":"s1","title":"Title","workspace":"/w",)"
       R"("updated_at":9,"short_id":"s1","archived":false,"active":true})"},
      {"launch session of a hosted thread", write_record(hosted),
       R"({"agent_id":"codex","host_agent_id":"claude","host_profile_id":"p","host_profile_label":"P",)"
       R"("host_provider":"deepseek","host_provider_label":"DS","session_id":"s1","title":"Title","workspace":"/w",)"
       R"("updated_at":9,"short_id":"s1","archived":true,"active":false,"thread_id":"wt_1"})"},
      {"thread init", write_record(WorkspaceThreadInitResponse{"wt_1", "ws_wt_1", "claude", {}, {}, "/w"}),
       R"({"thread_id":"wt_1","chat_id":"ws_wt_1","agent_id":"claude","profile_id":null,"session_id":null,)"
       R"("workspace":"/w"})"},
  });
}

TEST(ApiTypes, WorkspaceFileAndPreviewRecords) {
  const WorkspaceItem item{"/w", true, false};
  expect_goldens({
      {"workspaces", write_record(WorkspacesResponse{{item}, "/w"}),
       R"({"workspaces":[{"path":"/w","is_default":true,"is_builtin":false}],"default_workspace":"/w"})"},
      {"created workspace", write_record(CreateWorkspaceResponse{item, {item}, "/w"}),
       R"({"workspace":{"path":"/w","is_default":true,"is_builtin":false},)"
       R"("workspaces":[{"path":"/w","is_default":true,"is_builtin":false}],"default_workspace":"/w"})"},
      {"upload", write_record(ChatUploadResponse{"u1", "a.png", "image/png", 12, "hm-file://u1"}),
       R"({"id":"u1","name":"a.png","mime_type":"image/png","size":12,"uri":"hm-file://u1"})"},
      {"previews",
       write_record(PreviewsResponse{
           {common::previews::types::PreviewSnapshot{"s", "/k", "/w", "T", common::previews::types::ServerPreview{3000},
                                                     std::nullopt, std::nullopt, std::nullopt, 5}},
           std::nullopt}),
       R"({"previews":[{"slug":"s","id":"/k","workspace":"/w","title":"T","kind":"server","port":3000,)"
       R"("share_id":null,"share_code":null,"share_expires_at_ms":null,"created_at_ms":5}],"tunnel_url":null})"},
      {"no previews", write_record(PreviewsResponse{{}, std::string("https://t.example")}),
       R"({"previews":[],"tunnel_url":"https://t.example"})"},
  });
}

// The list's text is written without its document: it must be the document's
// own dump, byte for byte, whatever the paths hold.
TEST(ApiTypes, TheWorkspaceListsTextIsItsDocumentsDump) {
  std::vector<std::string> paths{"/w",       R"(/a"b\c)", "/tab\there", "/caf\xc3\xa9/日本",
                                 "/bad\xe9", "/del\x7f",  "",           "\\\\"};
  for (int byte = 0; byte < 256; ++byte) paths.push_back("/p" + std::string(1, static_cast<char>(byte)));
  WorkspacesResponse list;
  for (std::size_t i = 0; i < paths.size(); ++i) list.workspaces.push_back({paths[i], i % 3 == 0, i % 2 == 0});
  for (const std::string& default_workspace : paths) {
    list.default_workspace = default_workspace;
    EXPECT_EQ(write_text(list), common::json::compact(write_record(list))) << default_workspace;
  }
  EXPECT_EQ(write_text(WorkspacesResponse{}), common::json::compact(write_record(WorkspacesResponse{})));
}

TEST(ApiTypes, LiveStateRows) {
  AgentRuntime runtime;
  runtime.thread_id = "wt_1";
  runtime.channel_kind = "workspace";
  runtime.chat_id = "wt_1";
  runtime.attached_routes = {{"web", "ws_wt_1"}};
  runtime.cli_kind = "claude";
  runtime.workspace = "/w";
  runtime.busy = true;
  runtime.agent_name = "claude-code";
  namespace model = common::workspace::threads::store::model;
  const auto agent = common::record::from_text<model::ThreadAgent>(
      R"({"id":"a1","turn_id":"mat_1","name":"reviewer","agent_id":"codex","status":"running","branch":"b",)"
      R"("worktree":"/wt","created_at":"t","updated_at":"t"})");
  runtime.subagents = {common::record::write(agent)};
  runtime.multi_agent_turns = {common::record::write(model::MultiAgentTurn{model::MultiAgentTurnId::from("mat_1"),
                                                                           model::MultiAgentTurnMode::Collaboration,
                                                                           model::ThreadAgentStatus::Running,
                                                                           {agent.id},
                                                                           "t",
                                                                           "t"})};
  common::tunnels::manager::TunnelInfo tunnel{common::tunnels::TunnelProvider::Ngrok, std::string("https://x"),
                                              common::tunnels::status::Failed{"gone"}, 7};
  expect_goldens({
      {"channel", write_record(ChannelRuntime{"web", "web", {}, {}, ChannelStatus::Running, {}}),
       R"({"instance_id":"web","kind":"web","version":null,"plugin_dir":null,"status":"running","reason":null})"},
      {"tunnel", write_record(tunnel_runtime_of(tunnel)),
       R"({"provider":"ngrok","url":"https://x","status":{"state":"failed","error":"gone"},"uptime_secs":7})"},
      {"tunnel without URL",
       write_record(TunnelRuntime{"localtunnel", std::nullopt, {common::tunnels::status::Running{}}, 0}),
       R"({"provider":"localtunnel","url":null,"status":{"state":"running"},"uptime_secs":0})"},
      {"agent runtime", write_record(runtime),
       R"({"thread_id":"wt_1","channel_kind":"workspace","chat_id":"wt_1",)"
       R"("attached_routes":[{"channel_kind":"web","chat_id":"ws_wt_1"}],"cli_kind":"claude","profile":null,)"
       R"("profile_label":null,"session_id":null,"workspace":"/w","busy":true,"failed":null,"started_at":0,)"
       R"("agent_name":"claude-code","agent_title":null,"agent_version":null,)"
       R"("multi_agent_turns":[{"id":"mat_1","mode":"collaboration","status":"running","agents":["a1"],)"
       R"("created_at":"t","updated_at":"t"}],)"
       R"("subagents":[{"id":"a1","turn_id":"mat_1","name":"reviewer","agent_id":"codex","status":"running",)"
       R"("branch":"b","worktree":"/wt","created_at":"t","updated_at":"t"}]})"},
  });
}

TEST(ApiTypes, AnAttachedRouteKeepsItsKindAndChat) {
  const auto route =
      common::routing::RouteKey::with_actor("telegram", "bot-1", "chat-9", "user-3", std::string("topic"));
  EXPECT_EQ(common::json::compact(write_record(attached_route_of(route))),
            R"({"channel_kind":"telegram","chat_id":"chat-9"})");
}

TEST(ApiTypes, TheThreadInitRequestBody) {
  using common::record::from_body;
  auto empty = from_body<WorkspaceThreadInitRequest>("{}");
  EXPECT_FALSE(empty.thread_id || empty.agent_id || empty.profile_id || empty.session_id || empty.workspace_path);
  auto named = from_body<WorkspaceThreadInitRequest>(
      R"({"token":{"x":1},"agent_id":"claude","profile_id":null,"workspace_path":"/w"})");
  EXPECT_EQ(named.agent_id, "claude");
  EXPECT_EQ(named.profile_id, std::nullopt);
  EXPECT_EQ(named.workspace_path, "/w");
  auto positional = from_body<WorkspaceThreadInitRequest>(R"(["t", "a", null, "s", "/w"])");
  EXPECT_EQ(positional.thread_id, "t");
  EXPECT_EQ(positional.session_id, "s");

  struct Refused {
    const char* body;
    const char* error;
  };
  const Refused refused[] = {
      {R"({"agent_id":5})", "agent_id: invalid type: integer `5`, expected a string at line 1 column 13"},
      {R"({"agent_id":"a","agent_id":"b"})", "duplicate field `agent_id` at line 1 column 26"},
      {R"(["t","a"])",
       "invalid length 2, expected struct WorkspaceThreadInitRequest with 5 elements at line 1 column 8"},
      {R"(["t","a",null,"s","/w","x"])", "trailing characters at line 1 column 24"},
      {R"("text")", "invalid type: string \"text\", expected struct WorkspaceThreadInitRequest at line 1 column 6"},
  };
  for (const auto& r : refused)
    EXPECT_EQ(hm_test::error_of([&] { from_body<WorkspaceThreadInitRequest>(r.body); }), r.error) << r.body;
}

}  // namespace
}  // namespace server::api_types
