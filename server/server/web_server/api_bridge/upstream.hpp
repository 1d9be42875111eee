#pragma once

// Between a prepared upstream request and the bridge's answer: the client a
// call uses (the shared one, or one through the settings proxy), the 429
// retry, and the client's answer to a provider's error.

#include "common/config/view.hpp"
#include "common/json.hpp"
#include "common/profiles/schema.hpp"
#include "server/http/client.hpp"
#include "server/http/request.hpp"
#include "server/web_server/api_bridge/endpoint.hpp"
#include "server/web_server/api_bridge/errors.hpp"
#include "server/web_server/app_state.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace server::web_server::api_bridge {

// Upstream error bodies are read up to the bridge's own request limit.
inline constexpr std::size_t kUpstreamErrorBodyLimit = 64 * 1024 * 1024;

inline constexpr std::string_view kAttachmentInspectionHint =
    "Attachment inspection failed after sending the tool result to the upstream model";
inline constexpr std::string_view kWebSearchFallbackHint =
    "Web search fallback failed after sending search results to the upstream model";

// The shared client, or, for a profile that asks for the settings proxy while
// the settings enable one, a new client through it. The message (answered
// with 400) otherwise.
common::Result<std::shared_ptr<http::client::Client>> upstream_http_client(
    const AppState& state, const common::profiles::schema::ProfileDef& profile, const common::config::Config& settings,
    boost::asio::any_io_executor executor);

// The first "Retry-After" as whole seconds ("+" allowed, no upper bound),
// else `delay_seconds`.
std::chrono::seconds rate_limit_retry_delay(const http::client::HeaderList& headers, std::uint64_t delay_seconds);

struct RateLimitRetryContext {
  std::string request_id;
  std::string profile_id;
  std::string target_api_type;
  std::string upstream_url;  // as sent: redacted when a retry is logged
  std::optional<std::string> route_scope;
  std::optional<std::string> model;
  bool stream = false;
  BridgeProtocol client_protocol = BridgeProtocol::OpenAiResponses;
};

RateLimitRetryContext retry_context(std::string request_id, std::string profile_id,
                                    std::optional<std::string> route_scope, std::string target_api_type,
                                    BridgeProtocol client_protocol, const ResolvedUpstreamRoute& route);

// The DeepSeek content-risk refusal made readable, on a step with a hint.
std::optional<common::Json> enriched_content_risk_body(std::string_view body, const std::optional<std::string>& hint);

// A provider that took the request and had not begun its answer when the
// limit passed; its transfer is ended.
class UpstreamSilent : public http::client::TransportError {
 public:
  explicit UpstreamSilent(std::chrono::seconds limit);
  std::chrono::seconds limit() const { return limit_; }

 private:
  std::chrono::seconds limit_;
};

// Sends, and while the answer is 429 and the settings (read now) allow,
// waits and sends a copy again. With `answer_limit`, each send's answer must
// begin within it. Throws http::client::TransportError (UpstreamSilent past
// the limit).
boost::asio::awaitable<http::client::Response> send_upstream_request_with_rate_limit_retry(
    std::shared_ptr<http::client::Client> client, http::client::Request request,
    std::optional<RateLimitRetryContext> context, std::optional<std::chrono::seconds> answer_limit = std::nullopt);

// A provider's redirect is the bridge's 502, never passed on: a client SDK
// would post the whole prompt, and its key, to wherever it points.
std::optional<http::Response> refuse_redirect(const http::client::Response& upstream, const ActiveBridgeRecord* record);

// The provider's status and body as the bridge client gets them, recorded.
boost::asio::awaitable<http::Response> upstream_error_response_with_hint(http::client::Response upstream,
                                                                         std::optional<ActiveBridgeRecord> record,
                                                                         std::optional<std::string> hint);

}  // namespace server::web_server::api_bridge
