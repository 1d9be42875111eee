/*
 * Replaces the images of one bridged request with text before it goes upstream, then serves the
 * inspection tool's rounds. resolve_request_images builds a resolver from the settings' profile,
 * registers it in a fresh registry and lets that registry rewrite the request in place. The
 * registry lives on in the returned ImageToolRuntime, whose inject_tool offers the tool and whose
 * append_tool_results answers its calls. The runtime has to be built before inject_tool runs,
 * because it keeps the client's stream flag, which inject_tool clears.
 */
#include "server/web_server/api_bridge/images/request_images.hpp"

#include "common/config.hpp"
#include "common/config/store.hpp"
#include "common/profiles/headers.hpp"
#include "common/unicode.hpp"
#include "server/web_server/api_bridge/images/resolver.hpp"
#include "server/web_server/api_bridge/protocol.hpp"
#include "server/web_server/api_bridge/upstream.hpp"

#include <boost/asio/this_coro.hpp>

namespace server::web_server::api_bridge::images {

namespace asio = boost::asio;
namespace model = hm_ai_api_bridge::universal::model;
using common::Json;
using service_side::ServiceSideInputKind;

bool ImageToolRuntime::inject_tool(model::UniversalRequest& request) const {
  if (registry_->inject_tools(request) == 0) return false;
  // append_tool_results needs a complete answer to find tool calls in, so the upstream must not
  // stream. When no tool was added, the client's flag stays as it was.
  request.stream = false;
  return true;
}

asio::awaitable<common::Result<bool>> ImageToolRuntime::append_tool_results(model::UniversalRequest& request,
                                                                            model::UniversalResponse answer) const {
  auto calls = service_side::collect_tool_calls(answer);
  std::optional<service_side::ServiceSideToolExecution> execution;
  try {
    execution = co_await registry_->execute_tool_calls(std::move(calls));
  } catch (const service_side::ServiceSideError& e) {
    co_return http::refuse(http::Status::bad_gateway, e.message(), std::current_exception());
  }
  // This test comes before the one for client calls, so an answer without results returns false
  // even when it holds client calls. The refusal below is for results and client calls together.
  if (execution->result_items.empty()) co_return false;
  if (!execution->client_calls.empty())
    co_return http::refuse(http::Status::bad_gateway,
                           "attachment inspection cannot be mixed with client tool calls in the same model turn");
  // The model's own items go in ahead of the results, so that each result follows the call it
  // answers. Up to here the request is untouched, and the refusals above leave it as it was.
  for (auto& item : answer.items) request.items.push_back(std::move(item));
  std::move(*execution).append_results_to(request);
  // A tool choice that forced a call would force another one in the next round; Auto lets the
  // model finish with text.
  request.tool_choice = model::tool_choice::Auto{};
  co_return true;
}

bool is_enabled(const AppState& state) { return state.service_side.image_input.is_configured(); }

bool request_needs_resolution(const AppState& state, const model::UniversalRequest& request) {
  return is_enabled(state) && service_side::request_contains_service_side_input(request, ServiceSideInputKind::Image);
}

bool body_needs_resolution(const AppState& state, BridgeProtocol protocol, const Json& body) {
  if (!is_enabled(state)) return false;
  try {
    return request_needs_resolution(state, decode_agent_request(protocol, body));
  } catch (const std::exception&) {
    return false;
  }
}

// The request is not changed before resolve_inputs runs, so a refusal from the profile, key,
// client, header or URL steps leaves it as it came in.
asio::awaitable<ResolveOutcome> resolve_request_images(const AppState& state, model::UniversalRequest& request,
                                                       std::optional<ActiveBridgeRecord> record) {
  auto config = resolver_config_from(state.service_side.image_input);
  if (!config) co_return std::optional<ImageToolRuntime>();
  if (!service_side::request_contains_service_side_input(request, ServiceSideInputKind::Image))
    co_return std::optional<ImageToolRuntime>();
  auto resolved = upstream_endpoint(config->profile_id, config->api_type);
  if (!resolved) co_return http::refusal_of(resolved);
  auto endpoint = std::move(*resolved);
  config->provider = endpoint.profile.provider;
  const auto key = endpoint.profile.credentials.find("api_key");
  // A missing key and one of nothing but white space both become the empty string, so the single
  // test below refuses them alike.
  const std::string api_key =
      key != endpoint.profile.credentials.end() ? std::string(common::unicode::trim(key->second)) : std::string();
  if (api_key.empty())
    co_return http::refuse(http::Status::bad_request,
                           "image resolver profile '" + config->profile_id + "' has no API key");
  auto executor = co_await asio::this_coro::executor;
  const auto settings = common::config::ensure_loaded();
  auto chosen = upstream_http_client(state, endpoint.profile, *settings, executor);
  if (!chosen) co_return http::refuse(http::Status::bad_request, chosen.error().message(), chosen.error_ptr());
  auto http_client = std::move(*chosen);
  if (!http_client) co_return http::refuse(http::Status::bad_request, "upstream HTTP client is not available");
  std::vector<std::pair<std::string, std::string>> headers;
  try {
    headers = common::profiles::headers::merged_upstream_headers(endpoint.headers).entries();
  } catch (const common::Error& e) {
    co_return http::refuse(http::Status::bad_request, e.message());
  }
  Json url_body = Json::object();
  url_body["model"] = config->model;
  url_body["__hm_model"] = config->model;
  auto url = endpoint.request_url(url_body);
  if (!url)
    co_return http::refuse(http::Status::bad_request, "invalid image resolver endpoint: " + url.error().message(),
                           url.error_ptr());

  const auto root = common::config::data_dir() / "cache" / "multimodal";
  auto resolver = std::make_shared<ProfileImageResolver>();
  resolver->upstream_headers = std::move(headers);
  // The config is moved away here, so its uses in the URL body and the error texts have to stay
  // above.
  resolver->config = std::move(*config);
  resolver->request_url = std::move(*url);
  resolver->api_key = api_key;
  resolver->analysis_dir = root / "image-analysis";
  resolver->attachment_dir_root = root / "attachments";
  resolver->record = std::move(record);
  resolver->http_client = std::move(http_client);
  resolver->auth_header = endpoint.auth_header;
  resolver->skip_auth = endpoint.skip_authentication;
  resolver->api_kind = endpoint.api_kind;

  auto registry = std::make_shared<service_side::ServiceSideCapabilityRegistry>();
  try {
    // The input resolver is a copy and the tool is the original. Both share the HTTP client and
    // the images_seen counter through shared pointers, but plain fields are separate, so the
    // fields must be filled in before this line.
    registry->register_input_resolver(std::make_shared<ProfileImageResolver>(*resolver));
    registry->register_tool(resolver);
  } catch (const service_side::ServiceSideError& e) {
    co_return common::failure(service_side_http_error(e));
  }
  try {
    co_await registry->resolve_inputs(request);
  } catch (const service_side::ServiceSideError& e) {
    co_return common::failure(service_side_http_error(e));
  }
  // An image left over would reach the upstream model unreplaced, so the request is looked through
  // once more before success is reported.
  if (service_side::request_contains_service_side_input(request, ServiceSideInputKind::Image))
    co_return http::refuse(http::Status::unprocessable_entity,
                           "image resolver could not remove every image from the request");
  co_return std::optional<ImageToolRuntime>(ImageToolRuntime(std::move(registry), request.stream));
}

}  // namespace server::web_server::api_bridge::images
