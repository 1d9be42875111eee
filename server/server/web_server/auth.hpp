#pragma once

// Who may use the local service. It listens on the loopback address but is
// also reached through tunnels, so three groups of routes are told apart:
// the token group needs a token wherever the request comes from; the
// model-API bridge group must come from this machine, and a browser page
// there must be the local dashboard or present the service token; open
// routes pass. The guards keep no state and write no log.

#include "common/auth/token.hpp"
#include "server/http/request.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace server::web_server::auth {

using common::auth::token::AuthToken;

// The tokens the guards check; built once per run of the service.
struct AuthState {
  std::shared_ptr<const AuthToken> token;      // the service token ("token" in auth.json)
  std::shared_ptr<const AuthToken> mcp_token;  // "mcp_token"
  // The keys agents and local model-API clients present to the bridge
  // group ("bridge_token", "agent_token"); the service token opens it too.
  std::shared_ptr<const AuthToken> bridge_token;
  std::optional<common::auth::token::SharedAuthToken> local_agent_token;
};

struct ParsedOrigin {
  std::string scheme;                 // lower case
  std::string host;                   // lower case, without enclosing brackets
  std::optional<std::uint16_t> port;  // explicit, else the scheme's default
  bool operator==(const ParsedOrigin&) const = default;
};

// The desktop window's front end is served under this scheme (host
// "localhost", no port), or, where the shell maps it onto http, from
// "http://hollowmere.localhost".
inline constexpr std::string_view kDesktopScheme = "hollowmere";
inline constexpr std::string_view kOwnerCookie = "hm_owner";
// A local development server of the dashboard.
inline constexpr std::uint16_t kDashboardDevPort = 5181;
inline constexpr int kMcpUnauthorizedCode = -32001;

// The guards: nothing to pass the request on, else the refusal. require_auth
// refuses "/hm/mcp" with a JSON-RPC error (HTTP 401, id null: the body is not
// read yet) and every other path with an empty 401; require_local_bridge
// refuses a request from elsewhere with an empty 403 and a local one without
// a key it knows with an empty 401.
std::optional<http::Response> require_auth(const AuthState& auth, const http::Request& request);
std::optional<http::Response> require_local_bridge(const AuthState& auth, const http::Request& request);
// The model-API routes' first guard: a page of another origin than the
// window's or this service's own reaches them with the service token only (a
// bridge or agent key in a page's hands is no owner's word), and is refused
// with an empty 403 otherwise.
std::optional<http::Response> refuse_foreign_page(const AuthState& auth, const http::Request& request);

// The JSON-RPC refusal of "/hm/mcp" (HTTP 401, code kMcpUnauthorizedCode):
// MCP clients read the envelope, and reject one whose id is null when the
// request had an id.
http::Response mcp_refusal(const std::optional<common::Json>& id);

// The MCP token on "/hm/mcp" and nowhere else; the service token elsewhere.
bool request_is_authorized(const AuthState& auth, const http::Request& request);
// The bearer token when there is one (even an empty one), else the first
// "token=" parameter of the query, decoded.
std::optional<std::string> extract_token(const http::Request& request);
// "Bearer " or "bearer " and the rest, trimmed.
std::optional<std::string> extract_bearer_token(const http::Fields& headers);
// %XX of two hexadecimal digits decoded, "+" kept; the input unchanged when
// the result is not UTF-8.
std::string url_decode(std::string_view text);
// A query value: "+" is a blank, then as url_decode.
std::string form_decode(std::string_view text);

// From a loopback peer, to a loopback Host, with no forwarding header.
bool request_is_loopback(const http::Request& request);
bool is_loopback_host(std::string_view host);
std::optional<ParsedOrigin> parse_origin(std::string_view text);
// http on `port` for the three loopback names, or the desktop window.
bool local_request_origin_allowed(std::string_view origin, std::uint16_t port);
// No Origin, or one of a page the service trusts: local, the dashboard's
// development server, or a running tunnel's public URL.
bool headers_have_allowed_dashboard_origin(const http::Fields& headers, std::uint16_t port,
                                           const std::vector<std::string>& public_urls);
// Loopback, and no browser page or a page of this very service as the
// browser addressed it (or the desktop window). Where the reader is, never
// who: another account on this machine makes such requests too.
bool request_is_local_dashboard(const http::Request& request);
// An Origin other than the window's or this service's own, as the browser
// addressed it; none for a request without an Origin.
bool has_foreign_origin(const http::Request& request);
// Loopback, with the service, bridge or local-agent token as a bearer token,
// the "token" query parameter, "x-api-key" or "x-goog-api-key" (the headers
// the agents' own clients send their key in).
bool local_bridge_access_allowed(const http::Request& request, const AuthState& auth);
// The service token as a bearer token or the "token" query parameter, or the
// owner cookie holding it.
bool request_is_owner(const http::Request& request, const AuthToken& service_token);

// Two "set-cookie" values: the removal of an owner cookie at the root path,
// then the owner cookie at "/hm/" holding the token, or its removal there.
std::array<std::string, 2> owner_cookie_headers(const std::optional<std::string>& token);

// What the loopback check and a caller's key read of a request's head, found
// in one pass over its fields: a look by name searches the field tree with a
// case-blind compare at each step, and a bridged call asked for eight names
// in its guard and again in its handler. Each value is the first field of its
// name, as a look by name finds it.
struct HeadFields {
  std::optional<std::string_view> host;
  std::optional<std::string_view> authorization;
  std::optional<std::string_view> api_key;       // "x-api-key"
  std::optional<std::string_view> goog_api_key;  // "x-goog-api-key"
  bool forwarded = false;                        // any forwarding header
};
HeadFields head_fields(const http::Fields& headers);

}  // namespace server::web_server::auth
