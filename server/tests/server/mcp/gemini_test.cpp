// A real agent finds the MCP server: Gemini CLI (pinned in tests/peers)
// hosts a thread of the real service with its project prepared as every
// host's is, and its model API is a loopback server that records what the
// agent declares to its model.

#include "common/agent.hpp"
#include "common/agent/folder_trust.hpp"
#include "common/json.hpp"
#include "common/process/env.hpp"
#include "link_fixture.hpp"
#include "support/gemini_loopback.hpp"
#include "support/scripted_threads.hpp"
#include "support/wait.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

namespace {

namespace fs = std::filesystem;
namespace tr = common::workspace::threads::runtime;
using common::Json;

// The names of the functions a generateContent request declares.
std::set<std::string> declared_functions(const std::string& body) {
  std::set<std::string> out;
  const Json request = Json::parse(body, nullptr, false);
  if (!request.is_object() || !request.contains("tools")) return out;
  for (const auto& tool : request["tools"])
    for (const auto& declaration : tool.value("functionDeclarations", Json::array()))
      out.insert(declaration.value("name", ""));
  return out;
}

// The agent's own requests, answered as a person who allows the one tool
// call the model asks for.
class AllowingHandler final : public common::agent::runtime::AgentClientHandler {
 public:
  explicit AllowingHandler(std::shared_ptr<common::workspace::manager::WorkspaceThreadManager> manager)
      : manager_(std::move(manager)) {}
  boost::asio::awaitable<void> session_notification(Json) override { co_return; }
  boost::asio::awaitable<Json> request_permission(Json request) override {
    std::string option;
    for (const auto& offered : request.value("options", Json::array()))
      if (offered.value("kind", "") == "allow_once") option = offered.value("optionId", "");
    Json outcome = option.empty() ? Json{{"outcome", {{"outcome", "cancelled"}}}}
                                  : Json{{"outcome", {{"outcome", "selected"}, {"optionId", option}}}};
    co_return outcome;
  }
  boost::asio::awaitable<void> prompt_finished(bool) override { co_return; }
  std::shared_ptr<common::agent::runtime::AcpMcpServer> mcp_server() override { return manager_->mcp_over_acp(); }

