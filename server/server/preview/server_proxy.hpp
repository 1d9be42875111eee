#pragma once

// The cookie "hm_preview_server", which tells the development-server proxy
// which server preview a browser is viewing and in which role: the owner's
// form (slug, ".", a signature over the slug keyed by the service token) or a
// share holder's ("share:", share id, ":", grant). Also the answers that set
// and clear it, and the loopback host name a browser on this machine used.

#include "common/crypto.hpp"
#include "common/previews/types.hpp"
#include "server/http/request.hpp"
#include "server/web_server/auth.hpp"

#include <optional>
#include <string>
#include <string_view>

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

}  // namespace server::preview::server_proxy
