/*
 * Issues, checks and clears the cookie that ties a browser to one server preview. Opening a
 * preview answers with a cookie, in the owner form signed with the service token or in the share
 * form carrying a grant. Later the cookie's value comes back to verified_server_entry, which
 * recomputes the signature or has the grant authorized, and yields the preview entry with its
 * role. Nothing is stored here between the two steps, so the format written and the format parsed
 * have to change together.
 */
#include "server/preview/server_proxy.hpp"

#include "common/html.hpp"
#include "common/previews.hpp"
#include "server/preview/access.hpp"
#include "server/preview/toolbar.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace server::preview::server_proxy {

namespace {

using common::previews::types::ServerPreview;
using http::Field;

// Without Max-Age the owner's cookie lasts for the browser session; the share form sets its own
// lifetime.
constexpr std::string_view kAttributes = "; Path=/; Secure; HttpOnly; SameSite=Lax";

bool hex_digits(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); });
}

// Every byte is looked at, wherever the first difference lies.
bool same_bytes(std::string_view a, const common::crypto::Sha256& b) {
  // The loop below indexes both by b's size, so unequal lengths must end here.
  if (a.size() != b.size()) return false;
  unsigned char difference = 0;
  // A differing byte leaves a bit set that later bytes cannot clear: 0x41 against 0x43 gives 0x02,
  // and the result stays nonzero.
  for (std::size_t i = 0; i < b.size(); ++i) difference |= static_cast<unsigned char>(a[i]) ^ b[i];
  return difference == 0;
}

// Both cookie forms pass this check before a VerifiedServerRoute is built, which keeps its entry a
// server preview.
bool is_server(const PreviewEntry& entry) { return std::holds_alternative<ServerPreview>(entry.kind); }

}  // namespace

common::crypto::Sha256 routing_signature(std::string_view slug, std::string_view service_token) {
  std::string input;
  input.reserve(service_token.size() * 2 + slug.size() + 2);
  input += service_token;
  input.push_back('\0');
  input += slug;
  input.push_back('\0');
  input += service_token;
  return common::crypto::sha256(input);
}

http::Response owner_server_content_response(std::string_view slug, const http::Request& request) {
  const auto* auth = request.extension<web_server::auth::AuthState>();
  // An AuthState that holds no token is refused too, since there would be nothing to sign with.
  if (!auth || !auth->token) return http::empty(http::Status::unauthorized);
  const auto signature = routing_signature(slug, auth->token->value());
  http::Response response = http::empty(http::Status::found);
  response.set(Field::location, "/");
  response.set(Field::set_cookie,
               fmt::format("{}={}.{}{}", kServerCookie, slug, common::crypto::hex_encode(signature), kAttributes));
  return response;
}

http::Response share_server_content_response(std::string_view share_id, std::string_view grant,
                                             const PreviewEntry& entry) {
  if (!is_server(entry)) return http::empty(http::Status::bad_request);
  const std::string title = "Preview \u2014 " + common::escape_html(entry.title);
  const std::string iframe_title = common::escape_html(entry.title);
  http::Response response(http::Status::ok, 11);
  response.set(Field::content_type, "text/html; charset=utf-8");
  // The policy allows just what the page uses: its inline style and a frame from its own origin.
  // Scripts stay blocked by default-src.
  response.set("Content-Security-Policy",
               "default-src 'none'; style-src 'unsafe-inline'; frame-src 'self'; base-uri 'none'; form-action "
               "'none'; frame-ancestors 'none'");
  response.set("Referrer-Policy", "no-referrer");
  response.set("X-Content-Type-Options", "nosniff");
  // The cookie travels with the page, so the browser already holds it when the iframe asks for
  // "/".
  response.set(Field::set_cookie, fmt::format("{}=share:{}:{}; Path=/; Max-Age={}; Secure; HttpOnly; SameSite=Lax",
                                              kServerCookie, share_id, grant, access::share_max_age(entry)));
  response.body() = fmt::format(
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n"
      "  <meta charset=\"utf-8\">\n"
      "  <meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "  <title>{}</title>\n"
      "  <style>html, body, iframe {{ width: 100%; height: 100%; margin: 0; border: 0; }} body {{ overflow: hidden; "
      "background: #fff; }}</style>\n"
      "</head>\n<body><iframe src=\"/\" title=\"{}\"></iframe></body>\n</html>\n",
      title, iframe_title);
  return response;
}

std::optional<VerifiedServerRoute> verified_server_entry(std::string_view value,
                                                         const web_server::auth::AuthState& auth) {
  // The prefix decides the form before any signature is looked at, so an owner slug starting with
  // "share:" would never verify.
  if (value.size() >= 6 && value.substr(0, 6) == "share:") {
    const std::string_view rest = value.substr(6);
    // The split is at the first colon: "share:ab:c:d" gives the id "ab" and the grant "c:d".
    const auto colon = rest.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto entry = common::previews::authorize_share_grant(rest.substr(0, colon), rest.substr(colon + 1));
    if (!entry || !is_server(*entry)) return std::nullopt;
    return VerifiedServerRoute{std::move(*entry), true};
  }
  // Hex digits contain no dot, so the last one ends the slug even if the slug has dots itself:
  // "a.b.<hex>" gives "a.b".
  const auto dot = value.rfind('.');
  if (dot == std::string_view::npos || !auth.token) return std::nullopt;
  const std::string_view slug = value.substr(0, dot);
  const std::string_view signature = value.substr(dot + 1);
  // A SHA-256 is 32 bytes, hence 64 digits. The length test also stops an empty signature, which
  // hex_digits alone would accept.
  if (signature.size() != 64 || !hex_digits(signature)) return std::nullopt;
  const auto decoded = common::crypto::hex_decode(signature);
  if (!decoded || !same_bytes(*decoded, routing_signature(slug, auth.token->value()))) return std::nullopt;
  // The lookup comes after the signature matched, so a forged value learns nothing about which
  // slugs exist.
  auto entry = common::previews::lookup_owner(slug);
  if (!entry || !is_server(*entry)) return std::nullopt;
  return VerifiedServerRoute{std::move(*entry), false};
}

http::Response invalid_cookie_response() {
  http::Response response = http::empty(http::Status::found);
  response.set(Field::location, "/hm/");
  // Name and path equal those used when setting the cookie; with another path the browser would
  // keep the old one.
  response.set(Field::set_cookie, fmt::format("{}=; Path=/; Max-Age=0; Secure; HttpOnly; SameSite=Lax", kServerCookie));
  return response;
}

std::string preview_server_host(const http::Fields& headers) {
  auto it = headers.find(Field::host);
  if (it == headers.end()) return "127.0.0.1";
  const std::string_view raw(it->value().data(), it->value().size());
  const bool readable = std::all_of(raw.begin(), raw.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c <= 0x7e);
  });
  if (raw.empty() || !readable) return "127.0.0.1";
  std::string host(raw);
  for (char& c : host)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (host == "localhost") return "localhost";
  if (host == "::1") return "[::1]";
  if (host.size() > 9 && host.starts_with("localhost:")) return "localhost";
  if (host.size() >= 5 && host.starts_with("[::1]")) return "[::1]";
  return "127.0.0.1";
}

}  // namespace server::preview::server_proxy
