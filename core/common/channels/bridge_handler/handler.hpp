#pragma once

// The receiver of everything the host agent of a chat thread sends back:
// each session update becomes a thread reply to every route that shows the
// thread, with the multi-agent envelope kept out of the visible text; the
// agent's permission requests go to the running turn's chat; system texts go
// to the browser-chat and terminal-dashboard routes only. One handler per
// prompt or start of the host agent.

#include "common/agent/runtime.hpp"
#include "common/channels/bridge_handler/host_assignment.hpp"
#include "common/channels/plugin_host.hpp"
#include "common/channels/types.hpp"
#include "common/json.hpp"
#include "common/routing.hpp"
#include "common/routing/active_turn.hpp"
#include "common/sync_pace.hpp"
#include "common/workspace/threads/store/model.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace common::workspace::manager {
class WorkspaceThreadManager;
}
namespace common::workspace::threads::runtime {
class ThreadRuntime;
}

namespace common::channels::bridge_handler {

using routing::ChannelTarget;
using routing::RouteKey;
using workspace::threads::store::model::HostBinding;
using workspace::threads::store::model::ThreadAgent;
using workspace::threads::store::model::WorkspaceId;
using workspace::threads::store::model::WorkspaceThreadId;

// The thread replies of a session's start-up, held back while the start
// decides how to show them. Collects from creation until `finish`; a reply
// offered after that goes to the routes as usual. Shared by the start and
// the handler built with it.
class StartupReplayCapture {
 public:
  StartupReplayCapture() = default;
  StartupReplayCapture(const StartupReplayCapture&) = delete;
  StartupReplayCapture& operator=(const StartupReplayCapture&) = delete;

  // Stops collecting and hands over what was kept, in arrival order; later
  // calls give nothing.
  std::vector<types::ThreadReply> finish();
  // True when the reply was kept (the caller must not send it).
  bool offer(const types::ThreadReply& reply);
  bool is_active() const;

 private:
  mutable std::mutex mutex_;
  bool active_ = true;
  std::vector<types::ThreadReply> frames_;
};

// How many of a host agent's replies may be on their way to the chat
// sockets of its routes before the agent's next update is read: well under
// the sockets' own bound, so that a client that reads is never dropped for
// an agent that writes faster than the service sends.
inline constexpr std::size_t kRepliesOnTheirWay = 512;

class ChannelBridgeHandler : public agent::runtime::AgentClientHandler {
 public:
  // The manager is held weakly: a handler never keeps it alive.
  static std::shared_ptr<ChannelBridgeHandler> for_thread_with_capture(
      plugin_host::PluginHost host, std::weak_ptr<workspace::manager::WorkspaceThreadManager> manager,
      WorkspaceId workspace_id, WorkspaceThreadId thread_id, HostBinding host_binding,
      routing::ActiveTurnTarget active_turn, std::shared_ptr<StartupReplayCapture> capture);

  boost::asio::awaitable<void> session_notification(Json notification) override;
  // The chat's answer; cancelled when no turn runs, the turn is cancelled,
  // the request is withdrawn or the answer names an option not offered.
  boost::asio::awaitable<Json> request_permission(Json request) override;
  boost::asio::awaitable<void> prompt_finished(bool completed) override;
  std::shared_ptr<agent::runtime::AcpMcpServer> mcp_server() override;
  // To the browser-chat and terminal-dashboard routes, as system texts go.
  boost::asio::awaitable<void> adapter_install(agent::runtime::AdapterInstall report) override;

  // To every browser-chat and terminal-dashboard route of the thread.
  boost::asio::awaitable<void> send_system_text(std::string text) const;

  // The routes attached visibly to the thread; empty when the manager is
  // gone or the attachments cannot be read.
  boost::asio::awaitable<std::vector<RouteKey>> attached_routes() const;
  // Those of them whose channel kind is exactly "web" or "tui".
  boost::asio::awaitable<std::vector<RouteKey>> attached_rich_agent_event_routes() const;
  boost::asio::awaitable<std::vector<ChannelTarget>> attached_delivery_targets() const;
  // One target per route, then the running turn's route when it is not
  // among them; only the running turn's route carries its reply-to id.
  static std::vector<ChannelTarget> delivery_targets(std::vector<RouteKey> routes,
                                                     const std::optional<ChannelTarget>& running);

  // True when the start-up capture kept the reply.
  bool capture_startup_frame(const types::ThreadReply& reply) const;

  const WorkspaceId& workspace_id() const noexcept { return workspace_id_; }
  const WorkspaceThreadId& thread_id() const noexcept { return thread_id_; }
  const HostBinding& host_binding() const noexcept { return host_binding_; }

 private:
  ChannelBridgeHandler(plugin_host::PluginHost host, std::weak_ptr<workspace::manager::WorkspaceThreadManager> manager,
                       WorkspaceId workspace_id, WorkspaceThreadId thread_id, HostBinding host_binding,
                       routing::ActiveTurnTarget active_turn, std::shared_ptr<StartupReplayCapture> capture);

  // The attached routes as last read, when the store has counted no change
  // since: a streamed reply is delivered without a wait for them.
  std::optional<std::vector<RouteKey>> known_attached_routes(
      const workspace::manager::WorkspaceThreadManager& manager) const;
  types::ThreadReply frame(std::string session_id, Json notification) const;
  boost::asio::awaitable<void> deliver(types::ThreadReply reply) const;
  // Hands an assignment to its subagent; every problem is a system text to
  // the rich routes, nothing goes back to the host agent.
  boost::asio::awaitable<void> dispatch_host_protocol_envelope(std::string envelope) const;
  // The assignment as a user message of the subagent's conversation.
  boost::asio::awaitable<void> send_subagent_assignment_visible(
      const workspace::threads::runtime::ThreadRuntime& runtime, std::string to_agent_id, std::string task) const;

  const plugin_host::PluginHost host_;
  const std::weak_ptr<workspace::manager::WorkspaceThreadManager> manager_;
  const WorkspaceId workspace_id_;
  const WorkspaceThreadId thread_id_;
  const HostBinding host_binding_;
  const routing::ActiveTurnTarget active_turn_;
  const HostProtocolOwner protocol_;
  const std::shared_ptr<StartupReplayCapture> capture_;
  // The attached routes as last read, with the store's change count they
  // were read at: a streamed reply asks the store again only after a change.
  struct KnownRoutes {
    std::uint64_t changes = 0;
    std::vector<RouteKey> routes;
  };
  mutable std::mutex known_mutex_;
  mutable std::optional<KnownRoutes> known_routes_;
  // Counts the replies to chat routes until their sockets have taken them.
  const sync::Pace pace_{kRepliesOnTheirWay};
};

}  // namespace common::channels::bridge_handler
