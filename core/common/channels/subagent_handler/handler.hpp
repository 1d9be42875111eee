#pragma once

// The receiver of a subagent's agent connection: its activity is shown live
// on the browser-chat and terminal-dashboard routes of the host thread only,
// its text runs through its report tracker so that the report never shows,
// and its permission requests go to the host turn it works for, marked with
// who asks. Also the forwarder that shows subagents' status changes on the
// same routes.

#include "common/agent/runtime.hpp"
#include "common/channels/plugin_host.hpp"
#include "common/channels/subagent_handler/tracker.hpp"
#include "common/json.hpp"
#include "common/routing.hpp"
#include "common/routing/active_turn.hpp"
#include "common/sync.hpp"
#include "common/task_group.hpp"
#include "common/workspace/threads/store/model.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace common::workspace::manager {
class WorkspaceThreadManager;
}

namespace common::channels::subagent_handler {

using routing::RouteKey;
using workspace::threads::store::model::WorkspaceThreadId;

// The thread's visible attachments whose channel kind is exactly "web" or
// "tui", in no particular order; empty when the manager is gone, and when
// the attachments cannot be read, after a warning `message` that names the
// thread, the error and, when given, the purpose.
boost::asio::awaitable<std::vector<RouteKey>> rich_routes_for_thread(
    std::weak_ptr<workspace::manager::WorkspaceThreadManager> manager, WorkspaceThreadId thread_id,
    std::string_view message, std::string_view purpose = {});

// Starts, in `tasks`, the task that shows each record put on the returned
// queue as a subagent status on the thread's rich routes, resolved afresh
// for every record; it ends once every sender is gone and the queue drained.
sync::Sender<ThreadAgent> spawn_subagent_status_forwarder(
    TaskGroup& tasks, plugin_host::PluginHost host, std::weak_ptr<workspace::manager::WorkspaceThreadManager> manager,
    WorkspaceThreadId thread_id);

class SubagentBridgeHandler final : public agent::runtime::AgentClientHandler {
 public:
  // The manager is held weakly: a handler never keeps it alive.
  static std::shared_ptr<SubagentBridgeHandler> for_thread(
      plugin_host::PluginHost host, std::weak_ptr<workspace::manager::WorkspaceThreadManager> manager,
      WorkspaceThreadId thread_id, ThreadAgent agent, routing::ActiveTurnTarget active_turn,
      std::shared_ptr<SubagentReportTracker> report_tracker);

  boost::asio::awaitable<void> session_notification(Json notification) override;
  // The host turn's chat answers; cancelled at once when no prompt of the
  // subagent runs.
  boost::asio::awaitable<Json> request_permission(Json request) override;
  boost::asio::awaitable<void> prompt_finished(bool completed) override;
  std::shared_ptr<agent::runtime::AcpMcpServer> mcp_server() override;

  boost::asio::awaitable<std::vector<RouteKey>> attached_rich_agent_event_routes() const;

  const ThreadAgent& agent() const noexcept { return agent_; }

 private:
  SubagentBridgeHandler(plugin_host::PluginHost host, std::weak_ptr<workspace::manager::WorkspaceThreadManager> manager,
                        WorkspaceThreadId thread_id, ThreadAgent agent, routing::ActiveTurnTarget active_turn,
                        std::shared_ptr<SubagentReportTracker> report_tracker);

  boost::asio::awaitable<void> show(Json payload) const;

  const plugin_host::PluginHost host_;
  const std::weak_ptr<workspace::manager::WorkspaceThreadManager> manager_;
  const WorkspaceThreadId thread_id_;
  const ThreadAgent agent_;
  const routing::ActiveTurnTarget active_turn_;
  const std::shared_ptr<SubagentReportTracker> report_tracker_;
};

}  // namespace common::channels::subagent_handler
