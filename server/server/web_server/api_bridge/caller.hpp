#pragma once

// What a bridge caller presents and may ask for: its model-API key checked
// against the service's tokens, the scope label of a "/hm/local-api/" route,
// and whether configured headers already carry a credential.

#include "common/auth/token.hpp"
#include "server/http/request.hpp"
#include "server/web_server/api_bridge/endpoint.hpp"
#include "server/web_server/app_state.hpp"
#include "server/web_server/auth.hpp"

#include <map>
#include <optional>
#include <string>
#include "common/ascii.hpp"

#include <string_view>

namespace server::web_server::api_bridge {

// Header names compared as HTTP does (ASCII letters without case).
using common::ascii::iequals;

// Every byte a tab or 0x20 to 0x7E (an empty text counts).
bool is_visible_text(std::string_view value);

// The first value of a header (names without regard to case).
std::optional<std::string_view> first_value(const http::Fields& headers, std::string_view name);

// The first value of each header a caller's key may come in: the guard's one
// pass over the head (auth::head_fields) finds them.
using CallerCredentials = auth::HeadFields;

// "x-api-key", else (only when there is none) "x-goog-api-key", as sent when
// visible and not blank; else the trimmed rest of "Bearer " or "bearer " in
// the Authorization header. The second form is a view of the headers.
std::optional<std::string> inbound_api_key(const http::Fields& headers);
std::optional<std::string_view> inbound_api_key(const CallerCredentials& found);

// None when the key is the bridge token; the 401 answer otherwise ("missing
// ..." without a key, "invalid ..." for any other key, the service token
// too).
std::optional<http::Response> validate_local_bridge_client(const AppState& state, const http::Fields& headers);

// The local agent model API's check: its own token or the service token.
std::optional<http::Response> validate_local_agent_client_token(const SharedAuthToken& local_agent_token,
                                                                const AuthToken& service_token,
                                                                const http::Fields& headers);

// 1 to 128 ASCII letters, digits, ".", "_" or "-"; the 400 otherwise.
common::Result<void> validate_manual_scope(std::string_view scope);

// The clients a route scope names, longest first where one begins another.
inline constexpr std::string_view kScopeClients[] = {"claude-desktop", "codex-desktop", "claude", "codex",
                                                     "gemini",         "opencode",      "pi"};

// The text after the first client name and "-" that the scope begins with.
std::optional<std::string> client_api_type_from_scope(std::string_view scope);

// Whether a name is "x-api-key", "x-goog-api-key" or "authorization" (trimmed,
// any case).
bool has_auth_header(const std::map<std::string, std::string>& headers);

}  // namespace server::web_server::api_bridge
