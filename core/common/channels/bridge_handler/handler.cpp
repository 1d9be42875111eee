/*
 * Carries the output of one thread's agent to the channels that follow the thread. Message text
 * goes through the envelope filter in session_notification, is framed as a ThreadReply, and
 * deliver either leaves it with the startup capture or sends it to the visible attached routes and
 * the running turn's route. prompt_finished closes the filter, so it must follow the turn's last
 * notification; for a completed turn it then hands an envelope on as an assignment to a subagent.
 * The manager is held weakly and locked for each use, so each path also has an answer for when it
 * is gone.
 */
#include "common/channels/bridge_handler/handler.hpp"

#include "common/channels/permission.hpp"
#include "common/channels/prompt/system_text.hpp"
#include "common/channels/subagent_handler/handler.hpp"
#include "common/logging.hpp"
#include "common/logging_hot.hpp"
#include "common/unicode.hpp"
#include "common/workspace/manager/manager.hpp"

#include <algorithm>

namespace common::channels::bridge_handler {

namespace asio = boost::asio;
namespace attachment = workspace::threads::attachment;

namespace {

constexpr std::string_view kBridgeHandlerTarget = "common::channels::bridge_handler";

auto bridge_handler_logger() { return logging::get(kBridgeHandlerTarget); }

std::string update_kind(const Json& payload) {
  auto update = payload.find("update");
  if (update == payload.end() || !update->is_object()) return "<none>";
  auto kind = update->find("sessionUpdate");
  if (kind == update->end() || !kind->is_string()) return "<none>";
  return kind->get<std::string>();
}

// A missing id, or one that is not a string, becomes the empty string, and the notification is
// still handled under it.
std::string session_id_of(const Json& notification) {
  auto id = notification.find("sessionId");
  return id != notification.end() && id->is_string() ? id->get<std::string>() : std::string();
}

// These routes alone get system text, install reports and subagent assignments from this handler,
// and only they slow the agent down. Other attached routes get just the thread's replies.
bool is_rich(const RouteKey& route) { return route.channel_kind == "web" || route.channel_kind == "tui"; }

// The message id means something only on the route it came from, so any other route gets no
// message to reply to.
std::optional<std::string> reply_to_for(const RouteKey& route, const std::optional<ChannelTarget>& running) {
  if (running && running->route == route) return running->platform_message_id;
  return std::nullopt;
}

}  // namespace

std::vector<types::ThreadReply> StartupReplayCapture::finish() {
  // Switching off and taking the frames happen under one lock: a concurrent offer either gets its
  // frame into the returned list or is refused, so no frame is left behind in between.
  std::lock_guard lock(mutex_);
  active_ = false;
  return std::exchange(frames_, {});
}

bool StartupReplayCapture::offer(const types::ThreadReply& reply) {
  std::lock_guard lock(mutex_);
  // False tells the caller that the frame was not kept and is still its own to deliver.
  if (!active_) return false;
  frames_.push_back(reply);
  return true;
}

bool StartupReplayCapture::is_active() const {
  // The answer may be out of date once the lock is released. Code that wants to store a frame
  // should call offer, which checks and stores in one step.
  std::lock_guard lock(mutex_);
  return active_;
}

// `capture` may be null; capture_startup_frame tests for that, and frames are then delivered from
// the start.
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

asio::awaitable<void> ChannelBridgeHandler::session_notification(Json notification) {
  // Read before the notification is moved from; the filter and the frame both need it.
  std::string session_id = session_id_of(notification);
  Json payload;
  if (const Json* text = agent_protocol::agent_message_text(notification)) {
    const std::string& sent = text->get_ref<const std::string&>();
    std::string visible = protocol_.feed(session_id, sent);
    // The whole chunk was held back or belongs to an envelope. Held-back text comes out with a
    // later chunk or in prompt_finished.
    if (visible.empty()) co_return;
    // Nearly every chunk is all visible: its notification goes on as it came.
    if (visible == sent) payload = std::move(notification);
    else payload = agent_protocol::notification_payload_with_text(std::move(notification), visible);
  } else {
    payload = std::move(notification);
  }
  if (auto& log = logging::hot<kBridgeHandlerTarget>(); log.should_log(spdlog::level::trace)) {
    log.trace("[ChannelBridgeHandler] session_notification thread={} session={} kind={}", thread_id_.text(), session_id,
              update_kind(payload));
  }
  auto delivering = deliver(frame(std::move(session_id), std::move(payload)));
  co_await std::move(delivering);
}

// Does not go through deliver, so neither the startup capture nor the pacing applies; the
// coroutine ends with the answer to the request.
asio::awaitable<Json> ChannelBridgeHandler::request_permission(Json request) {
  auto forwarding = permission::forward_permission_request(host_, active_turn_, std::move(request), std::nullopt);
  Json answer = co_await std::move(forwarding);
  co_return answer;
}

asio::awaitable<void> ChannelBridgeHandler::prompt_finished(bool completed) {
  // Done for failed and cancelled turns too: the filter must be fresh for the next message, and
  // text held back is still owed to the reader. If a message ends in "a <hm", then "a " was shown
  // earlier and "<hm" is sent here.
  auto [session_id, finished] = protocol_.finish();
  if (session_id && !finished.trailing_text.empty()) {
    Json payload = agent_protocol::synthetic_agent_message_payload(*session_id, finished.trailing_text);
    auto delivering = deliver(frame(*session_id, std::move(payload)));
    co_await std::move(delivering);
  }
  // An envelope of a failed or cancelled turn asks for nothing.
  if (!completed) co_return;
  // The third outcome, no envelope, needs nothing more and falls through both branches.
  if (auto* failed = std::get_if<agent_protocol::finish::Failed>(&finished.outcome)) {
    auto sending = send_system_text("Subagent assignment ignored: " + failed->message);
    co_await std::move(sending);
  } else if (auto* envelope = std::get_if<agent_protocol::finish::Envelope>(&finished.outcome)) {
    auto dispatching = dispatch_host_protocol_envelope(std::move(envelope->json));
    co_await std::move(dispatching);
  }
}

std::shared_ptr<agent::runtime::AcpMcpServer> ChannelBridgeHandler::mcp_server() {
  auto manager = manager_.lock();
  if (!manager) return nullptr;
  return manager->mcp_over_acp();
}

asio::awaitable<void> ChannelBridgeHandler::send_system_text(std::string text) const {
  // Read before the wait below, so the text answers the turn that was running when it was called
  // for, even if that turn ends while the routes are resolved.
  const std::optional<ChannelTarget> running = active_turn_.current();
  auto resolving = attached_rich_agent_event_routes();
  std::vector<RouteKey> routes = co_await std::move(resolving);
  for (auto& route : routes) {
    ChannelTarget target{route, reply_to_for(route, running)};
    prompt::send_system_text_to_target(host_, target, text);
  }
}

asio::awaitable<void> ChannelBridgeHandler::adapter_install(agent::runtime::AdapterInstall report) {
  using State = agent::runtime::AdapterInstall::State;
  // Any state but Running and Installed is reported as failed, so a state added to the enum would
  // land there until it is named here.
  const char* state = report.state == State::Running     ? "running"
                      : report.state == State::Installed ? "installed"
                                                         : "failed";
  hm_records::chat_event::AgentInstall install{std::move(report.agent_id), std::move(report.package), state,
                                               static_cast<std::uint64_t>(report.elapsed.count()),
                                               std::move(report.text)};
  auto resolving = attached_rich_agent_event_routes();
  std::vector<RouteKey> routes = co_await std::move(resolving);
  for (auto& route : routes) host_.send_output(types::output::AgentInstall{route, install});
}

// Gives an empty list both when nothing is attached and when the manager is gone or the projection
// fails; callers cannot tell these apart.
asio::awaitable<std::vector<RouteKey>> ChannelBridgeHandler::attached_routes() const {
  std::vector<RouteKey> routes;
  auto manager = manager_.lock();
  if (!manager) co_return routes;
  // Read before the projection: a change that comes meanwhile makes the next
  // call read again, even if this projection already shows it.
  const std::uint64_t changes = manager->attachment_store().changes();
  if (auto known = known_attached_routes(*manager)) {
    routes = std::move(*known);
    co_return routes;
  }
  auto loading = manager->attachment_projection();
  Result<attachment::RouteAttachmentProjection> projection = co_await std::move(loading);
  if (!projection) {
    bridge_handler_logger()->warn("[ChannelBridgeHandler] failed to resolve attached routes thread={}: {}",
                                  thread_id_.text(), projection.error().what());
    // Nothing is stored on failure, so the next call tries the projection again.
    co_return routes;
  }
  // The projection is not limited to this thread, and hidden attachments are left out.
  for (auto& current : projection->all())
    if (current.thread_id == thread_id_ && current.visibility == attachment::RouteAttachmentVisibility::Visible)
      routes.push_back(std::move(current.route));
  {
    std::lock_guard lock(known_mutex_);
    // Stored under the count read before the wait. If that was 7 and an attachment changed during
    // the load, the store now says 8, and known_attached_routes will not use this entry. The lock
    // is taken only after the wait, never held across it.
    known_routes_ = KnownRoutes{changes, routes};
  }
  co_return routes;
}

std::optional<std::vector<RouteKey>> ChannelBridgeHandler::known_attached_routes(
    const workspace::manager::WorkspaceThreadManager& manager) const {
  const std::uint64_t changes = manager.attachment_store().changes();
  std::lock_guard lock(known_mutex_);
  // No value means the routes must be read again, whereas an empty list is a valid answer: nothing
  // is attached. The caller gets a copy it may move from or filter.
  if (!known_routes_ || known_routes_->changes != changes) return std::nullopt;
  return known_routes_->routes;
}

asio::awaitable<std::vector<RouteKey>> ChannelBridgeHandler::attached_rich_agent_event_routes() const {
  auto resolving = attached_routes();
  std::vector<RouteKey> routes = co_await std::move(resolving);
  // Filters this call's own list; the remembered one keeps all the routes, which deliver needs.
  std::erase_if(routes, [](const RouteKey& route) { return !is_rich(route); });
  co_return routes;
}

asio::awaitable<std::vector<ChannelTarget>> ChannelBridgeHandler::attached_delivery_targets() const {
  std::optional<ChannelTarget> running = active_turn_.current();
  auto resolving = attached_routes();
  std::vector<RouteKey> routes = co_await std::move(resolving);
  co_return delivery_targets(std::move(routes), running);
}

std::vector<ChannelTarget> ChannelBridgeHandler::delivery_targets(std::vector<RouteKey> routes,
                                                                  const std::optional<ChannelTarget>& running) {
  // The route that started the turn gets the reply even when it is not attached. With routes A and
  // B and a turn from C, the targets are A, B and C, and only C has a message to reply to; with a
  // turn from B they are A and B, without a double.
  if (running && std::find(routes.begin(), routes.end(), running->route) == routes.end())
    routes.push_back(running->route);
  std::vector<ChannelTarget> targets;
  targets.reserve(routes.size());
  for (auto& route : routes) {
    // Must come before the route is moved into the target, since it compares the route.
    auto reply_to = reply_to_for(route, running);
    targets.push_back(ChannelTarget{std::move(route), std::move(reply_to)});
  }
  return targets;
}

// True means the capture has kept the frame, and it must not be sent now as well.
bool ChannelBridgeHandler::capture_startup_frame(const types::ThreadReply& reply) const {
  return capture_ && capture_->offer(reply);
}

types::ThreadReply ChannelBridgeHandler::frame(std::string session_id, Json notification) const {
  return types::ThreadReply{
      workspace_id_.text(), thread_id_.text(),
      types::ThreadReplyAgent{host_binding_.agent_id, host_binding_.profile_id, std::move(session_id)},
      types::ThreadReplyPayload{std::move(notification)}};
}

asio::awaitable<void> ChannelBridgeHandler::deliver(types::ThreadReply reply) const {
  // Captured frames are neither sent nor paced here; they are handed out by
  // StartupReplayCapture::finish.
  if (capture_startup_frame(reply)) co_return;
  // The routes as last read, nearly always: no coroutine is started for them.
  std::vector<ChannelTarget> targets;
  std::optional<std::vector<RouteKey>> known;
  // The manager is kept alive only for this lookup, not through the sends and the wait for room
  // further down.
  if (const auto manager = manager_.lock()) known = known_attached_routes(*manager);
  if (known) {
    targets = delivery_targets(std::move(*known), active_turn_.current());
  } else {
    auto resolving = attached_delivery_targets();
    targets = co_await std::move(resolving);
  }
  // Stays false when there are no targets or only chat platforms among them, and the coroutine
  // then ends without looking at the pace.
  bool paced = false;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    auto& target = targets[i];
    // A chat platform's plug-in takes its replies at its own pace and drops
    // none: only the chat sockets' routes hold the agent back.
    types::Paced pace;
    if (is_rich(target.route)) {
      // Each rich target takes its own hold, which travels with the output sent to it.
      pace.hold = std::make_shared<sync::PaceHold>(pace_.hold());
      paced = true;
    }
    // The last target takes the reply itself: a copy is a deep one of the
    // notification's JSON.
    host_.send_output(types::output::ThreadReply{std::move(target.route),
                                                 i + 1 == targets.size() ? std::move(reply) : reply,
                                                 std::move(target.platform_message_id), std::move(pace)});
  }
  // The agent's next update is read once there is room on the way to the
  // sockets, so a fast agent's stream waits in its pipe rather than in the
  // service's queues.
  if (!paced) co_return;
  // Room at once, nearly always, and then no wait is made for it (a wait is a
  // coroutine of its own). Only a wait marks the pace full, so the count
  // alone says whether the producer is held back.
  if (pace_.held() < kRepliesOnTheirWay) co_return;
  auto waiting = pace_.room();
  co_await std::move(waiting);
}

