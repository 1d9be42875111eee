#include "server/web_server/api_bridge/request.hpp"

#include "common/config/store.hpp"
#include "common/logging.hpp"
#include "common/profiles/headers.hpp"
#include "server/web_server/api_bridge/caller.hpp"
#include "server/web_server/api_bridge/google_code_assist.hpp"
#include "server/web_server/api_bridge/upstream.hpp"

#include <boost/asio/this_coro.hpp>

#include <set>

namespace server::web_server::api_bridge {

namespace asio = boost::asio;
namespace client = http::client;
using common::Json;

namespace {

constexpr std::size_t kStreamReceiveBuffer = 4096;

bool iless(const std::string& a, const std::string& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) < std::tolower(static_cast<unsigned char>(y));
  });
}

}  // namespace

asio::awaitable<std::variant<PreparedUpstreamRequest, http::Response>> build_upstream_request(
    const AppState& state, const UpstreamEndpoint& endpoint, const ResolvedUpstreamRoute& route,
    const http::Fields& inbound_headers, UpstreamRequestInputs inputs) {
  const auto* record = inputs.record ? &*inputs.record : nullptr;
  std::map<std::string, std::string> bridge_headers;
  bool carries_auth = false;
  if (inputs.preference) {
    bridge_headers = render_bridge_headers(inputs.preference->headers, endpoint.profile);
    carries_auth = has_auth_header(bridge_headers);
  }
  const bool skip = endpoint.skip_authentication || carries_auth;
  common::profiles::headers::HeaderMap custom;
  try {
    custom = common::profiles::headers::merged_upstream_headers(endpoint.headers, &bridge_headers);
  } catch (const common::Error& e) {
    co_return record_json_error(record, http::Status::bad_request, e.message());
  }
  auto executor = co_await asio::this_coro::executor;
  const auto settings = common::config::ensure_loaded();
  auto chosen = upstream_http_client(state, endpoint.profile, *settings, executor);
  if (!chosen) co_return record_json_error(record, chosen.error());
  auto http_client = std::move(*chosen);
  if (!http_client)
    co_return record_json_error(record, http::Status::bad_request, "upstream HTTP client is not available");

  Json body = std::move(inputs.body);
  std::optional<std::string> token;
  if (endpoint.code_assist) {
    auto got = co_await google_code_assist::bearer_token(inputs.oauth);
    if (!got) co_return json_error(got.error());
    token = std::move(*got);
    auto project = co_await google_code_assist::resolve_project_id(http_client, endpoint, *token);
    if (!project) co_return json_error(project.error());
    if (!route.model)
      co_return record_json_error(record, http::Status::unprocessable_entity,
                                  "Gemini Code Assist upstream request is missing model metadata");
    auto wrapped = google_code_assist::wrap_generate_content_request(std::move(body), *route.model, *project);
    if (!wrapped) co_return record_json_error(record, wrapped.error());
    body = std::move(*wrapped);
  }
  if (record) record->bridge_request(inputs.metadata, body);

  client::Request request;
  request.url = route.url;
  // An open stream holds libcurl's receive buffer for as long as it lasts,
  // minutes for an agent's turn, and its events are small: one page, as a
  // reverse proxy's buffer is, in place of libcurl's 16 KiB.
  if (route.stream) request.receive_buffer = kStreamReceiveBuffer;
  try {
    // A Code Assist body is the client's inside an envelope.
    if (inputs.text && !endpoint.code_assist) request.body = std::move(*inputs.text);
    else request.body = common::json::compact(body);
  } catch (const std::exception& e) {
    co_return record_json_error(record, http::Status::internal_server_error,
                                std::string("failed to serialize bridge request: ") + e.what());
  }
  request.add_header("content-type", "application/json");
  std::set<std::string, decltype(&iless)> placed(&iless);
  for (const auto& [name, value] : custom.entries()) {
    if (placed.insert(name).second) request.set_header(name, value);
    else request.add_header(name, value);
  }
  if (endpoint.code_assist) {
    request.add_header("authorization", "Bearer " + *token);
  } else {
    const bool forwardable = !inputs.key_override.has_value();
    std::vector<const common::auth::token::AuthToken*> withheld;
    if (state.service_token) withheld.push_back(state.service_token.get());
    if (state.bridge_token) withheld.push_back(state.bridge_token.get());
    for (const auto& token : inputs.withheld) withheld.push_back(&token);
    apply_upstream_auth(request, endpoint.api_kind, endpoint.auth_header, skip, inbound_headers, inputs.key_override,
                        forwardable, withheld);
  }
  if (inputs.passthrough) append_anthropic_beta(request, endpoint.api_kind, inbound_headers);
  co_return PreparedUpstreamRequest{std::move(http_client), std::move(request)};
}

