#pragma once

// A thread of the real service whose host is the scripted agent, taking MCP
// over its agent link from the dispatcher the service registered.

#include "common/agent/runtime.hpp"
#include "common/routing.hpp"
#include "common/workspace/manager/manager.hpp"
#include "common/workspace/threads/runtime.hpp"
#include "mcp_peer.hpp"
#include "support/scripted_threads.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace hm_test {

// Offers the MCP server the thread manager holds, as chat handlers do.
class McpLinkHandler final : public common::agent::runtime::AgentClientHandler {
 public:
  explicit McpLinkHandler(std::shared_ptr<common::workspace::manager::WorkspaceThreadManager> manager)
      : manager_(std::move(manager)) {}
  boost::asio::awaitable<void> session_notification(common::Json) override { co_return; }
  boost::asio::awaitable<common::Json> request_permission(common::Json) override {
    common::Json outcome = {{"outcome", {{"outcome", "cancelled"}}}};
    co_return outcome;
  }
  boost::asio::awaitable<void> prompt_finished(bool) override { co_return; }
  std::shared_ptr<common::agent::runtime::AcpMcpServer> mcp_server() override { return manager_->mcp_over_acp(); }

 private:
  std::shared_ptr<common::workspace::manager::WorkspaceThreadManager> manager_;
};

class McpLinkTest : public McpServiceTest {
 protected:
  // Starts the service with scripted hosts that run `steps` in each prompt.
  void start_with_steps(const std::string& steps, server::StartOptions options = {});
  std::shared_ptr<common::workspace::manager::WorkspaceThreadManager> manager() const;

  // A thread of `workspace` (created) on its browser-chat route, its host not
  // started yet.
  std::shared_ptr<common::workspace::threads::runtime::ThreadRuntime> new_thread(
      const std::filesystem::path& workspace);
  // One prompt for `turn`'s chat when given (as a chat turn prompts), else
  // for the thread's own browser-chat route.
  void prompt(const std::shared_ptr<common::workspace::threads::runtime::ThreadRuntime>& runtime,
              std::optional<common::routing::ChannelTarget> turn = std::nullopt);

  // The outcomes of the host's "mcp-call" steps, in order, of its n-th start.
  std::vector<common::Json> mcp_calls(std::size_t start = 0) const;

  std::optional<ScriptedAgents> agents_;
};

// Scripted hosts that only answer, the official client, and an empty
// project folder; skipped where either peer cannot run.
class McpProjectTest : public McpLinkTest {
 protected:
  void SetUp() override;
  std::filesystem::path project_;
};

}  // namespace hm_test
