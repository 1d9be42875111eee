#pragma once

// What a bridge caller presents: its model-API key, and whether configured
// headers already carry a credential.

#include "server/http/request.hpp"

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace server::web_server::api_bridge {

// Header names compared as HTTP does (ASCII letters without case).
bool ascii_iequals(std::string_view a, std::string_view b);

// Every byte a tab or 0x20 to 0x7E (an empty text counts).
bool is_visible_text(std::string_view value);
// The first value of a header (names without regard to case).
std::optional<std::string_view> first_value(const http::Fields& headers, std::string_view name);

// "x-api-key", else (only when there is none) "x-goog-api-key", as sent when
// visible and not blank; else the trimmed rest of "Bearer " or "bearer " in
// the Authorization header.
std::optional<std::string> inbound_api_key(const http::Fields& headers);

// Whether a name is "x-api-key", "x-goog-api-key" or "authorization" (trimmed,
// any case).
bool has_auth_header(const std::map<std::string, std::string>& headers);

}  // namespace server::web_server::api_bridge
