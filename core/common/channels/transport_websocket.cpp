#include "common/channels/transport_websocket.hpp"

#include "common/channels/overload.hpp"
#include "common/check.hpp"
#include "common/logging.hpp"
#include "common/logging_hot.hpp"
#include "common/owner_strand.hpp"

#include <spdlog/logger.h>

#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

namespace common::channels::transport_websocket {

namespace asio = boost::asio;
namespace output = types::output;

namespace {

constexpr std::string_view kTransportWebsocketTarget = "common::channels::transport_websocket";

// The owner of a connection's paced copy: the shared output and the
// connection's own count, both in the copy's one allocation.
struct PacedCopy {
  SharedOutput output;
  sync::PaceHold hold;
  void operator()(const ChannelOutput*) const noexcept {}
};

}  // namespace

SharedOutput paced_for_connection(const SharedOutput& output, const sync::PaceHold& pace) {
  return SharedOutput(output.get(), PacedCopy{output, pace.another()});
}

void let_go_of_pace(const SharedOutput& output) {
  if (auto* copy = std::get_deleter<PacedCopy>(output)) copy->hold.release();
}

bool holds_pace(const SharedOutput& output) {
  const auto* copy = std::get_deleter<PacedCopy>(output);
  return copy && static_cast<bool>(copy->hold);
}

std::vector<ChannelOutput> user_message_outputs(const RouteKey& route, const std::string& session_id,
                                                const std::string& message_id, const std::vector<Json>& content) {
  std::vector<ChannelOutput> outputs;
  outputs.reserve(content.size());
  for (const Json& block : content) {
    Json update = Json::object();
    update["sessionUpdate"] = "user_message_chunk";
    update["messageId"] = message_id;
    update["content"] = block;
    Json payload = Json::object();
    payload["sessionId"] = session_id;
    payload["update"] = std::move(update);
    outputs.emplace_back(output::RawAcp{route, std::move(payload)});
  }
  return outputs;
}

void WebChannelState::register_connection(const RouteKey& route, const std::string& connection_id,
                                          ConnectionSender sender) {
  auto& subscribers = connections_[route];
  subscribers.insert_or_assign(connection_id, sender);
  if (auto found = pending_permissions_.find(route); found != pending_permissions_.end()) {
    for (const auto& [id, request] : found->second) sender.send(request);
  }
  if (auto found = turn_active_.find(route); found != turn_active_.end()) {
    sender.send(std::make_shared<const ChannelOutput>(output::TurnStatus{route, found->second}));
  }
}

void WebChannelState::unregister_connection(const RouteKey& route, const std::string& connection_id) {
  auto found = connections_.find(route);
  if (found == connections_.end()) return;
  found->second.erase(connection_id);
  if (found->second.empty()) connections_.erase(found);
}

bool WebChannelState::route_has_connections(const RouteKey& route) const { return connections_.contains(route); }

void WebChannelState::set_route_agent(const RouteKey& route, std::string agent_id) {
  route_agents_.insert_or_assign(route, std::move(agent_id));
}

std::optional<std::string> WebChannelState::route_session_id(const RouteKey& route) const {
  auto found = route_sessions_.find(route);
  if (found == route_sessions_.end()) return std::nullopt;
  return found->second.session_id;
}

bool WebChannelState::route_has_session(const RouteKey& route) const { return route_sessions_.contains(route); }

std::optional<RouteKey> WebChannelState::route_for_session(const std::string& agent_id,
                                                           const std::string& session_id) const {
  for (const auto& [route, session] : route_sessions_) {
    if (session.agent_id == agent_id && session.session_id == session_id) return route;
  }
  return std::nullopt;
}

bool WebChannelState::session_is_active(const std::string& agent_id, const std::string& session_id) const {
  auto route = route_for_session(agent_id, session_id);
  return route && route_is_active(*route);
}

bool WebChannelState::route_is_active(const RouteKey& route) const {
  auto found = turn_active_.find(route);
  return found != turn_active_.end() && found->second;
}

void WebChannelState::record_user_message(const RouteKey& route, std::string message_id, std::vector<Json> content,
                                          bool wait_for_session) {
  if (content.empty()) return;
  auto session = route_sessions_.find(route);
  if (!wait_for_session && session != route_sessions_.end()) {
    for (auto& echo : user_message_outputs(route, session->second.session_id, message_id, content)) {
      broadcast_output(route, std::make_shared<const ChannelOutput>(std::move(echo)));
    }
    return;
  }
  pending_user_messages_[route].push_back({std::move(message_id), std::move(content)});
}

bool WebChannelState::clear_pending_permission(const RouteKey& route, const std::string& request_id) {
  auto found = pending_permissions_.find(route);
  if (found == pending_permissions_.end()) return false;
  const bool removed = found->second.erase(request_id) > 0;
  if (found->second.empty()) pending_permissions_.erase(found);
  return removed;
}

std::vector<ChannelOutput> WebChannelState::take_pending_user_message_outputs(const RouteKey& route,
                                                                              const std::string& session_id) {
  std::vector<ChannelOutput> outputs;
  auto found = pending_user_messages_.find(route);
  if (found == pending_user_messages_.end()) return outputs;
  auto held = std::move(found->second);
  pending_user_messages_.erase(found);
  for (const auto& message : held) {
    auto echoes = user_message_outputs(route, session_id, message.message_id, message.content);
    for (auto& echo : echoes) outputs.push_back(std::move(echo));
  }
  return outputs;
}

void WebChannelState::dispatch_output(ChannelOutput output) {
  // The reply's own count ends here: from now on each connection's copy
  // holds one, which a connection whose client does not read can let go of.
  std::shared_ptr<sync::PaceHold> pace;
  if (auto* reply = std::get_if<output::ThreadReply>(&output)) pace = std::move(reply->paced.hold);
  const auto out = std::make_shared<const ChannelOutput>(std::move(output));
  const RouteKey& route = types::route_of(*out);
  std::vector<ChannelOutput> extra;
  std::visit(Overload{
                 [&](const output::SessionReady& ready) {
                   if (auto agent = route_agents_.find(route); agent != route_agents_.end()) {
                     route_sessions_.insert_or_assign(route, RouteSession{agent->second, ready.session_id});
                   }
                   extra = take_pending_user_message_outputs(route, ready.session_id);
                 },
                 [&](const output::PermissionRequest& request) {
                   pending_permissions_[route].insert_or_assign(request.request_id, out);
                 },
                 [&](const output::TurnStatus& status) {
                   turn_active_.insert_or_assign(route, status.active);
                   if (!status.active) {
                     pending_permissions_.erase(route);
                     pending_user_messages_.erase(route);
                   }
                 },
                 [](const auto&) {},
             },
             *out);
  broadcast_output(route, out, pace.get());
  for (auto& echo : extra) broadcast_output(route, std::make_shared<const ChannelOutput>(std::move(echo)));
}

void WebChannelState::forget_route(const RouteKey& route) {
  route_agents_.erase(route);
  route_sessions_.erase(route);
  pending_permissions_.erase(route);
  pending_user_messages_.erase(route);
  turn_active_.erase(route);
}

void WebChannelState::broadcast_output(const RouteKey& route, const SharedOutput& out,
                                       const sync::PaceHold* pace) const {
  auto found = connections_.find(route);
  const std::size_t subscribers = found == connections_.end() ? 0 : found->second.size();
  if (spdlog::logger* log = &logging::hot<kTransportWebsocketTarget>(); log->should_log(spdlog::level::trace)) {
    log->trace("[WebChannelManager] dispatch_output route={} subscribers={}", route.display_key(), subscribers);
  }
  if (found == connections_.end()) return;
  // A queue whose socket has gone drops its copy; the connection stays.
  // Deferred, as every hand-over on the way from an agent to its sockets:
  // the owner runs as a handler that never blocks.
  for (const auto& [id, sender] : found->second)
    sender.send_deferred(pace && *pace ? paced_for_connection(out, *pace) : out);
}

namespace detail {

void owner_gone() { throw Error("web channel owner must outlive its manager"); }
void owner_dropped_reply() { throw Error("web channel owner must reply while its manager is alive"); }

}  // namespace detail

namespace {

asio::awaitable<void> run_owner(sync::Receiver<detail::Command> commands) {
  co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
  const auto executor = co_await asio::this_coro::executor;
  WebChannelState state;
  for (;;) {
    std::optional<detail::Command> command = co_await commands.recv();
    if (!command) co_return;
    HM_CHECK(on_own_strand(executor), "the web channel owner runs on its own strand");
    (*command)->run(state);
  }
}

}  // namespace

WebChannelManager WebChannelManager::create(TaskGroup& tasks) {
  auto [tx, rx] = sync::channel<detail::Command>();
  tasks.spawn(asio::make_strand(tasks.executor()), run_owner(std::move(rx)));
  return WebChannelManager(std::move(tx));
}

asio::awaitable<void> WebChannelManager::register_connection(RouteKey route, std::string connection_id,
                                                             ConnectionSender sender) const {
  auto op = request([route = std::move(route), id = std::move(connection_id),
                     sender = std::move(sender)](WebChannelState& s) { s.register_connection(route, id, sender); });
  co_await std::move(op);
}

asio::awaitable<void> WebChannelManager::unregister_connection(RouteKey route, std::string connection_id) const {
  auto op = request([route = std::move(route), id = std::move(connection_id)](WebChannelState& s) {
    s.unregister_connection(route, id);
  });
  co_await std::move(op);
}

asio::awaitable<bool> WebChannelManager::route_has_connections(RouteKey route) const {
  auto op = request([route = std::move(route)](WebChannelState& s) { return s.route_has_connections(route); });
  const bool got = co_await std::move(op);
  co_return got;
}

asio::awaitable<void> WebChannelManager::set_route_agent(RouteKey route, std::string agent_id) const {
  auto op = request(
      [route = std::move(route), agent = std::move(agent_id)](WebChannelState& s) { s.set_route_agent(route, agent); });
  co_await std::move(op);
}

asio::awaitable<std::optional<std::string>> WebChannelManager::route_session_id(RouteKey route) const {
  auto op = request([route = std::move(route)](WebChannelState& s) { return s.route_session_id(route); });
  auto got = co_await std::move(op);
  co_return got;
}

asio::awaitable<bool> WebChannelManager::route_has_session(RouteKey route) const {
  auto op = request([route = std::move(route)](WebChannelState& s) { return s.route_has_session(route); });
  const bool got = co_await std::move(op);
  co_return got;
}

asio::awaitable<std::optional<RouteKey>> WebChannelManager::route_for_session(std::string agent_id,
                                                                              std::string session_id) const {
  auto op = request([agent = std::move(agent_id), session = std::move(session_id)](WebChannelState& s) {
    return s.route_for_session(agent, session);
  });
  auto got = co_await std::move(op);
  co_return got;
}

asio::awaitable<bool> WebChannelManager::session_is_active(std::string agent_id, std::string session_id) const {
  auto op = request([agent = std::move(agent_id), session = std::move(session_id)](WebChannelState& s) {
    return s.session_is_active(agent, session);
  });
  const bool got = co_await std::move(op);
  co_return got;
}

asio::awaitable<bool> WebChannelManager::route_is_active(RouteKey route) const {
  auto op = request([route = std::move(route)](WebChannelState& s) { return s.route_is_active(route); });
  const bool got = co_await std::move(op);
  co_return got;
}

asio::awaitable<void> WebChannelManager::record_user_message(RouteKey route, std::string message_id,
                                                             std::vector<Json> content, bool wait_for_session) const {
  auto op = request([route = std::move(route), id = std::move(message_id), content = std::move(content),
                     wait_for_session](WebChannelState& s) mutable {
    s.record_user_message(route, std::move(id), std::move(content), wait_for_session);
  });
  co_await std::move(op);
}

asio::awaitable<bool> WebChannelManager::clear_pending_permission(RouteKey route, std::string request_id) const {
  auto op = request([route = std::move(route), id = std::move(request_id)](WebChannelState& s) {
    return s.clear_pending_permission(route, id);
  });
  const bool got = co_await std::move(op);
  co_return got;
}

asio::awaitable<void> WebChannelManager::dispatch_output(ChannelOutput out) const {
  auto op = request([out = std::move(out)](WebChannelState& s) mutable { s.dispatch_output(std::move(out)); });
  co_await std::move(op);
}

namespace {

struct SendOutput final : detail::Action {
  explicit SendOutput(ChannelOutput o) : output(std::move(o)) {}
  void run(WebChannelState& state) override { state.dispatch_output(std::move(output)); }
  ChannelOutput output;
};

}  // namespace

bool WebChannelManager::send_output(ChannelOutput output) const {
  return commands_.send_deferred(std::make_unique<SendOutput>(std::move(output)));
}

asio::awaitable<void> WebChannelManager::forget_route(RouteKey route) const {
  auto op = request([route = std::move(route)](WebChannelState& s) { s.forget_route(route); });
  co_await std::move(op);
}

Result<void> WebSocketPluginRuntime::send_output_now(ChannelOutput out) const {
  spdlog::logger* log = &logging::hot<kTransportWebsocketTarget>();
  if (log->should_log(spdlog::level::trace)) {
    log->trace("[WebSocketPluginRuntime] send_output channel_kind={} route={}", channel_kind_,
               types::route_of(out).display_key());
  }
  const bool sent =
      std::visit(Overload{[&](const WebChannelManager& owner) { return owner.send_output(std::move(out)); },
                          [&](const OutputSender& queue) { return queue.send_deferred(std::move(out)); }},
                 sink_);
  if (sent) return Result<void>::success();
  Error error("failed to deliver websocket output: channel closed");
  if (!closed_reported_.exchange(true, std::memory_order_relaxed)) {
    log->info("[{}] {}", channel_kind_, error.message());
  } else if (log->should_log(spdlog::level::trace)) {
    log->trace("[{}] {}", channel_kind_, error.message());
  }
  return failure(std::move(error));
}

}  // namespace common::channels::transport_websocket
