/*
 * Runs one plug-in connection as a race between two coroutines: one reads the plug-in's messages
 * and calls the handlers, the other drains the output queue into the connection. Whichever ends
 * first cancels the other, and the way it ended decides what the bridge returns or throws.
 * Prompts, cancels and callbacks become routes, pass the sender check and go to the ingress. A
 * prompt's answer and its output travel by different paths, so a barrier sent through the output
 * queue keeps the answer behind the output. Permission deliveries run beside the queue in a task
 * group that is stopped before the bridge returns.
 */
#include "common/channels/transport_stdio/bridge.hpp"

#include "common/channels/commands.hpp"
#include "common/channels/plugin_paths.hpp"
#include "common/channels/transport_stdio/forwarder.hpp"
#include "common/logging.hpp"
#include "common/unicode.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>

namespace common::channels::transport_stdio::bridge {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using process::json_rpc::Connection;
using process::json_rpc::RpcError;
using process::supervisor::BridgeExit;
using Handler = std::shared_ptr<const PluginAgentHandler>;

namespace {

constexpr std::string_view kStdioBridgeTarget = "common::channels::transport_stdio::bridge";
// What permission deliveries get to end once the connection has closed
// under them (their waits fail at once then).
constexpr std::chrono::milliseconds kPermissionStopGrace{500};

std::shared_ptr<spdlog::logger> stdio_bridge_logger() { return logging::get(kStdioBridgeTarget); }

// The structured line of a channel event: kind, label, the event when the
// message is an event's snake_case name, then the details.
std::string event(std::string_view message, const PluginAgentHandler& h,
                  std::initializer_list<logging::Field> details = {}) {
  std::string line = logging::with_fields(
      message, {logging::display("kind", "channel_plugin"), logging::display("label", h.channel_instance_id)});
  // A message without a space is taken for an event name: `acp_cancel` adds ` event=acp_cancel`,
  // while `rejected channel prompt metadata` adds nothing.
  if (message.find(' ') == std::string_view::npos) line += " event=" + std::string(message);
  for (const auto& f : details) line.append(" ").append(f.name).append("=").append(f.value);
  return line;
}

RpcError invalid_params() { return RpcError(process::json_rpc::kInvalidParams, "Invalid params"); }

// Absent, of another type or inside a non-object all read as the empty string, so callers cannot
// tell these cases apart.
std::string text_member(const Json& object, std::string_view key) {
  if (!object.is_object()) return {};
  auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

Json member_or_null(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(key);
  return found != object.end() ? *found : Json(nullptr);
}

// The route of a prompt or cancel, or the rejection text.
context::TargetResult inbound_target(const PluginAgentHandler& h, const Json& params) {
  auto target = context::target_for_prompt(h.channel_kind, h.channel_instance_id, text_member(params, "sessionId"),
                                           member_or_null(params, "_meta"));
  auto* found = std::get_if<context::InboundTarget>(&target);
  if (!found) return target;
  // The rules are fetched for each message, so a settings change applies without restarting the
  // plug-in.
  if (!allow_list::sender_allowed(allow_list::current_rules(h.channel_kind), found->sender_id))
    return std::string(kSenderRefused);
  // `found` points into `target`, so the scope changes the route that is returned. It must be
  // applied for prompts and cancels alike, or a cancel could name a different conversation from
  // the prompt it is meant to stop.
  context::apply_topic_scope(found->route, h.topic_scope);
  return target;
}

// The first text block alone decides: an image followed by a cancel command counts as a cancel,
// but a command in the second text block does not. Without a text block the answer is false.
bool cancel_command_first(const Json& blocks) {
  for (const auto& block : blocks) {
    if (text_member(block, "type") != "text") continue;
    return prompt::handler::is_cancel_command(text_member(block, "text"));
  }
  return false;
}

asio::awaitable<Json> handle_prompt(Handler h, Json params) {
  auto target = inbound_target(*h, params);
  // The reason goes to the log only; the plug-in is told no more than that its parameters are
  // invalid.
  if (auto* rejected = std::get_if<std::string>(&target)) {
    stdio_bridge_logger()->warn(event("rejected channel prompt metadata", *h, {logging::display("error", *rejected)}));
    throw invalid_params();
  }
  // These names refer into `target`, which has to stay alive and unchanged across the waits below.
  auto& [route, message_id, sender] = std::get<context::InboundTarget>(target);
  Json blocks = member_or_null(params, "prompt");
  if (!blocks.is_array() || blocks.empty()) throw invalid_params();
  stdio_bridge_logger()->info("{}", logging::with_fields("[" + h->channel_kind + "] ACP prompt",
                                                         {logging::debug("chat_id", std::string_view(route.chat_id)),
                                                          logging::display("blocks", std::to_string(blocks.size()))}));

  ingress::PromptOutcome outcome = Json::object();
  // Released once this turn's output is on its way, just before the answer.
  std::optional<sync::ReplySender<std::monostate>> answered;
  // A cancel command is not queued as a prompt: it cancels the route directly and is answered as a
  // turn that ended normally. `answered` stays empty, as no turn waits for it.
  if (cancel_command_first(blocks)) {
    h->ingress.cancel(route);
    Json done = Json::object();
    done["stopReason"] = "end_turn";
    outcome = std::move(done);
  } else {
    // The ingress holds the receiving end for the length of the turn, and this coroutine releases
    // it once the barrier has been passed.
    auto [answered_tx, answered_rx] = sync::reply<std::monostate>();
    answered.emplace(std::move(answered_tx));
    auto asked = h->ingress.prompt(route, std::move(blocks), message_id, std::move(answered_rx));
    ingress::PromptOutcome got = co_await std::move(asked);
    outcome = std::move(got);
  }
  // The wait comes before the outcome is looked at, so a turn that failed also has its earlier
  // output written before its error goes out.
  auto barrier = h->host.wait_for_stdio_output(h->channel_instance_id, h->runtime);
  Result<void> written = co_await std::move(barrier);
  // Sent before the check of `written`, so a failed barrier releases the ingress as well.
  if (answered) answered->send(std::monostate{});
  if (!written) {
    const std::string text = written.error().what();
    stdio_bridge_logger()->warn(
        event("failed to establish ACP prompt response output barrier", *h, {logging::display("error", text)}));
    throw RpcError(process::json_rpc::kInternalError, text);
  }
  // The error, an RpcError, goes out as it is.
  Json result = std::move(outcome).value();
  co_return result;
}

asio::awaitable<void> handle_cancel(Handler h, Json params) {
  auto target = inbound_target(*h, params);
  if (auto* rejected = std::get_if<std::string>(&target)) {
    stdio_bridge_logger()->warn(event("rejected channel cancel metadata", *h, {logging::display("error", *rejected)}));
    // A notification has no answer, so a refused cancel leaves a trace only in the log.
    co_return;
  }
  auto& route = std::get<context::InboundTarget>(target).route;
  stdio_bridge_logger()->info(event("acp_cancel", *h, {logging::display("route", route.display_key())}));
  h->ingress.dispatch(types::input::Cancel{route});
  co_return;
}

void handle_callback(const PluginAgentHandler& h, const Json& params) {
  const std::string chat_id = text_member(params, "chatId");
  auto target = context::route_for_callback(h.channel_kind, h.channel_instance_id, chat_id, params);
  if (auto* found = std::get_if<context::InboundTarget>(&target);
      found && !allow_list::sender_allowed(allow_list::current_rules(h.channel_kind), found->sender_id)) {
    // Assigning the text destroys the target that `found` points to, so `found` must not be used
    // after this line. The refusal then takes the same path as unusable metadata.
    target = std::string(kSenderRefused);
  }
  if (auto* rejected = std::get_if<std::string>(&target)) {
    stdio_bridge_logger()->warn(event("rejected channel callback metadata", h, {logging::display("error", *rejected)}));
    return;
  }
  auto& route = std::get<context::InboundTarget>(target).route;
  // The same scope as for prompts, so that a button press lands in the conversation its message
  // belongs to.
  context::apply_topic_scope(route, h.topic_scope);
  types::input::Callback callback;
  callback.envelope.route = std::move(route);
  callback.envelope.message_id = text_member(params, "messageId");
  callback.envelope.sender_id = text_member(member_or_null(params, "sender"), "id");
  // Data that is not a string is left out, and the callback is still dispatched.
  if (auto data = member_or_null(params, "data"); data.is_string()) callback.data = data.get<std::string>();
  // The queue prompts take: a button press and the message after it reach
  // the chat's lane in the order the plug-in sent them.
  h.ingress.dispatch(std::move(callback));
}

asio::awaitable<void> handle_other_notification(Handler h, std::string method, Json params) {
  // Extension methods carry a leading underscore, which is cut off before matching: `_hm/callback`
  // is handled as `hm/callback`. Names without it are dropped without a log line.
  if (!method.starts_with('_')) co_return;
  const std::string name = method.substr(1);
  // The branches below may then read fields without checking; missing ones come out empty.
  if (!params.is_object()) params = Json::object();
  if (name == "hm/heartbeat") {
    if (h->touch) h->touch(h->channel_instance_id);
  } else if (name == "hm/callback") {
    handle_callback(*h, params);
  } else {
    stdio_bridge_logger()->info("[{}] unhandled ext_notification: {}", h->channel_kind, name);
  }
  co_return;
}

asio::awaitable<Json> handle_other_request(Handler h, std::string method, Json) {
  if (method.starts_with('_')) {
    stdio_bridge_logger()->info(event("unhandled_ext_method", *h, {logging::display("method", method)}));
    throw RpcError(process::json_rpc::kMethodNotFound, "Method not found");
  }
  throw RpcError(process::json_rpc::kMethodNotFound, "Method not found", Json(method));
  // Never reached, but it makes the function a coroutine, so the errors above are thrown when the
  // result is awaited and not at the call.
  co_return Json();
}

process::json_rpc::Handlers handlers_for(const Handler& h) {
  process::json_rpc::Handlers handlers;
  // This lambda is itself a coroutine and reads `h` from its closure, so the closure must outlive
  // the call. The others pass `h` as an argument, which the called coroutine keeps for itself.
  handlers.requests["initialize"] = [h](Json) -> asio::awaitable<Json> {
    stdio_bridge_logger()->info(
        event("acp_initialize", *h, {logging::display("channel_instance", h->channel_instance_id)}));
    co_return initialize_result(*h);
  };
  handlers.requests["session/prompt"] = [h](Json params) { return handle_prompt(h, std::move(params)); };
  handlers.notifications["session/cancel"] = [h](Json params) { return handle_cancel(h, std::move(params)); };
  handlers.other_notifications = [h](std::string method, Json params) {
    return handle_other_notification(h, std::move(method), std::move(params));
  };
  handlers.other_requests = [h](std::string method, Json params) {
    return handle_other_request(h, std::move(method), std::move(params));
  };
  return handlers;
}

// Boxed: || flattens variants and takes only a branch that succeeds, so
// both branches end in a value.
struct RunEnd {
  // Null when the connection ended without an error.
  std::exception_ptr error;
};
struct ForwarderEnd {
  // Empty when the queue simply closed.
  std::optional<std::string> error;
};

asio::awaitable<RunEnd> run_connection(std::shared_ptr<Connection> connection) {
  // By default a coroutine spawned by Asio reacts to terminal cancellation only; this lets the
  // milder kinds through as well.
  co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
  std::exception_ptr error;
  try {
    co_await connection->run();
  } catch (...) {
    error = std::current_exception();
  }
  co_return RunEnd{error};
}

asio::awaitable<void> deliver_permission(std::shared_ptr<Connection> connection, Handler h,
                                         types::ChannelOutput output) {
  co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
  auto delivery = forwarder::forward_output(connection, h->channel_instance_id, h->host, std::move(output));
  auto done = co_await std::move(delivery);
  (void)done;  // a permission delivery answers the host itself and never fails
}

// `queue` and `permissions` are references into the bridge's own frame, which outlasts the race.
asio::awaitable<ForwarderEnd> forward_outputs(std::shared_ptr<Connection> connection, Handler h,
                                              sync::Receiver<StdioBridgeMessage>& queue, TaskGroup& permissions) {
  co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
  stdio_bridge_logger()->info(event("forwarder_started", *h));
  std::optional<std::string> error;
  try {
    for (;;) {
      std::optional<StdioBridgeMessage> item = co_await queue.recv();
      // Nothing received means that the queue is closed and drained, which is a normal end.
      if (!item) break;
      if (auto* barrier = std::get_if<runtime::bridge_message::Barrier>(&*item)) {
        // Outputs are awaited one at a time in queue order, so reaching the barrier proves that
        // those before it are delivered. With A, B, barrier in the queue, the reply follows B's
        // delivery.
        barrier->reply->send(Result<void>::success());
        continue;
      }
      auto& output = std::get<runtime::bridge_message::Output>(*item).output;
      if (std::holds_alternative<types::output::PermissionRequest>(output)) {
        // A permission request waits for the plug-in's answer, and awaiting it here would hold up
        // the outputs and barriers behind it. A barrier therefore says nothing about permission
        // requests queued earlier.
        permissions.spawn(deliver_permission(connection, h, std::move(output)));
        continue;
      }
      auto delivery = forwarder::forward_output(connection, h->channel_instance_id, h->host, std::move(output));
      Result<void> done = co_await std::move(delivery);
      if (!done) {
        // One failed delivery ends the forwarder, and with it the whole bridge; what is still
        // queued is not sent.
        error = done.error().what();
        break;
      }
    }
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (!error) stdio_bridge_logger()->info(event("forwarder_ended", *h));
  co_return ForwarderEnd{error};
}

}  // namespace

Json initialize_result(const PluginAgentHandler& h) {
  Json capabilities = Json::object();
  capabilities["loadSession"] = false;
  capabilities["promptCapabilities"] = {{"image", false}, {"audio", false}, {"embeddedContext", false}};
  capabilities["mcpCapabilities"] = {{"http", false}, {"sse", false}};

  Json meta = Json::object();
  meta["channelKind"] = h.channel_kind;
  meta["channelInstanceId"] = h.channel_instance_id;
  meta["actorId"] = h.actor_id;
  meta["config"] = h.config;
  meta["hostVersion"] = kHostVersion;
  // JSON text must be valid UTF-8, which a native path need not be, hence the lossy conversion.
  meta["cacheDir"] =
      unicode::from_utf8_lossy(plugin_paths::plugin_runtime_dirs(h.channel_instance_id).cache_dir.native());

  Json result = Json::object();
  result["protocolVersion"] = 1;
  result["agentCapabilities"] = std::move(capabilities);
  result["authMethods"] = Json::array();
  result["agentInfo"] = {{"name", "hollowmere-host"}, {"title", "Hollowmere"}, {"version", kHostVersion}};
  result["_meta"] = std::move(meta);
  return result;
}

asio::awaitable<BridgeExit> run_acp_plugin_bridge(process::acp_transport::LineTransport transport, Handler h,
                                                  sync::Receiver<StdioBridgeMessage> queue) {
  co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
  // Declared first and so destroyed last: the cleanup runs on each way out, thrown errors
  // included, after the task group and this function's hold on the connection are gone.
  plugin_host::BridgeCleanup cleanup(h->channel_instance_id, h->host, h->runtime);
  auto connection = Connection::create(h->channel_kind + "-plugin-host", std::move(transport), handlers_for(h));
  auto ex = co_await asio::this_coro::executor;
  TaskGroup permissions(ex, h->channel_instance_id + " permission deliveries");

  auto race = run_connection(connection) || forward_outputs(connection, h, queue, permissions);
  auto first = co_await std::move(race);
  // Shows only a cancel from the caller. The one the race sends to its losing branch does not
  // reach this coroutine's own state.
  const auto state = co_await asio::this_coro::cancellation_state;
  const bool stopped = state.cancelled() != asio::cancellation_type::none;

  // After a caller's cancel the next wait would throw at once and skip the orderly stop, so
  // throwing is off for that one wait. A cancel arriving meanwhile does not change `stopped`.
  co_await asio::this_coro::throw_if_cancelled(false);
  co_await permissions.stop(kPermissionStopGrace);
  co_await asio::this_coro::throw_if_cancelled(true);

  // Tested before the race result, because a cancelled connection may also report an error, and
  // that error must not hide the cancel.
  if (stopped) {
    stdio_bridge_logger()->info(event("bridge_cancelled", *h));
    co_return BridgeExit::Cancelled;
  }
  if (auto* ended = std::get_if<RunEnd>(&first)) {
    if (ended->error) std::rethrow_exception(ended->error);
    stdio_bridge_logger()->info(event("io_exited_clean", *h));
    co_return BridgeExit::Exited;
  }
  // The forwarder ended first; the connection is closed by now.
  auto& forwarded = std::get<ForwarderEnd>(first);
  // The forwarder kept only the error's text, so it leaves as an internal error, whereas a
  // connection error above is rethrown with its own type.
  if (forwarded.error) throw RpcError(process::json_rpc::kInternalError, *forwarded.error);
  co_return BridgeExit::Exited;
}

}  // namespace common::channels::transport_stdio::bridge
