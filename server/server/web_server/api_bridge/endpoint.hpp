#pragma once

// Where and how a bridged call reaches its provider: a profile's endpoint
// for one API kind, the URL of one encoded request, and the credential and
// version headers of the outgoing request.

#include "common/auth/token.hpp"
#include "common/json.hpp"
#include "common/profiles/google_oauth.hpp"
#include "common/profiles/schema.hpp"
#include "common/result.hpp"
#include "server/http/client.hpp"
#include "server/http/refusal.hpp"
#include "server/http/request.hpp"
#include "server/web_server/api_bridge/errors.hpp"

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// The calls below that fail do so with an http::Refusal, which the bridge
// answers as its error body (json_error).

namespace server::web_server::api_bridge {

using ApiKind = BridgeProtocol;

struct UpstreamEndpoint {
  explicit UpstreamEndpoint(std::shared_ptr<const common::profiles::schema::ProfileDef> read)
      : shared_profile(std::move(read)), profile(*shared_profile) {}

  // The profile as read, kept by the profiles' cache too: a call copies
  // none of it. `profile` is this one, in every copy of the endpoint.
  std::shared_ptr<const common::profiles::schema::ProfileDef> shared_profile;
  const common::profiles::schema::ProfileDef& profile;
  std::string base_url;                        // without trailing "/", never empty
  std::map<std::string, std::string> headers;  // the catalog endpoint's
  bool auth_header = false;                    // the key as "Bearer" whatever the kind
  bool skip_authentication = false;
  bool code_assist = false;  // Google's Code Assist service behind a Google sign-in
  bool append_v1_path = false;
  ApiKind api_kind = ApiKind::OpenAiResponses;

  // The URL of one encoded request, or (422) the message why there is none.
  common::Result<std::string> request_url(const common::Json& body) const;
};

// Google's own OAuth endpoints, checked once: every bridged call carries a
// client for a Code Assist sign-in, and most never use it.
const common::profiles::google_oauth::HttpClient& default_google_oauth_client();

common::Result<UpstreamEndpoint> upstream_endpoint(std::string_view profile_id, std::string_view target_api_type);

struct ResolvedUpstreamRoute {
  std::string url;
  std::optional<std::string> model;  // Gemini only
  bool stream = false;

  RouteSummary summary() const { return RouteSummary{url, model, stream}; }
};

common::Result<ResolvedUpstreamRoute> resolve_upstream_route(const UpstreamEndpoint& endpoint,
                                                             const common::Json& body);

// "__hm_model", else "model": a string, trimmed, one "models/" taken off, with
// no "/", "?", "#" or ":" left.
std::optional<std::string> gemini_model_from_request(const common::Json& body);

// The tokens of the service itself, which no caller credential may carry
// upstream.
using WithheldTokens = std::span<const common::auth::token::AuthToken* const>;

void apply_upstream_auth(http::client::Request& request, ApiKind kind, bool auth_header, bool skip,
                         const http::Fields& caller_headers, const std::optional<std::string>& profile_key,
                         bool forwardable, WithheldTokens withheld = {});
void append_anthropic_version(http::client::Request& request, ApiKind kind, const http::Fields& caller_headers);

// A caller's beta features ride with the body members that use them, so the
// header goes upstream only with the caller's own body (a passed-through
// call), as it came when it is visible text of at most this many bytes.
inline constexpr std::size_t kMaxAnthropicBeta = 4096;
void append_anthropic_beta(http::client::Request& request, ApiKind kind, const http::Fields& caller_headers);

// Every "$apiKey" replaced by the profile's "api_key" credential (by nothing
// without one); names kept, in name order.
std::map<std::string, std::string> render_bridge_headers(const std::map<std::string, std::string>& headers,
                                                         const common::profiles::schema::ProfileDef& profile);
std::string render_profile_secret_placeholders(std::string_view value,
                                               const common::profiles::schema::ProfileDef& profile);

}  // namespace server::web_server::api_bridge