// Works through parsing, loading the runtime, starting the status forwarder and prompting the
// subagent. Most steps that fail end it with a system text naming the reason, so the user sees why
// no subagent started.
asio::awaitable<void> ChannelBridgeHandler::dispatch_host_protocol_envelope(std::string envelope) const {
  HostAssignment::Parsed parsed = HostAssignment::parse(envelope);
  if (auto* invalid = std::get_if<HostAssignment::Invalid>(&parsed)) {
    auto sending = send_system_text("Subagent assignment ignored: " + invalid->message);
    co_await std::move(sending);
    co_return;
  }
  auto* assignment = std::get_if<HostAssignment>(&parsed);
  // An envelope that is neither invalid nor an assignment is passed over without a message.
  if (!assignment) co_return;

  std::optional<std::string> ignored;
  // Held to the end of the coroutine, because it is used again after the runtime has loaded.
  auto manager = manager_.lock();
  std::shared_ptr<workspace::threads::runtime::ThreadRuntime> runtime;
  if (!manager) {
    ignored = "thread manager is unavailable.";
  } else {
    auto loading = manager->runtime_for_thread(thread_id_);
    auto loaded = co_await std::move(loading);
    if (!loaded) ignored = "failed to load thread runtime: " + std::string(loaded.error().what());
    else runtime = *loaded;
  }
  if (ignored) {
    auto sending = send_system_text("Subagent assignment ignored: " + *ignored);
    co_await std::move(sending);
    co_return;
  }

  sync::Sender<ThreadAgent> status_tx =
      subagent_handler::spawn_subagent_status_forwarder(manager->tasks(), host_, manager_, thread_id_);
  // Read only now, since the host's turn may have ended while the runtime was loading. The
  // assignment is prompted on behalf of this target, so without one it cannot go on.
  std::optional<ChannelTarget> running = active_turn_.current();
  if (!running) {
    auto sending = send_system_text("Subagent assignment ignored: host turn is no longer active.");
    co_await std::move(sending);
    co_return;
  }
  const auto to_agent_id = workspace::threads::store::model::ThreadAgentId::from(assignment->to_agent_id);
  auto prompting =
      runtime->prompt_subagent_assignment(to_agent_id, assignment->payload, *running, std::move(status_tx));
  Result<void> prompted = co_await std::move(prompting);
  if (!prompted) {
    // An RPC error carries the agent's own message, which is shown in place of the general what()
    // text; the cast gives null for other errors.
    const auto* rpc = dynamic_cast<const agent::runtime::RpcError*>(&prompted.error());
    const std::string message = rpc ? rpc->rpc_message() : std::string(prompted.error().what());
    auto sending = send_system_text("Subagent assignment ignored for " + assignment->to_agent_id + ": " + message);
    co_await std::move(sending);
    co_return;
  }
  // Reached only when the prompt succeeded, so a refused assignment is never shown as given.
  // `runtime` is passed by reference and stays alive because this coroutine holds it while it
  // waits.
  auto showing = send_subagent_assignment_visible(*runtime, assignment->to_agent_id, assignment->task);
  co_await std::move(showing);
}

