#include "common/channels/permission.hpp"

#include "common/process/json_rpc.hpp"
#include "common/random.hpp"
#include "common/sync_reply.hpp"

#include <boost/system/system_error.hpp>

namespace common::channels::permission {

namespace asio = boost::asio;

namespace {

asio::awaitable<std::optional<Json>> answer_of(sync::Reply<Json> reply) {
  std::optional<Json> got = co_await sync::reply_if_sent(reply);
  co_return got;
}

bool has_options(const Json& request) {
  auto found = request.find("options");
  return found != request.end() && found->is_array() && !found->empty();
}

}  // namespace

Json cancelled_response() {
  Json outcome = Json::object();
  outcome["outcome"] = "cancelled";
  Json response = Json::object();
  response["outcome"] = std::move(outcome);
  return response;
}

Json within_offered_options(const Json& request, Json response) {
  if (!response.is_object()) return response;
  auto outcome = response.find("outcome");
  if (outcome == response.end() || !outcome->is_object() || outcome->value("outcome", "") != "selected")
    return response;
  auto chosen = outcome->find("optionId");
  if (chosen == outcome->end() || !chosen->is_string()) return cancelled_response();
  auto options = request.find("options");
  if (options == request.end() || !options->is_array()) return cancelled_response();
  for (const auto& option : *options)
    if (option.is_object() && option.contains("optionId") && option["optionId"] == *chosen) return response;
  return cancelled_response();
}

asio::awaitable<Json> forward_permission_request(const plugin_host::PluginHost& host,
                                                 const routing::ActiveTurnTarget& turn, Json request,
                                                 std::optional<std::pair<std::string, Json>> extra) {
  if (!request.is_object() || !has_options(request)) {
    throw process::json_rpc::RpcError::method_not_found("session/request_permission");
  }
  auto current = turn.current_with_cancellation();
  if (!current) co_return cancelled_response();
  auto& [target, cancelled] = *current;

  std::string request_id = random::uuid_v4();
  auto [responder, reply] = sync::reply<Json>();
  auto registration = plugin_host::PendingPermissionRegistration::register_request(
      host, request_id, target.route.channel_instance_id, std::move(responder));

  // What the answer is checked against, before the request is handed over.
  Json offered = Json::object();
  offered["options"] = request["options"];
  if (extra) request[extra->first] = std::move(extra->second);
  host.send_output(
      types::output::PermissionRequest{target.route, request_id, target.platform_message_id, std::move(request)});

  if (cancelled.requested()) co_return cancelled_response();
  // Any stop of ours ends the wait as well as the turn's cancellation does.
  auto waiting = cancelled.bind(answer_of(std::move(reply)), asio::cancellation_type::all);
  std::optional<Json> answer;
  try {
    std::optional<Json> got = co_await std::move(waiting);
    answer = std::move(got);
  } catch (const boost::system::system_error&) {
    if (!cancelled.requested()) throw;
  }
  if (answer) co_return within_offered_options(offered, std::move(*answer));
  co_return cancelled_response();
}

}  // namespace common::channels::permission
