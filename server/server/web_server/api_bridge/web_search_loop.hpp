#pragma once

// The conversation that the host web-search tool carries on for a client:
// each upstream answer decoded, the searches it asks for run and their
// results sent back upstream, until the model answers without searching;
// that answer alone reaches the client, in its own format and streamed or
// not as it asked. At most four upstream answers per client request.

#include "common/json.hpp"
#include "common/search/runtime.hpp"
#include "hm_ai_api_bridge/providers.hpp"
#include "server/http/client.hpp"
#include "server/http/request.hpp"
#include "server/web_server/api_bridge/endpoint.hpp"
#include "server/web_server/api_bridge/errors.hpp"
#include "server/web_server/api_bridge/handler.hpp"
#include "server/web_server/api_bridge/web_search.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace server::web_server::api_bridge::server_tools {

// Upstream answers handled per client request; the last may not search.
inline constexpr std::uint64_t kFallbackRounds = 4;
inline constexpr const char* kTooManyRounds = "web search fallback exceeded the maximum internal tool-call rounds";
inline constexpr const char* kFallbackHint =
    "Web search fallback failed after sending search results to the upstream model";

// How the call sends a follow-up body: built, logged and sent with the
// rate-limit retry as its first request was; the provider's answer whatever
// its status, or the client's error answer (already recorded).
class UpstreamSender {
 public:
  virtual ~UpstreamSender() = default;
  virtual boost::asio::awaitable<std::variant<http::client::Response, http::Response>> resend(
      PreparedUpstreamBody prepared) = 0;
};

struct WebSearchConversation {
  UniversalRequest request;  // prepared: the host tool offered, not streamed
  WebSearchFallback fallback;
  std::shared_ptr<common::search::SearchToolRuntime> runtime;  // may be none
  const UpstreamEndpoint* endpoint = nullptr;
  std::string request_id;
  std::string profile_id;
  std::string target_api_type;
  BridgeProtocol client_protocol = BridgeProtocol::OpenAiResponses;
  const common::Json* client_body = nullptr;
  hm_ai_api_bridge::providers::ProviderBridgeAdapter* adapter = nullptr;
  std::optional<std::string> agent_model;
  std::optional<ActiveBridgeRecord> record;
};

// `first` is the provider's 2xx answer to the prepared request.
boost::asio::awaitable<http::Reply> translated_web_search_fallback_response(WebSearchConversation conversation,
                                                                            http::client::Response first,
                                                                            UpstreamSender& sender);

}  // namespace server::web_server::api_bridge::server_tools
