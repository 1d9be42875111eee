#pragma once

// Who a preview page answers: the owner (a paired browser holding the service
// token in its owner cookie, or the local dashboard on this machine), or a
// holder of one share's grant. The answers every preview route shares: the
// way to pairing for strangers, the clearing of stale cookies on the owner's
// own machine, no-store, the not-found page, and the share cookie with its
// access-code gate.

#include "common/previews/types.hpp"
#include "server/http/request.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace server::preview::access {

using common::previews::types::PreviewEntry;

inline constexpr std::string_view kNotFoundText = "Preview not found or expired.";

// The first pair of that exact name in the Cookie headers, trimmed; a header
// with a byte outside tab and 0x20..0x7E is skipped whole.
std::optional<std::string> extract_cookie(const http::Request& request, std::string_view name);

// The owner cookie matching the service token (constant time), or the
// service token as a bearer token or the "token" query parameter. Where the
// request comes from does not count: every account of this machine reaches
// the loopback listener.
bool owner_access_allowed(const http::Request& request);
// The service token when it came in the query alone (the address the window
// and the tray hand to the browser), to be traded for the owner cookie.
std::optional<std::string> owner_token_in_query(const http::Request& request);
// `path` and its query without any "token" parameter.
std::string without_token_parameter(std::string_view path, const std::optional<std::string>& query);

// 302 to "/hm/?next=" and the asked address (the request's own path and
// query; `fallback`, without "/hm", only when it has none).
http::Response owner_pairing_redirect(const http::Request& request, std::string_view fallback);
// `next` with its "/hm" prefix.
http::Response owner_pairing_redirect_to(std::string_view next);

// Appends the removals of the preview cookies a tunnel's browser holds.
void clear_local_preview_cookies(http::Response& response);
http::Response no_store(http::Response response);
http::Response preview_not_found();

std::string share_cookie_name(std::string_view share_id);
// Scoped to the share's own address; lives until the share expires.
std::string share_grant_cookie(std::string_view share_id, std::string_view grant, const PreviewEntry& entry);
std::string clear_share_cookie(std::string_view share_id);

struct NoGateError {};
struct IncorrectCode {};
struct TooManyAttempts {
  std::uint64_t retry_after_secs = 1;
};
using GateError = std::variant<NoGateError, IncorrectCode, TooManyAttempts>;

// The access-code page: 200, 401 or 429 by the error, with its own nonce.
http::Response render_access_gate(const PreviewEntry& entry, const GateError& error);
http::Response with_retry_after(http::Response response, std::uint64_t seconds);

// Whole seconds until the share's expiry, at least 1 (also without one).
std::uint64_t share_max_age(const PreviewEntry& entry);

}  // namespace server::preview::access
