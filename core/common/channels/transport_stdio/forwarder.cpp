#include "common/channels/transport_stdio/forwarder.hpp"

#include "common/channels/overload.hpp"
#include "common/channels/permission.hpp"
#include "common/logging.hpp"

#include <array>

namespace common::channels::transport_stdio::forwarder {

namespace asio = boost::asio;
using process::json_rpc::RpcError;

namespace {

constexpr std::string_view kStdioForwarderTarget = "common::channels::transport_stdio::forwarder";
constexpr std::string_view kPermissionMethod = "_hm/request_permission";

std::shared_ptr<spdlog::logger> stdio_forwarder_logger() { return logging::get(kStdioForwarderTarget); }

Json with_chat(const RouteKey& route, Json target) {
  Json params = Json::object();
  params["chatId"] = route.chat_id;
  params["target"] = std::move(target);
  return params;
}

bool is_string_member(const Json& object, std::string_view key) {
  auto found = object.find(key);
  return found != object.end() && found->is_string();
}

// `_meta` is an object or absent; null counts as absent.
Result<void> copy_meta(const Json& from, Json& to, std::string_view where) {
  auto meta = from.find("_meta");
  if (meta == from.end() || meta->is_null()) return Result<void>::success();
  if (!meta->is_object()) return failure(Error(std::string(where) + "._meta: expected an object"));
  to["_meta"] = *meta;
  return Result<void>::success();
}

Result<Json> parse_option(const Json& option, size_t index) {
  static constexpr std::array<std::string_view, 4> kKinds{"allow_once", "allow_always", "reject_once", "reject_always"};
  const std::string where = "options[" + std::to_string(index) + "]";
  if (!option.is_object()) return failure(Error(where + ": expected an object"));
  for (auto key : {"optionId", "name", "kind"})
    if (!is_string_member(option, key)) return failure(Error(where + ": missing field `" + key + "`"));
  const auto kind = option["kind"].get<std::string>();
  bool known = false;
  for (auto k : kKinds) known = known || k == kind;
  if (!known) return failure(Error(where + ".kind: unknown variant `" + kind + "`"));
  Json out = Json::object();
  out["optionId"] = option["optionId"];
  out["name"] = option["name"];
  out["kind"] = option["kind"];
  if (auto meta = copy_meta(option, out, where); !meta) return failure(meta.error());
  return out;
}

asio::awaitable<Result<void>> forward_permission(std::shared_ptr<Connection> connection, std::string label,
                                                 plugin_host::PluginHost host, types::output::PermissionRequest p) {
  const std::string route = p.route.display_key();
  auto parsed = parse_permission_request(p.request);
  if (!parsed) {
    stdio_forwarder_logger()->info("[{}] failed to parse PermissionRequest payload route={} request_id={}: {}", label,
                                   route, p.request_id, parsed.error().what());
    auto completion = complete_permission_request(host, label, p.route, p.request_id, permission::cancelled_response());
    co_await std::move(completion);
    co_return Result<void>::success();
  }
  Json params = Json::object();
  params["target"] = route_target(p.route, p.reply_to);
  params["requestId"] = p.request_id;
  params["request"] = std::move(*parsed);

  std::optional<Json> answer;
  std::string refused;
  try {
    auto asked = connection->request(std::string(kPermissionMethod), std::move(params));
    Json got = co_await std::move(asked);
    answer.emplace(std::move(got));
  } catch (const RpcError& e) {
    refused = e.what();
  }
  Json response = permission::cancelled_response();
  if (!answer) {
    stdio_forwarder_logger()->info("[{}] plugin requestPermission failed route={} request_id={}: {}", label, route,
                                   p.request_id, refused);
  } else if (auto valid = parse_permission_response(*answer); !valid) {
    stdio_forwarder_logger()->info("[{}] plugin requestPermission returned invalid response route={} request_id={}: {}",
                                   label, route, p.request_id, valid.error().what());
  } else {
    response = std::move(*valid);
  }
  auto completion = complete_permission_request(host, label, p.route, p.request_id, std::move(response));
  co_await std::move(completion);
  co_return Result<void>::success();
}

}  // namespace

Json route_target(const RouteKey& route, const std::optional<std::string>& reply_to) {
  Json target = Json::object();
  target["channelInstanceId"] = route.channel_instance_id;
  target["actorId"] = route.actor_id.value_or(route.channel_instance_id);
  target["chatId"] = route.chat_id;
  if (route.topic_id) target["topicId"] = *route.topic_id;
  if (reply_to && !reply_to->empty()) target["replyTo"] = *reply_to;
  return target;
}

Result<Json> parse_permission_request(const Json& request) {
  if (!request.is_object()) return failure(Error("expected an object"));
  if (!is_string_member(request, "sessionId")) return failure(Error("missing field `sessionId`"));
  auto tool_call = request.find("toolCall");
  if (tool_call == request.end()) return failure(Error("missing field `toolCall`"));
  if (!tool_call->is_object() || !is_string_member(*tool_call, "toolCallId")) {
    return failure(Error("toolCall: missing field `toolCallId`"));
  }
  auto options = request.find("options");
  if (options == request.end()) return failure(Error("missing field `options`"));
  if (!options->is_array()) return failure(Error("options: expected a sequence"));
  Json out = Json::object();
  out["sessionId"] = request["sessionId"];
  out["toolCall"] = *tool_call;
  out["options"] = Json::array();
  for (size_t i = 0; i < options->size(); ++i) {
    auto option = parse_option((*options)[i], i);
    if (!option) return failure(option.error());
    out["options"].push_back(std::move(*option));
  }
  if (auto meta = copy_meta(request, out, "request"); !meta) return failure(meta.error());
  return out;
}

Result<Json> parse_permission_response(const Json& response) {
  if (!response.is_object()) return failure(Error("expected an object"));
  auto outcome = response.find("outcome");
  if (outcome == response.end()) return failure(Error("missing field `outcome`"));
  if (!outcome->is_object() || !is_string_member(*outcome, "outcome")) {
    return failure(Error("outcome: missing field `outcome`"));
  }
  const auto tag = (*outcome)["outcome"].get<std::string>();
  Json out_outcome = Json::object();
  out_outcome["outcome"] = tag;
  if (tag == "selected") {
    if (!is_string_member(*outcome, "optionId")) return failure(Error("outcome: missing field `optionId`"));
    out_outcome["optionId"] = (*outcome)["optionId"];
    if (auto meta = copy_meta(*outcome, out_outcome, "outcome"); !meta) return failure(meta.error());
  } else if (tag != "cancelled") {
    return failure(Error("outcome: unknown variant `" + tag + "`, expected `cancelled` or `selected`"));
  }
  Json out = Json::object();
  out["outcome"] = std::move(out_outcome);
  if (auto meta = copy_meta(response, out, "response"); !meta) return failure(meta.error());
  return out;
}

Result<void> send_ext_notification(Connection& connection, const std::string& label, std::string_view method,
                                   Json params) {
  try {
    connection.notify("_" + std::string(method), std::move(params));
  } catch (const RpcError& e) {
    if (e.code() == process::json_rpc::kInvalidParams) {
      stdio_forwarder_logger()->info("[{}] failed to serialize ext params: {}", label, e.what());
      return failure(Error("failed to serialize ext_notification " + std::string(method) + " params"));
    }
    stdio_forwarder_logger()->info("[{}] failed to send ext_notification {}: {}", label, method, e.what());
    return Failure::current();
  }
  return Result<void>::success();
}

asio::awaitable<void> complete_permission_request(plugin_host::PluginHost host, std::string label, RouteKey route,
                                                  std::string request_id, Json response) {
  auto answered = host.respond_permission(route.channel_instance_id, request_id, std::move(response));
  Result<void> done = co_await std::move(answered);
  if (!done) {
    stdio_forwarder_logger()->info("[{}] PermissionRequest response dropped route={} request_id={}: {}", label,
                                   route.display_key(), request_id, done.error().what());
  }
}

asio::awaitable<Result<void>> forward_output_to_plugin(std::shared_ptr<Connection> connection, std::string label,
                                                       plugin_host::PluginHost host, ChannelOutput output) {
  namespace out = types::output;
  if (auto* permission = std::get_if<out::PermissionRequest>(&output)) {
    auto delivery = forward_permission(connection, label, host, std::move(*permission));
    Result<void> done = co_await std::move(delivery);
    co_return done;
  }
  // The notification each variant becomes, if any.
  std::optional<std::pair<std::string_view, Json>> note =
      std::visit(Overload{
                     [](out::ThreadReply& o) -> std::optional<std::pair<std::string_view, Json>> {
                       Json params = Json::object();
                       params["target"] = route_target(o.route, o.reply_to);
                       params["reply"] = types::write_record(o.reply);
                       return std::pair{std::string_view("hm/thread_reply"), std::move(params)};
                     },
                     [](out::SystemText& o) -> std::optional<std::pair<std::string_view, Json>> {
                       Json params = with_chat(o.route, route_target(o.route, o.reply_to));
                       params["text"] = o.text;
                       return std::pair{std::string_view("hm/system_text"), std::move(params)};
                     },
                     [](out::AgentReady& o) -> std::optional<std::pair<std::string_view, Json>> {
                       Json params = with_chat(o.route, route_target(o.route, o.reply_to));
                       params["agent"] = o.agent;
                       params["version"] = o.version;
                       return std::pair{std::string_view("hm/agent_ready"), std::move(params)};
                     },
                     [](out::SessionReady& o) -> std::optional<std::pair<std::string_view, Json>> {
                       Json params = with_chat(o.route, route_target(o.route, o.reply_to));
                       params["sessionId"] = o.session_id;
                       return std::pair{std::string_view("hm/session_ready"), std::move(params)};
                     },
                     [](out::SessionInfo& o) -> std::optional<std::pair<std::string_view, Json>> {
                       Json params = with_chat(o.route, route_target(o.route, o.reply_to));
                       params["info"] = types::write_record(o.info);
                       return std::pair{std::string_view("hm/session_info"), std::move(params)};
                     },
                     [](out::SessionMode& o) -> std::optional<std::pair<std::string_view, Json>> {
                       Json params = with_chat(o.route, route_target(o.route, std::nullopt));
                       params["sessionMode"] = std::move(o.mode);
                       return std::pair{std::string_view("hm/session_mode"), std::move(params)};
                     },
                     [](out::CommandMenu& o) -> std::optional<std::pair<std::string_view, Json>> {
                       Json params = with_chat(o.route, route_target(o.route, std::nullopt));
                       params["systemCommands"] = std::move(o.system_commands);
                       params["agentCommands"] = std::move(o.agent_commands);
                       return std::pair{std::string_view("hm/command_menu"), std::move(params)};
                     },
                     [&label](out::RawAcp& o) -> std::optional<std::pair<std::string_view, Json>> {
                       stdio_forwarder_logger()->info(
                           "[{}] dropping RawAcp for stdio route={} because agent responses now use ThreadReply", label,
                           o.route.display_key());
                       return std::nullopt;
                     },
                     [](auto&) -> std::optional<std::pair<std::string_view, Json>> { return std::nullopt; },
                 },
                 output);
  if (!note) co_return Result<void>::success();
  co_return send_ext_notification(*connection, label, note->first, std::move(note->second));
}

asio::awaitable<Result<void>> forward_output(std::shared_ptr<Connection> connection, std::string label,
                                             plugin_host::PluginHost host, ChannelOutput output) {
  const RouteKey route = types::route_of(output);
  auto delivery = forward_output_to_plugin(connection, label, host, std::move(output));
  Result<void> done = co_await std::move(delivery);
  if (done) co_return done;
  const std::string text = done.error().what();
  stdio_forwarder_logger()->warn(logging::with_fields(
      "channel plugin event", {logging::display("kind", "channel_plugin"), logging::display("label", label),
                               logging::display("event", "forward_output_failed"),
                               logging::display("route", route.display_key()), logging::display("error", text)}));
  co_return failure(RpcError(process::json_rpc::kInternalError, text));
}

}  // namespace common::channels::transport_stdio::forwarder
