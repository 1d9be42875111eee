#pragma once

// One body in the upstream wire format becomes one prepared HTTP request:
// the provider's URL, the content type, the endpoint's and the connection's
// headers, and the credential (a key, or for Code Assist a Google access
// token, the account check and the envelope). And the road of one such body
// from the profile's endpoint to what the bridge's client gets back.

#include "common/agent_state.hpp"
#include "common/json.hpp"
#include "common/profiles/google_oauth.hpp"
#include "server/http/client.hpp"
#include "server/http/request.hpp"
#include "server/web_server/api_bridge/endpoint.hpp"
#include "server/web_server/api_bridge/errors.hpp"
#include "server/web_server/app_state.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace server::web_server::api_bridge {

struct PreparedUpstreamRequest {
  std::shared_ptr<http::client::Client> client;
  http::client::Request request;
};

struct UpstreamRequestInputs {
  BridgeRecordMetadata metadata;
  common::Json body;
  // `body` as written, when that is known already.
  std::optional<std::string> text;
  std::optional<std::string> key_override;  // the profile's "api_key" on manual-scope calls
  const common::agent_state::ProfileBridgePreference* preference = nullptr;
  std::optional<ActiveBridgeRecord> record;
  // Google's token endpoint, for refreshing a Code Assist sign-in.
  common::profiles::google_oauth::HttpClient oauth = default_google_oauth_client();
  // The service's other tokens (MCP, local agent), kept from the provider
  // with the service and bridge tokens.
  std::vector<common::auth::token::AuthToken> withheld;
  bool passthrough = false;  // the body is the caller's own, in the provider's format
};

// A prepared request, or the error answer (already recorded where the step
// records).
boost::asio::awaitable<std::variant<PreparedUpstreamRequest, http::Response>> build_upstream_request(
    const AppState& state, const UpstreamEndpoint& endpoint, const ResolvedUpstreamRoute& route,
    const http::Fields& inbound_headers, UpstreamRequestInputs inputs);

// One call of a body already in the endpoint's wire format.
struct UpstreamCall {
  std::string request_id;
  std::string profile_id;
  std::string target_api_type;
  // A manual scope: the profile's own key goes upstream, never the caller's.
  std::optional<std::string> manual_scope;
  std::optional<std::string> route_scope;
  http::Fields headers;
  common::Json body;
  const common::agent_state::ProfileBridgePreference* preference = nullptr;
  common::profiles::google_oauth::HttpClient oauth = default_google_oauth_client();
};

// The provider's success answer to stream on, or the answer the client gets
// instead (a bridge error, or the provider's error as it came).
using UpstreamOutcome = std::variant<http::client::Response, http::Response>;
boost::asio::awaitable<UpstreamOutcome> forward_upstream(std::shared_ptr<const AppState> state, UpstreamCall call);

}  // namespace server::web_server::api_bridge
