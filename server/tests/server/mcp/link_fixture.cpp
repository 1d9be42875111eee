/*
 * Runs real threads whose hosts are scripted agents, so that MCP travels over the agent link. The
 * steps become the agents' prompt argument and the agents' starter goes into the service's options
 * before the service starts. A prompt then runs on a thread with a handler that offers the
 * manager's MCP server, and the agents' record is read back for what each call gave.
 */
#include "link_fixture.hpp"

#include "common/workspace/manager/bindings.hpp"

#include <gtest/gtest.h>

namespace hm_test {

namespace tr = common::workspace::threads::runtime;
using common::Json;

void McpLinkTest::start_with_steps(const std::string& steps, server::StartOptions options) {
  // The agents have to exist before their starter is taken for the options, and the options have
  // to be complete before the service starts.
  agents_.emplace(supervisor_, home() / "agents", std::vector<std::string>{"--mcp-acp", "--prompt=" + steps});
  std::filesystem::create_directories(home() / "agents");
  options.thread_agent_starter = agents_->starter();
  start_mcp(std::move(options));
}

void McpProjectTest::SetUp() {
  // GTEST_SKIP returns from this function only, so a derived SetUp that calls this one has to test
  // IsSkipped() before it uses project_ or the service.
  if (auto missing = ScriptedAgents::missing()) GTEST_SKIP() << *missing;
  if (auto missing = sdk_missing()) GTEST_SKIP() << *missing;
  start_with_steps("chunk:ready");
  project_ = home() / "project";
  std::filesystem::create_directories(project_);
}

std::shared_ptr<common::workspace::manager::WorkspaceThreadManager> McpLinkTest::manager() const {
  return running_->state()->threads;
}

namespace {

boost::asio::awaitable<tr::PromptResult> prompt_once(std::shared_ptr<tr::ThreadRuntime> runtime,
                                                     std::shared_ptr<McpLinkHandler> handler,
                                                     std::optional<common::routing::ChannelTarget> turn) {
  Json blocks = Json::array({{{"type", "text"}, {"text", "hello"}}});
  const auto thread_id = runtime->thread_snapshot().id;
  // The prompt's target is the running turn while it runs.
  common::routing::ChannelTarget target =
      turn ? *turn
           : common::routing::ChannelTarget{common::workspace::manager::web_route_for_thread(thread_id), std::nullopt};
  auto answer = co_await runtime->prompt(std::move(blocks), std::move(target), std::move(handler));
  co_return answer;
}

}  // namespace

std::shared_ptr<tr::ThreadRuntime> McpLinkTest::new_thread(const std::filesystem::path& workspace) {
  return run(open_attached_thread(manager(), workspace));
}

void McpLinkTest::prompt(const std::shared_ptr<tr::ThreadRuntime>& runtime,
                         std::optional<common::routing::ChannelTarget> turn) {
  auto answer = run(prompt_once(runtime, std::make_shared<McpLinkHandler>(manager()), std::move(turn)));
  // A failed assertion ends this helper, not the calling test, which goes on with its next line.
  ASSERT_TRUE(answer.ok()) << answer.error().what();
}

std::vector<Json> McpLinkTest::mcp_calls(std::size_t start) const {
  std::vector<Json> out;
  for (auto& line : agents_->record(start))
    if (line.value("event", "") == "mcp-call") out.push_back(line);
  return out;
}

}  // namespace hm_test
