/*
 * Matches mounted route patterns to handlers and turns each matching HTTP request into one call of
 * the shared bridge code. handler_for picks a coroutine by method and path text and binds the
 * client protocol and the legacy or local kind into it. A POST then runs in a fixed order: caller
 * check, call fields, recording, body read, Gemini metadata, tokens to withhold, and last
 * bridge_handler, which takes over the filled BridgeCall. A GET for the models needs no body and
 * goes to models_handler.
 */
#include "server/web_server/api_bridge/routes.hpp"

#include "common/config/store.hpp"
#include "common/profiles/bridge_url.hpp"
#include "common/random.hpp"
#include "server/streams/bridge_recorder.hpp"
#include "server/web_server/api_bridge/body.hpp"
#include "server/web_server/api_bridge/caller.hpp"
#include "server/web_server/api_bridge/handler.hpp"
#include "server/web_server/api_bridge/models.hpp"
#include "server/web_server/auth.hpp"

namespace server::web_server::api_bridge {

namespace asio = boost::asio;
using bridge_recording::RecordedPayload;
using common::Json;

namespace {

struct Tail {
  std::string_view path;
  BridgeProtocol protocol;
};

constexpr std::string_view kLegacyPrefix = "/hm/bridge/{profile_id}/{target_api_type}/";
constexpr std::string_view kLocalPrefix = "/hm/local-api/{profile_id}/{scope}/{target_api_type}/";
constexpr Tail kTails[] = {
    {"v1/responses", BridgeProtocol::OpenAiResponses},
    {"v1/chat/completions", BridgeProtocol::OpenAiChat},
    {"v1/messages", BridgeProtocol::Anthropic},
    {"{version}/models/{model_action}", BridgeProtocol::Gemini},
};

}  // namespace

common::Result<void> attach_gemini_route_metadata(Json& body, std::string& text, std::string_view model_action) {
  // The last colon splits, so a model name may hold colons itself: "a:b:generateContent" gives the
  // model "a:b" and the action "generateContent".
  const auto colon = model_action.rfind(':');
  if (colon == std::string_view::npos) return http::refuse(http::Status::bad_request, std::string(kBadGeminiRoute));
  const auto action = model_action.substr(colon + 1);
  bool stream = false;
  if (action == "streamGenerateContent") stream = true;
  else if (action != "generateContent") return http::refuse(http::Status::bad_request, std::string(kBadGeminiRoute));
  // Valid JSON that is no object, such as an array, has no place for the fields: body and text
  // stay as they are and the result is still a success.
  if (body.is_object()) {
    const auto model = model_action.substr(0, colon);
    body["__hm_model"] = std::string(model);
    body["__hm_stream"] = stream;
    text = body::with_gemini_route(text, model, stream);
  }
  return common::Result<void>::success();
}

asio::awaitable<http::Reply> handle_post_bridge_request(SharedAppState state, PostRoute route, http::Request& request) {
  const auto& headers = request.headers();
  if (route.local) {
    // Decided before a record is begun or the body is read, so a refused caller costs neither.
    if (auto refused = validate_local_bridge_client(*state, headers)) co_return std::move(*refused);
  }
  BridgeCall call;
  call.profile_id = std::string(request.param("profile_id"));
  if (route.local) {
    const auto scope = common::profiles::bridge_url::split_scope(request.param("scope"));
    call.route_scope = std::string(scope.scope);
    call.manual_scope = call.route_scope;
    if (scope.workspace) call.workspace = std::string(*scope.workspace);
  }
  call.target_api_type = std::string(request.param("target_api_type"));
  call.client_protocol = route.client_protocol;
  call.request_id = common::random::uuid_v4();
  const std::string& raw = request.message.body();
  const auto& recorder = state->bridge_recorder;
  // A recorder nobody watches begins no record: its metadata is not made for it.
  if (recorder && recorder->subscriber_count() > 0) {
    call.record = recorder->begin(
        call.request_id,
        bridge_record_metadata(call.profile_id, call.route_scope, call.manual_scope, call.target_api_type,
                               call.client_protocol, std::nullopt, nullptr, false),
        RecordedPayload::from_bytes(raw));
  }
  // Points into `call`, so it may be used only until `call` is moved into bridge_handler below;
  // null when nothing is recorded.
  const auto* record = call.record ? &*call.record : nullptr;
  // A body for a provider of its own format is likely passed through, which
  // edits its document: that is built in the one read. One for another
  // format is only checked, as its translator reads the text itself. A
  // Gemini route adds its model and action to the document.
  const bool own_format = parse_protocol(call.target_api_type) == call.client_protocol;
  if (own_format || call.client_protocol == BridgeProtocol::Gemini) {
    auto read = body::read(raw);
    if (auto* refused = std::get_if<body::Refused>(&read))
      co_return record_json_error(record, http::Status::bad_request, "invalid JSON request body: " + refused->reason);
    call.parsed = std::get<Json>(std::move(read));
  } else {
    // There are three outcomes: a refusal, a parsed document, or just the model that was found, in
    // which case call.parsed stays empty.
    auto checked = body::check(raw);
    if (auto* refused = std::get_if<body::Refused>(&checked))
      co_return record_json_error(record, http::Status::bad_request, "invalid JSON request body: " + refused->reason);
    if (auto* document = std::get_if<Json>(&checked)) call.parsed = std::move(*document);
    else call.checked_model = std::get<body::Checked>(std::move(checked)).model;
  }
  // `raw` refers to this same string: the recording and the parsing must be done with it before it
  // is moved away.
  call.text = std::move(request.message.body());
  if (route.client_protocol == BridgeProtocol::Gemini) {
    // The dereference holds because a Gemini call took the full read above, which either filled
    // call.parsed or returned an error.
    if (auto attached = attach_gemini_route_metadata(*call.parsed, call.text, request.param("model_action")); !attached)
      co_return record_json_error(record, attached.error());
  }
  // Only a pointer is kept, so the request has to outlive the awaited handler below.
  call.headers = &headers;
  // The gate opens the legacy routes with the local agent token too; like
  // every token of the service it stays here.
  if (const auto* auth = request.extension<auth::AuthState>()) {
    if (auth->mcp_token) call.withheld.push_back(*auth->mcp_token);
    if (auth->local_agent_token) call.withheld.push_back(auth->local_agent_token->snapshot());
  }
  auto answer = co_await bridge_handler(std::move(state), std::move(call));
  co_return answer;
}

// Both kinds of route end in the same listing. A legacy route passes no scope; a local one passes
// the caller check first and hands on its scope without the workspace part, which the POST handler
// does keep.
asio::awaitable<http::Reply> handle_models_request(SharedAppState state, bool local, http::Request& request) {
  std::optional<std::string> scope;
  if (local) {
    if (auto refused = validate_local_bridge_client(*state, request.headers())) co_return std::move(*refused);
    scope = std::string(common::profiles::bridge_url::split_scope(request.param("scope")).scope);
  }
  // Asked for on each request, not once when the route is mounted.
  const bool image_input = common::config::ensure_loaded()->service_side.image_input.is_configured();
  co_return models_handler(request.param("profile_id"), request.param("target_api_type"), scope, scope, image_input);
}

// Compares pattern text, placeholders included, not a request's real path:
// "/hm/local-api/{profile_id}/{scope}/{target_api_type}/v1/messages" loses the local prefix,
// leaves "v1/messages" and so becomes a local Anthropic route. A route that matches nothing here
// gives none.
std::optional<http::Handler> handler_for(const MountedRoute& route, const SharedAppState& state) {
  if (route.method == http::Verb::get) {
    for (bool local : {false, true}) {
      if (route.path != std::string(local ? kLocalPrefix : kLegacyPrefix) + "v1/models") continue;
      return [state, local](http::Request& r) { return handle_models_request(state, local, r); };
    }
    return std::nullopt;
  }
  if (route.method != http::Verb::post) return std::nullopt;
  for (bool local : {false, true}) {
    const auto prefix = local ? kLocalPrefix : kLegacyPrefix;
    if (!route.path.starts_with(prefix)) continue;
    for (const auto& tail : kTails) {
      // The whole remainder must equal the tail, so a longer path that merely begins like one is
      // not taken.
      if (route.path.substr(prefix.size()) != tail.path) continue;
      const PostRoute post{tail.protocol, local};
      return [state, post](http::Request& r) { return handle_post_bridge_request(state, post, r); };
    }
  }
  return std::nullopt;
}

}  // namespace server::web_server::api_bridge