asio::awaitable<UpstreamOutcome> forward_upstream(std::shared_ptr<const AppState> state, UpstreamCall call) {
  auto resolved = upstream_endpoint(call.profile_id, call.target_api_type);
  const auto client_protocol = parse_protocol(call.target_api_type).value_or(BridgeProtocol::OpenAiResponses);
  std::optional<ActiveBridgeRecord> record;
  if (state->bridge_recorder) {
    record = state->bridge_recorder->begin(
        call.request_id,
        bridge_record_metadata(call.profile_id, call.route_scope, call.manual_scope, call.target_api_type,
                               client_protocol, std::nullopt, nullptr, false),
        bridge_recording::RecordedPayload::from_json(call.body));
  }
  const auto* rec = record ? &*record : nullptr;
  if (!resolved) co_return record_json_error(rec, resolved.error());
  const auto& endpoint = *resolved;
  auto routed = resolve_upstream_route(endpoint, call.body);
  if (!routed) co_return record_json_error(rec, routed.error());
  const auto& route = *routed;
  // The route metadata rides in a Gemini body only until the URL is built.
  if (endpoint.api_kind == ApiKind::Gemini && !endpoint.code_assist && call.body.is_object()) {
    common::json::swap_remove(call.body, "__hm_model");
    common::json::swap_remove(call.body, "__hm_stream");
  }
  auto summary = route.summary();
  UpstreamRequestInputs inputs;
  inputs.metadata = bridge_record_metadata(call.profile_id, call.route_scope, call.manual_scope, call.target_api_type,
                                           client_protocol, endpoint.api_kind, &summary, false);
  inputs.body = std::move(call.body);
  inputs.preference = call.preference;
  inputs.record = record;
  inputs.oauth = call.oauth;
  inputs.passthrough = true;
  if (call.manual_scope) {
    auto key = endpoint.profile.credentials.find("api_key");
    inputs.key_override = key != endpoint.profile.credentials.end() ? key->second : std::string();
  }
  auto built = co_await build_upstream_request(*state, endpoint, route, call.headers, std::move(inputs));
  if (auto* answer = std::get_if<http::Response>(&built)) co_return std::move(*answer);
  auto prepared = std::get<PreparedUpstreamRequest>(std::move(built));
  auto context =
      retry_context(call.request_id, call.profile_id, call.route_scope, call.target_api_type, client_protocol, route);
  std::optional<client::Response> upstream;
  std::optional<std::string> transport_error;
  try {
    auto sent =
        co_await send_upstream_request_with_rate_limit_retry(prepared.client, std::move(prepared.request), context);
    upstream.emplace(std::move(sent));
  } catch (const client::TransportError& e) {
    transport_error = e.what();
  }
  if (transport_error) {
    if (record) record->error("failed to reach upstream bridge endpoint: " + *transport_error);
    co_return record_json_error(rec, http::Status::bad_gateway,
                                "failed to reach upstream bridge endpoint: " + *transport_error);
  }
  if (auto refused = refuse_redirect(*upstream, rec)) co_return std::move(*refused);
  if (upstream->status() < 200 || upstream->status() > 299) {
    auto answer = co_await upstream_error_response_with_hint(std::move(*upstream), record, std::nullopt);
    co_return answer;
  }
  co_return std::move(*upstream);
}

}  // namespace server::web_server::api_bridge
