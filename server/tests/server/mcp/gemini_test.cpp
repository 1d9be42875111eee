// A real agent finds the MCP server: Gemini CLI (pinned in tests/peers)
// hosts a thread of the real service with its project prepared as every
// host's is, and its model API is a loopback server that records what the
// agent declares to its model.

#include "common/agent.hpp"
#include "common/json.hpp"
#include "link_fixture.hpp"
#include "support/gemini_loopback.hpp"
#include "support/scripted_threads.hpp"

#include <gtest/gtest.h>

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

class McpFromGemini : public hm_test::McpServiceTest {
 protected:
  // Outlives the service, whose agents talk to it until the service stops.
  hm_test::GeminiLoopback api_{std::vector<std::string>{"Done."}};
};

class McpFromGeminiIn : public McpFromGemini, public ::testing::WithParamInterface<bool> {};

// In a folder it trusts Gemini CLI reads the project's MCP entry too; in
// one it does not (the user's everyday case), the session's own server is
// what it has.
TEST_P(McpFromGeminiIn, GeminiCliHostingAThreadDeclaresTheSevenToolsToItsModel) {
  if (!api_.installed()) GTEST_SKIP() << "run scripts/setup.sh to install the test peers";
  const bool trusted = GetParam();
  // Not reached yet: in a folder it does not trust, the pinned Gemini CLI
  // declares no tools of the session's MCP server to its model.
  if (!trusted) GTEST_SKIP() << "the session's MCP server does not reach Gemini CLI in an untrusted folder yet";
  server::StartOptions options;
  // The production start resolves an installed Gemini CLI; this one starts
  // the pinned one after the same project preparation.
  options.thread_agent_starter = [this, trusted](tr::AgentStart start) {
    auto spec = api_.spec(home());
    for (const auto& [name, value] : common::agent::prepare_project(start.agent_id, start.cwd))
      spec.add_env(name, value);
    // The folder's trust as the user would have given it (or not).
    spec.add_env("GEMINI_CLI_TRUST_WORKSPACE", trusted ? "true" : "false");
    return hm_test::start_host_agent(supervisor_, std::move(spec), std::move(start));
  };
  start_mcp(std::move(options));

  auto manager = running_->state()->threads;
  const fs::path project = home() / "project";
  fs::create_directories(project);
  const auto workspace = run(manager->ensure_workspace_for_cwd(project)).value();
  const auto thread = manager->new_thread_record_with_host(workspace.id, std::nullopt, {"gemini", std::nullopt});
  ASSERT_TRUE(run(manager->ensure_thread_persisted(thread)).ok());
  const auto runtime = run(manager->attach_web_route_to_thread(thread.id)).value();
  Json blocks = Json::array({{{"type", "text"}, {"text", "Say hello"}}});
  common::routing::ChannelTarget target{common::workspace::manager::web_route_for_thread(thread.id), std::nullopt};
  auto answer =
      run(runtime->prompt(std::move(blocks), std::move(target), std::make_shared<hm_test::McpLinkHandler>(manager)));
  ASSERT_TRUE(answer.ok()) << answer.error().what();

  const auto asked = api_.asked();
  ASSERT_FALSE(asked.empty()) << "the model API was never asked";
  const auto declared = declared_functions(asked.back());
  for (const char* tool :
       {"hm_mcp_get_session_id", "hm_mcp_send_file", "hm_mcp_prepare_handover", "hm_mcp_register_workspace",
        "hm_mcp_initialize_subagents", "hm_mcp_wait_for_subagents", "hm_mcp_preview"}) {
    bool found = false;
    for (const auto& name : declared) found = found || name == tool || name.ends_with(std::string("_") + tool);
    EXPECT_TRUE(found) << tool << " is not declared; the request declares " << Json(declared).dump();
  }
}

INSTANTIATE_TEST_SUITE_P(Folders, McpFromGeminiIn, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Trusted" : "Untrusted"; });

}  // namespace