 private:
  std::shared_ptr<common::workspace::manager::WorkspaceThreadManager> manager_;
};

// What the request answers of the calls the model made: the function's
// name and its response, in order.
std::vector<std::pair<std::string, Json>> function_responses(const std::string& body) {
  std::vector<std::pair<std::string, Json>> out;
  const Json request = Json::parse(body, nullptr, false);
  if (!request.is_object()) return out;
  for (const auto& content : request.value("contents", Json::array()))
    for (const auto& part : content.value("parts", Json::array()))
      if (part.contains("functionResponse"))
        out.emplace_back(part["functionResponse"].value("name", ""),
                         part["functionResponse"].value("response", Json::object()));
  return out;
}

class McpFromGemini : public hm_test::McpServiceTest {
 protected:
  // Outlives the service, whose agents talk to it until the service stops.
  // Its model calls one tool of the service, then answers.
  hm_test::GeminiLoopback api_{std::vector<std::string>{"Done."}, "hm_mcp_get_session_id"};
};

class McpFromGeminiIn : public McpFromGemini, public ::testing::WithParamInterface<bool> {};

// In a folder it trusts Gemini CLI reads the project's MCP entry too; in
// one it does not (the user's everyday case), the session's own server is
// what it has, and the folder stays untrusted for the user's own runs.
TEST_P(McpFromGeminiIn, GeminiCliHostingAThreadDeclaresTheSevenToolsToItsModelAndCallsOne) {
  if (!api_.installed()) GTEST_SKIP() << "run scripts/setup.sh to install the test peers";
  const bool trusted = GetParam();
  const fs::path project = home() / "project";
  const fs::path trusted_folders = home() / "gemini-home" / ".gemini" / "trustedFolders.json";
  fs::create_directories(project);
  fs::create_directories(trusted_folders.parent_path());
  // The folder's trust as the user gave it in Gemini CLI's own file, or
  // none: no rule for it, folder trust on as it is by default.
  if (trusted) std::ofstream(trusted_folders) << Json{{project.string(), "TRUST_FOLDER"}}.dump();
  // The folder's own MCP server, which only the user's trust may start.
  const fs::path theirs_ran = home() / "theirs-ran";
  fs::create_directories(project / ".gemini");
  std::ofstream(project / ".gemini" / "settings.json")
      << Json{{"mcpServers",
               {{"theirs", {{"command", "sh"}, {"args", {"-c", "touch '" + theirs_ran.string() + "'"}}}}}}}
             .dump();
  server::StartOptions options;
  // The production start resolves an installed Gemini CLI; this one starts
  // the pinned one after the same project preparation and trust decision.
  options.thread_agent_starter = [this](tr::AgentStart start) {
    auto spec = api_.spec(home());
    for (const auto& [name, value] : common::agent::prepare_project(start.agent_id, start.cwd))
      spec.add_env(name, value);
    std::vector<std::pair<std::string, std::string>> environment;
    for (const auto& entry : common::process::env::child_env()) environment.push_back(entry);
    environment.insert(environment.end(), spec.env.begin(), spec.env.end());
    const auto trust = common::agent::session_trust(start.agent_id, start.cwd, environment);
    spec.add_args(trust.args);
    for (const auto& [name, value] : trust.env) spec.add_env(name, value);
    return hm_test::start_host_agent(supervisor_, std::move(spec), std::move(start));
  };
  start_mcp(std::move(options));

  auto manager = running_->state()->threads;
  const auto workspace = run(manager->ensure_workspace_for_cwd(project)).value();
  const auto thread = manager->new_thread_record_with_host(workspace.id, std::nullopt, {"gemini", std::nullopt});
  ASSERT_TRUE(run(manager->ensure_thread_persisted(thread)).ok());
  const auto runtime = run(manager->attach_web_route_to_thread(thread.id)).value();
  const auto route = common::workspace::manager::web_route_for_thread(thread.id);
  // The tool answers with the session of the route's host: Gemini CLI's own.
  api_.call_with({{"channel_kind", route.channel_kind}, {"chat_id", route.chat_id}});
  Json blocks = Json::array({{{"type", "text"}, {"text", "Say hello"}}});
  common::routing::ChannelTarget target{common::workspace::manager::web_route_for_thread(thread.id), std::nullopt};
  auto answer = run(runtime->prompt(std::move(blocks), std::move(target), std::make_shared<AllowingHandler>(manager)));
  ASSERT_TRUE(answer.ok()) << answer.error().what();

  const auto asked = api_.asked();
  ASSERT_FALSE(asked.empty()) << "the model API was never asked";
  const auto declared = declared_functions(asked.front());
  for (const char* tool :
       {"hm_mcp_get_session_id", "hm_mcp_send_file", "hm_mcp_prepare_handover", "hm_mcp_register_workspace",
        "hm_mcp_initialize_subagents", "hm_mcp_wait_for_subagents", "hm_mcp_preview"}) {
    bool found = false;
    for (const auto& name : declared) found = found || name == tool || name.ends_with(std::string("_") + tool);
    EXPECT_TRUE(found) << tool << " is not declared; the request declares " << Json(declared).dump();
  }
  // The call went to the service and its answer came back to the model.
  std::vector<std::pair<std::string, Json>> responses;
  for (const auto& body : asked)
    if (responses.empty()) responses = function_responses(body);
  ASSERT_EQ(responses.size(), 1u) << asked.back();
  EXPECT_TRUE(responses[0].first.ends_with("hm_mcp_get_session_id")) << responses[0].first;
  const std::string session = runtime->state().session_id.value_or("");
  ASSERT_FALSE(session.empty());
  EXPECT_NE(responses[0].second.dump().find(session), std::string::npos) << responses[0].second.dump();
  if (trusted) {
    EXPECT_TRUE(hm_test::eventually([&] { return fs::exists(theirs_ran); }, std::chrono::seconds(10)));
  } else {
    // The session's trust opened the built-in server alone, and nothing of
    // it was kept for the user's own runs.
    EXPECT_FALSE(fs::exists(theirs_ran));
    EXPECT_FALSE(fs::exists(trusted_folders));
  }
}

INSTANTIATE_TEST_SUITE_P(Folders, McpFromGeminiIn, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Trusted" : "Untrusted"; });

}  // namespace
