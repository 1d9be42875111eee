#include "common/channels/subagent_handler/handler.hpp"

#include "common/channels/permission.hpp"
#include "common/logging.hpp"
#include "common/workspace/manager/manager.hpp"

#include <boost/asio/strand.hpp>

#include <algorithm>
#include <utility>

namespace common::channels::subagent_handler {

namespace asio = boost::asio;
namespace out = types::output;
using workspace::manager::WorkspaceThreadManager;

namespace {

auto subagent_handler_logger() { return logging::get("common::channels::subagent_handler"); }

bool is_user_message(const Json& notification) {
  auto update = notification.find("update");
  return update != notification.end() && update->is_object() &&
         update->value("sessionUpdate", "") == "user_message_chunk";
}

std::string subagent_session_id_of(const Json& notification) {
  auto id = notification.find("sessionId");
  if (id == notification.end()) return {};
  return id->is_string() ? id->get<std::string>() : id->dump();
}

asio::awaitable<void> forward_statuses(plugin_host::PluginHost host, std::weak_ptr<WorkspaceThreadManager> manager,
                                       WorkspaceThreadId thread_id, sync::Receiver<ThreadAgent> records) {
  for (;;) {
    std::optional<ThreadAgent> record = co_await records.recv();
    if (!record) co_return;
    auto resolving = rich_routes_for_thread(manager, thread_id, "failed to resolve presentation routes for thread",
                                            "subagent status");
    std::vector<RouteKey> routes = co_await std::move(resolving);
    for (auto& route : routes) host.send_output(out::SubagentStatus{std::move(route), *record});
  }
}

}  // namespace

asio::awaitable<std::vector<RouteKey>> rich_routes_for_thread(std::weak_ptr<WorkspaceThreadManager> manager,
                                                              WorkspaceThreadId thread_id, std::string_view message,
                                                              std::string_view purpose) {
  std::vector<RouteKey> routes;
  auto held = manager.lock();
  if (!held) co_return routes;
  auto listing = held->attached_routes_for_thread(thread_id);
  Result<std::vector<RouteKey>> attached = co_await std::move(listing);
  if (!attached) {
    auto thread = logging::display("thread_id", thread_id.text());
    auto error = logging::display("error", attached.error().what());
    if (purpose.empty()) subagent_handler_logger()->warn(logging::with_fields(message, {thread, error}));
    else
      subagent_handler_logger()->warn(
          logging::with_fields(message, {thread, error, logging::display("purpose", std::string(purpose))}));
    co_return routes;
  }
  routes = std::move(*attached);
  std::erase_if(routes, [](const RouteKey& r) { return r.channel_kind != "web" && r.channel_kind != "tui"; });
  co_return routes;
}

sync::Sender<ThreadAgent> spawn_subagent_status_forwarder(TaskGroup& tasks, plugin_host::PluginHost host,
                                                          std::weak_ptr<WorkspaceThreadManager> manager,
                                                          WorkspaceThreadId thread_id) {
  auto [tx, rx] = sync::channel<ThreadAgent>();
  tasks.spawn(asio::make_strand(tasks.executor()),
              forward_statuses(std::move(host), std::move(manager), std::move(thread_id), std::move(rx)));
  return tx;
}

std::shared_ptr<SubagentBridgeHandler> SubagentBridgeHandler::for_thread(
    plugin_host::PluginHost host, std::weak_ptr<WorkspaceThreadManager> manager, WorkspaceThreadId thread_id,
    ThreadAgent agent, routing::ActiveTurnTarget active_turn, std::shared_ptr<SubagentReportTracker> report_tracker) {
  return std::shared_ptr<SubagentBridgeHandler>(
      new SubagentBridgeHandler(std::move(host), std::move(manager), std::move(thread_id), std::move(agent),
                                std::move(active_turn), std::move(report_tracker)));
}

SubagentBridgeHandler::SubagentBridgeHandler(plugin_host::PluginHost host,
                                             std::weak_ptr<WorkspaceThreadManager> manager, WorkspaceThreadId thread_id,
                                             ThreadAgent agent, routing::ActiveTurnTarget active_turn,
                                             std::shared_ptr<SubagentReportTracker> report_tracker)
    : host_(std::move(host)),
      manager_(std::move(manager)),
      thread_id_(std::move(thread_id)),
      agent_(std::move(agent)),
      active_turn_(std::move(active_turn)),
      report_tracker_(std::move(report_tracker)) {}

asio::awaitable<std::vector<RouteKey>> SubagentBridgeHandler::attached_rich_agent_event_routes() const {
  auto resolving =
      rich_routes_for_thread(manager_, thread_id_, "failed to resolve presentation routes for subagent output");
  std::vector<RouteKey> routes = co_await std::move(resolving);
  co_return routes;
}

asio::awaitable<void> SubagentBridgeHandler::show(Json payload) const {
  auto resolving = attached_rich_agent_event_routes();
  std::vector<RouteKey> routes = co_await std::move(resolving);
  for (auto& route : routes) host_.send_output(out::SubagentAcpNotification{std::move(route), agent_, payload});
}

asio::awaitable<void> SubagentBridgeHandler::session_notification(Json notification) {
  if (is_user_message(notification)) co_return;
  Json payload;
  if (const Json* text = agent_protocol::agent_message_text(notification)) {
    std::string visible =
        report_tracker_->record_notification(subagent_session_id_of(notification), text->get_ref<const std::string&>());
    if (visible.empty()) co_return;
    payload = agent_protocol::notification_payload_with_text(std::move(notification), visible);
  } else {
    payload = std::move(notification);
  }
  auto showing = show(std::move(payload));
  co_await std::move(showing);
}

asio::awaitable<Json> SubagentBridgeHandler::request_permission(Json request) {
  Json identity = Json::object();
  identity["id"] = agent_.id.text();
  identity["name"] = agent_.name;
  identity["turn_id"] = agent_.turn_id.text();
  auto forwarding = permission::forward_permission_request(host_, active_turn_, std::move(request),
                                                           std::pair<std::string, Json>("subagent", identity));
  Json answer = co_await std::move(forwarding);
  co_return answer;
}

asio::awaitable<void> SubagentBridgeHandler::prompt_finished(bool completed) {
  auto [session_id, held_back] = report_tracker_->finish_stream(completed);
  if (!session_id || held_back.empty()) co_return;
  auto showing = show(agent_protocol::synthetic_agent_message_payload(*session_id, held_back));
  co_await std::move(showing);
}

std::shared_ptr<agent::runtime::AcpMcpServer> SubagentBridgeHandler::mcp_server() {
  auto manager = manager_.lock();
  if (!manager) return nullptr;
  return manager->mcp_over_acp();
}

}  // namespace common::channels::subagent_handler
