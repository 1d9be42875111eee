#pragma once

// The cookie "hm_preview_server", which tells the development-server proxy
// which server preview a browser is viewing and in which role: the owner's
// form (slug, ".", a signature over the slug keyed by the service token) or a
// share holder's ("share:", share id, ":", grant). Also the answers that set
// and clear it, and the loopback host name a browser on this machine used.

#include "common/crypto.hpp"
#include "common/previews/types.hpp"
#include "common/result.hpp"
#include "server/http/request.hpp"
#include "server/web_server/auth.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace server::preview::server_proxy {

using common::previews::types::PreviewEntry;

inline constexpr std::string_view kServerCookie = "hm_preview_server";

struct VerifiedServerRoute {
  PreviewEntry entry;  // always a server preview
  bool shared = false;
};

// SHA-256 of token, NUL, slug, NUL, token: a new service token voids every
// owner cookie.
common::crypto::Sha256 routing_signature(std::string_view slug, std::string_view service_token);

// 302 to "/" setting the owner form; 401 without the request's AuthState.
http::Response owner_server_content_response(std::string_view slug, const http::Request& request);
// The page that frames "/" and sets the share form; 400 for a file preview.
http::Response share_server_content_response(std::string_view share_id, std::string_view grant,
                                             const PreviewEntry& entry);
// Nothing for every kind of bad value; no reason is told.
std::optional<VerifiedServerRoute> verified_server_entry(std::string_view value,
                                                         const web_server::auth::AuthState& auth);
// 302 to "/hm/" deleting the cookie.
http::Response invalid_cookie_response();
// "localhost", "[::1]" or "127.0.0.1" from the Host header.
std::string preview_server_host(const http::Fields& headers);

// The proxy in front of a server preview's development server: every path
// outside "/hm/", any method. The cookie above says which preview and in
// which role; the owner gets the development server nearly untouched, a
// share holder reads only (GET and HEAD, a few headers each way).
boost::asio::awaitable<http::Reply> server_proxy_fallback(http::Request& request);

// 502 "Server Preview upstream 127.0.0.1:<port> error: <error>".
http::Response upstream_error(std::uint16_t port, std::string_view error);
// Names never forwarded either way (compared in lower case).
bool is_hop_by_hop_header(std::string_view name);
// "Bearer " or "bearer " and the service token: never sent on to a development server.
bool is_daemon_authorization(std::string_view value, std::string_view service_token);
// The browser's cookies without the system's own, or nothing.
std::optional<std::string> application_cookie_header(const http::Fields& headers);
// A Location on a loopback host and the preview's port, made relative for a
// share holder; nothing when it cannot be passed on safely.
std::optional<std::string> rewrite_loopback_location(std::string_view value, std::uint16_t port);

// The development server's WebSocket request built from the browser's: the
// target and the header lines to add to the handshake.
struct UpstreamSocketRequest {
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
};
common::Result<UpstreamSocketRequest> upstream_websocket_request(std::string_view path_and_query,
                                                                 const http::Fields& headers, std::uint16_t port,
                                                                 const web_server::auth::AuthState& auth);

}  // namespace server::preview::server_proxy
