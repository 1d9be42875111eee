#include "common/channels/bridge_handler/handler.hpp"

#include "common/channels/permission.hpp"
#include "common/workspace/manager/manager.hpp"

namespace common::channels::bridge_handler {

namespace asio = boost::asio;

std::vector<types::ThreadReply> StartupReplayCapture::finish() {
  std::lock_guard lock(mutex_);
  active_ = false;
  return std::exchange(frames_, {});
}

bool StartupReplayCapture::offer(const types::ThreadReply& reply) {
  std::lock_guard lock(mutex_);
  if (!active_) return false;
  frames_.push_back(reply);
  return true;
}

bool StartupReplayCapture::is_active() const {
  std::lock_guard lock(mutex_);
  return active_;
}

std::shared_ptr<ChannelBridgeHandler> ChannelBridgeHandler::for_thread_with_capture(
    plugin_host::PluginHost host, std::weak_ptr<workspace::manager::WorkspaceThreadManager> manager,
    WorkspaceId workspace_id, WorkspaceThreadId thread_id, HostBinding host_binding,
    routing::ActiveTurnTarget active_turn, std::shared_ptr<StartupReplayCapture> capture) {
  return std::shared_ptr<ChannelBridgeHandler>(
      new ChannelBridgeHandler(std::move(host), std::move(manager), std::move(workspace_id), std::move(thread_id),
                               std::move(host_binding), std::move(active_turn), std::move(capture)));
}

ChannelBridgeHandler::ChannelBridgeHandler(plugin_host::PluginHost host,
                                           std::weak_ptr<workspace::manager::WorkspaceThreadManager> manager,
                                           WorkspaceId workspace_id, WorkspaceThreadId thread_id,
                                           HostBinding host_binding, routing::ActiveTurnTarget active_turn,
                                           std::shared_ptr<StartupReplayCapture> capture)
    : host_(std::move(host)),
      manager_(std::move(manager)),
      workspace_id_(std::move(workspace_id)),
      thread_id_(std::move(thread_id)),
      host_binding_(std::move(host_binding)),
      active_turn_(std::move(active_turn)),
      capture_(std::move(capture)) {}

asio::awaitable<void> ChannelBridgeHandler::session_notification(Json) { co_return; }

asio::awaitable<Json> ChannelBridgeHandler::request_permission(Json) { co_return permission::cancelled_response(); }

asio::awaitable<void> ChannelBridgeHandler::prompt_finished(bool) { co_return; }

std::shared_ptr<agent::runtime::AcpMcpServer> ChannelBridgeHandler::mcp_server() { return nullptr; }

asio::awaitable<void> ChannelBridgeHandler::send_system_text(std::string) const { co_return; }

asio::awaitable<std::vector<RouteKey>> ChannelBridgeHandler::attached_routes() const { co_return std::vector<RouteKey>{}; }

asio::awaitable<std::vector<RouteKey>> ChannelBridgeHandler::attached_rich_agent_event_routes() const {
  co_return std::vector<RouteKey>{};
}

asio::awaitable<std::vector<ChannelTarget>> ChannelBridgeHandler::attached_delivery_targets() const {
  co_return std::vector<ChannelTarget>{};
}

std::vector<ChannelTarget> ChannelBridgeHandler::delivery_targets(std::vector<RouteKey>,
                                                                  const std::optional<ChannelTarget>&) {
  return {};
}

bool ChannelBridgeHandler::capture_startup_frame(const types::ThreadReply& reply) const {
  return capture_ && capture_->offer(reply);
}

types::ThreadReply ChannelBridgeHandler::frame(std::string, Json) const { return {}; }

asio::awaitable<void> ChannelBridgeHandler::deliver(types::ThreadReply) const { co_return; }

asio::awaitable<void> ChannelBridgeHandler::dispatch_host_protocol_envelope(std::string) const { co_return; }

}  // namespace common::channels::bridge_handler