asio::awaitable<void> ChannelBridgeHandler::send_subagent_assignment_visible(
    const workspace::threads::runtime::ThreadRuntime& runtime, std::string to_agent_id, std::string task) const {
  // A local copy that must last through the wait below: `found` points into its agents and is read
  // again in the send loop.
  const workspace::threads::runtime::ThreadRuntimeState state = runtime.state();
  auto found = std::find_if(state.agents.begin(), state.agents.end(),
                            [&](const ThreadAgent& agent) { return agent.id.text() == to_agent_id; });
  // An agent the runtime's state does not list has no entry to send with the notification, so
  // nothing is shown.
  if (found == state.agents.end()) co_return;
  // A view into `task`, which is taken by value and so lives as long as the coroutine. A task of
  // white space alone gets the fixed sentence instead of an empty heading.
  const std::string_view trimmed = unicode::trim(task);
  const std::string text =
      trimmed.empty() ? std::string("Host assignment received.") : "Host assignment:\n\n" + std::string(trimmed);
  // The assignment is shown as a user message in the subagent's session: an agent with id "a1"
  // gets the session id "subagent:a1".
  const Json payload = agent_protocol::synthetic_user_message_payload("subagent:" + found->id.text(), text);
  auto resolving = attached_rich_agent_event_routes();
  std::vector<RouteKey> routes = co_await std::move(resolving);
  // The route is used once and moved, while the agent and the payload are copied for each route.
  for (auto& route : routes)
    host_.send_output(types::output::SubagentAcpNotification{std::move(route), *found, payload});
}

}  // namespace common::channels::bridge_handler
