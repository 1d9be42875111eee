#pragma once

// One bridged model call from the parsed client body to the client's
// answer: the profile's endpoint, the client's bridge preference, the model
// mapping, then either the client's body passed through to a provider of the
// same format (its answer handed back unchanged) or the body translated into
// the provider's format.

#include "common/json.hpp"
#include "common/profiles/google_oauth.hpp"
#include "hm_ai_api_bridge/providers.hpp"
#include "server/http/request.hpp"
#include "server/web_server/api_bridge/endpoint.hpp"
#include "server/web_server/api_bridge/errors.hpp"
#include "server/web_server/api_bridge/fallback.hpp"
#include "server/web_server/api_bridge/protocol.hpp"
#include "server/web_server/app_state.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace server::web_server::api_bridge {

struct BridgeCall {
  std::string profile_id;
  std::optional<std::string> route_scope;
  std::optional<std::string> manual_scope;
  // The workspace whose thread's agent made the call, as its route's scope says.
  std::optional<std::string> workspace;
  std::string target_api_type;
  // The request's own headers, which last until it is answered: the call
  // reads them only before its answer is made.
  const http::Fields* headers = nullptr;
  std::string request_id;
  std::optional<ActiveBridgeRecord> record;
  // The body as it came, which the translator reads itself, with a Gemini
  // route's model and action written after the client's members.
  std::string text;
  // The body's document: the route's, or read from `text` when a step first
  // needs one (a body passed through, an adapter that reads the client's
  // own); a translated call whose translator reads the text needs none.
  std::optional<common::Json> parsed;
  // The model of a body the route built no document of, as wire_model reads it.
  std::optional<std::string> checked_model;

  common::Json& document();
  std::optional<std::string> requested_model() const;
  BridgeProtocol client_protocol = BridgeProtocol::OpenAiResponses;
  // Google's token endpoint, for a Code Assist sign-in.
  common::profiles::google_oauth::HttpClient oauth = default_google_oauth_client();
  // Tokens of the service beyond the state's (MCP, local agent) that no
  // caller credential may carry upstream.
  std::vector<common::auth::token::AuthToken> withheld;
  // Set while a fallback chain is walked: what this attempt's provider said.
  std::shared_ptr<AttemptOutcome> attempt;
  // On a fallback's attempt: the profile the client asked for.
  std::optional<std::string> requested_profile;
  // While a later profile of the chain waits: how long the provider may take
  // to begin its answer, and whether a 2xx answer's start is read for an
  // error it carries.
  std::optional<std::chrono::seconds> answer_limit;
  bool later_profile_waits = false;
};

// Always an answer: the provider's, a stream, or a bridge error body.
boost::asio::awaitable<http::Reply> bridge_handler(SharedAppState state, BridgeCall call);

// An upstream body ready to send, with where it goes.
struct PreparedUpstreamBody {
  common::Json body;
  ResolvedUpstreamRoute route;
  // The client's own text, when it is `body` as written: it goes in place of
  // writing the document again.
  std::optional<std::string> text = std::nullopt;
};

// The steps after encoding, in their order: a Gemini route (from the route
// metadata, which normalising then removes), normalising, the adapter's
// fixes, the route of any other kind. Failures answered (and recorded).
std::variant<PreparedUpstreamBody, http::Response> finish_upstream_body(
    const UpstreamEndpoint& endpoint, BridgeProtocol client_protocol, const common::Json& client_body,
    const hm_ai_api_bridge::providers::ProviderBridgeAdapter& adapter, common::Json body,
    const ActiveBridgeRecord* record);

// A grown conversation sent again: encoded for the endpoint's kind (422 on
// failure), then finish_upstream_body.
std::variant<PreparedUpstreamBody, http::Response> encode_fallback_upstream_request(
    const UpstreamEndpoint& endpoint, BridgeProtocol client_protocol, const common::Json& client_body,
    const hm_ai_api_bridge::providers::ProviderBridgeAdapter& adapter, const UniversalRequest& request,
    const ActiveBridgeRecord* record);

}  // namespace server::web_server::api_bridge
