/*
 * Decides whether a request may pass, from its token, its peer address, its Host and Origin
 * headers and its owner cookie. Small parsers at the top turn header text into views or nothing,
 * and the public checks combine them. The guards that yield an optional response return nothing to
 * let a request through and a finished refusal otherwise. No state is kept between calls: the
 * accepted tokens come in with each one. Most header parsers return views into the request, which
 * must outlive them.
 */
#include "server/web_server/auth.hpp"

#include "common/ascii.hpp"
#include "common/ascii_scan.hpp"
#include "common/percent.hpp"
#include "common/unicode.hpp"
#include "server/http/url.hpp"

#include <algorithm>

namespace server::web_server::auth {

namespace {

constexpr std::string_view kMcpPath = "/hm/mcp";
// A proxy on this machine also connects from a loopback address, so the peer alone can't tell its
// traffic from local traffic. One of these headers is enough for a request to stop counting as
// local.
constexpr std::string_view kForwardingHeaders[] = {"tailscale-funnel-request", "x-forwarded-for", "x-forwarded-host",
                                                   "forwarded"};

bool visible_ascii(std::string_view value) { return common::ascii_scan::visible(value); }

// A header's value when present, non-empty and visible ASCII.
std::optional<std::string_view> readable(std::optional<std::string_view> value) {
  if (!value || !visible_ascii(*value)) return std::nullopt;
  return value;
}
std::optional<std::string_view> readable(const http::Fields& headers, http::Field name) {
  auto it = headers.find(name);
  if (it == headers.end()) return std::nullopt;
  return readable(std::string_view(it->value().data(), it->value().size()));
}

std::string_view trim_ascii(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The token of an "Authorization: Bearer" header, as it lies in the header.
std::optional<std::string_view> bearer_of(std::optional<std::string_view> authorization) {
  auto value = readable(authorization);
  if (!value || value->empty()) return std::nullopt;
  // Seven is the length of "Bearer " with its blank. Just two spellings of the scheme are known;
  // with another, such as "BEARER abc", there is no bearer token and extract_token goes on to the
  // query.
  if (value->size() < 7) return std::nullopt;
  const std::string_view scheme = value->substr(0, 7);
  if (scheme != "Bearer " && scheme != "bearer ") return std::nullopt;
  return trim_ascii(value->substr(7));
}
std::optional<std::string_view> bearer_in(const http::Fields& headers) {
  auto it = headers.find(http::Field::authorization);
  if (it == headers.end()) return std::nullopt;
  return bearer_of(std::string_view(it->value().data(), it->value().size()));
}

// Takes 0 to 65535 with an optional leading plus sign. The range is checked after each digit, so
// the value is at most 65535 before it is multiplied and can't overflow: "65536" fails at its last
// digit, when 6553 * 10 + 6 exceeds the limit.
bool valid_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return false;
  }
  return true;
}

bool loopback_peer(const std::optional<boost::asio::ip::tcp::endpoint>& peer) {
  if (!peer) return false;
  const auto address = peer->address();
  if (address.is_v4()) return address.to_v4().is_loopback();
  // Exactly ::1; an IPv4 address mapped into IPv6 does not count.
  return address.to_v6() == boost::asio::ip::address_v6::loopback();
}

}  // namespace

// Collects in one pass what the bridge checks need. The first of repeated headers wins, and the
// views point into the headers, so the result must not outlive the request.
HeadFields head_fields(const http::Fields& headers) {
  HeadFields out;
  const auto keep_first = [](std::optional<std::string_view>& slot, const auto& field) {
    if (!slot) slot = std::string_view(field.value().data(), field.value().size());
  };
  for (const auto& field : headers) {
    switch (field.name()) {
      case http::Field::host:
        keep_first(out.host, field);
        continue;
      case http::Field::authorization:
        keep_first(out.authorization, field);
        continue;
      case http::Field::forwarded:
        out.forwarded = true;
        continue;
      // Names without a value of their own in the enum arrive as unknown; they leave the switch to
      // be compared as text below, while all other fields go straight to the next one.
      case http::Field::unknown:
        break;
      default:
        continue;
    }
    const std::string_view name(field.name_string().data(), field.name_string().size());
    if (common::ascii::iequals(name, "x-api-key")) keep_first(out.api_key, field);
    else if (common::ascii::iequals(name, "x-goog-api-key")) keep_first(out.goog_api_key, field);
    else if (std::any_of(std::begin(kForwardingHeaders), std::end(kForwardingHeaders),
                         [&](std::string_view forwarding) { return common::ascii::iequals(name, forwarding); }))
      out.forwarded = true;
  }
  return out;
}

namespace {

bool loopback_with(const http::Request& request, const HeadFields& fields) {
  if (!loopback_peer(request.peer)) return false;
  auto host = readable(fields.host);
  return host && is_loopback_host(*host) && !fields.forwarded;
}

// A loopback request's key: the bearer token, or the query's when there is
// none, then "x-api-key" and "x-goog-api-key".
bool bridge_key_opens(const http::Request& request, const HeadFields& fields, const AuthState& auth) {
  // Any of the three tokens will do, and one that isn't set is skipped.
  auto opens = [&](std::string_view presented) {
    return (auth.token && auth.token->matches(presented)) ||
           (auth.bridge_token && auth.bridge_token->matches(presented)) ||
           (auth.local_agent_token && auth.local_agent_token->matches(presented));
  };
  // A bearer token that doesn't match rules out the query's token but not the two key headers,
  // which are still tried below.
  if (auto bearer = bearer_of(fields.authorization)) {
    if (opens(*bearer)) return true;
  } else if (auto presented = extract_token(request); presented && opens(*presented)) {
    return true;
  }
  for (const auto& value : {fields.api_key, fields.goog_api_key})
    if (value && visible_ascii(*value) && opens(trim_ascii(*value))) return true;
  return false;
}

}  // namespace

// Builds a JSON-RPC error object, so that an MCP client gets a reply it can parse along with the
// 401. The id is null when the caller doesn't know it.
http::Response mcp_refusal(const std::optional<common::Json>& id) {
  common::Json body = common::Json::object();
  body["jsonrpc"] = "2.0";
  body["id"] = id ? *id : common::Json(nullptr);
  common::Json error = common::Json::object();
  error["code"] = kMcpUnauthorizedCode;
  error["message"] =
      "Unauthorized \u2014 Hollowmere MCP requires a token. Restart your coding agent so it reloads the MCP config "
      "written by the Hollowmere daemon (includes ?token=\u2026 in the URL).";
  body["error"] = std::move(error);
  return http::json(http::Status::unauthorized, body);
}

std::optional<http::Response> require_auth(const AuthState& auth, const http::Request& request) {
  if (request_is_authorized(auth, request)) return std::nullopt;
  // The request's body isn't parsed at this point, so there is no id to repeat.
  if (request.path == kMcpPath) return mcp_refusal(std::nullopt);
  return http::empty(http::Status::unauthorized);
}

// The place is checked before the key: a request that isn't local gets 403 whatever token it
// brings, and a local one without a matching key gets 401.
std::optional<http::Response> require_local_bridge(const AuthState& auth, const http::Request& request) {
  const HeadFields fields = head_fields(request.headers());
  if (!loopback_with(request, fields)) return http::empty(http::Status::forbidden);
  if (bridge_key_opens(request, fields, auth)) return std::nullopt;
  return http::empty(http::Status::unauthorized);
}

// The MCP path has a token of its own, and the service token is not tried there as well. Both
// handles must be set. A bearer token settles the matter by itself: when it is wrong, the query
// isn't read.
bool request_is_authorized(const AuthState& auth, const http::Request& request) {
  const AuthToken& expected = request.path == kMcpPath ? *auth.mcp_token : *auth.token;
  // The header's token is compared where it lies: this runs for nearly
  // every request, and a copy of it was a heap allocation each time.
  if (auto bearer = bearer_in(request.headers())) return expected.matches(*bearer);
  auto presented = extract_token(request);
  return presented && expected.matches(*presented);
}

std::optional<std::string> extract_token(const http::Request& request) {
  if (auto bearer = extract_bearer_token(request.headers())) return bearer;
  if (!request.query) return std::nullopt;
  std::string_view rest(*request.query);
  while (true) {
    const auto amp = rest.find('&');
    const std::string_view part = rest.substr(0, amp);
    // The name must start a part, so "a=1&token=x" gives "x" while "mytoken=x" is passed over. The
    // first match wins, even with an empty value.
    if (part.size() >= 6 && part.substr(0, 6) == "token=") return url_decode(part.substr(6));
    if (amp == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(amp + 1);
  }
}

std::optional<std::string> extract_bearer_token(const http::Fields& headers) {
  auto token = bearer_in(headers);
  if (!token) return std::nullopt;
  return std::string(*token);
}

std::string url_decode(std::string_view text) {
  std::string out = common::percent::decode(text);
  // Decoded bytes that aren't UTF-8 are dropped in favour of the text as it came: "%FF" stays
  // "%FF".
  if (!common::unicode::is_valid_utf8(out)) return std::string(text);
  return out;
}

std::string form_decode(std::string_view text) {
  std::string out = common::percent::decode_form(text);
  if (common::unicode::is_valid_utf8(out)) return out;
  // The fallback keeps the percent escapes but still turns plus signs into blanks, so "a+%FF"
  // becomes "a %FF".
  std::string kept(text);
  std::replace(kept.begin(), kept.end(), '+', ' ');
  return kept;
}

bool request_is_loopback(const http::Request& request) {
  return loopback_with(request, head_fields(request.headers()));
}

bool is_loopback_host(std::string_view raw) {
  const std::string host = lower_ascii(trim_ascii(raw));
  if (host == "localhost" || host == "127.0.0.1" || host == "::1") return true;
  std::string_view h(host);
  if (!h.empty() && h.front() == '[') {
    if (h.substr(0, 5) != "[::1]") return false;
    const std::string_view after = h.substr(5);
    return after.empty() || (after.front() == ':' && valid_port(after.substr(1)));
  }
  const auto colon = h.rfind(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view name = h.substr(0, colon);
  // A second colon means an IPv6 address without brackets, where the port can't be told apart:
  // "::1:8080" is refused here.
  if (name.find(':') != std::string_view::npos) return false;
  return (name == "localhost" || name == "127.0.0.1") && valid_port(h.substr(colon + 1));
}

std::optional<ParsedOrigin> parse_origin(std::string_view text) {
  text = trim_ascii(common::unicode::trim(text));
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  auto url = http::url::parse(text);
  if (!url || !url->host || url->host->empty()) return std::nullopt;
  ParsedOrigin origin;
  origin.scheme = lower_ascii(url->scheme);
  std::string_view host(*url->host);
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  origin.host = lower_ascii(host);
  origin.port = url->port ? url->port : http::url::default_port(origin.scheme);
  return origin;
}

bool local_request_origin_allowed(std::string_view text, std::uint16_t port) {
  auto origin = parse_origin(text);
  if (!origin) return false;
  if (origin->scheme == kDesktopScheme && origin->host == "localhost" && !origin->port) return true;
  if (origin->scheme == "http" && origin->host == std::string(kDesktopScheme) + ".localhost" && origin->port == 80)
    return true;
  return origin->scheme == "http" && origin->port == port &&
         (origin->host == "localhost" || origin->host == "127.0.0.1" || origin->host == "::1");
}

bool headers_have_allowed_dashboard_origin(const http::Fields& headers, std::uint16_t port,
                                           const std::vector<std::string>& public_urls) {
  auto value = readable(headers, http::Field::origin);
  // Programs other than browsers usually send no Origin, so its absence is no reason to refuse.
  if (!value) return true;
  if (local_request_origin_allowed(*value, port)) return true;
  auto origin = parse_origin(*value);
  if (!origin) return false;
  if (origin->scheme == "http" && origin->host == "localhost" && origin->port == kDashboardDevPort) return true;
  // Public URLs are compared in parsed form, so a trailing slash or a written-out default port
  // makes no difference. An entry that can't be parsed is skipped.
  for (const auto& url : public_urls) {
    auto tunnel = parse_origin(url);
    if (tunnel && *tunnel == *origin) return true;
  }
  return false;
}

// Without an Origin nothing is foreign; with one but no usable Host, the request is. The port to
// compare with comes from Host, as the server's own isn't passed in, and is 80 when Host names
// none.
bool has_foreign_origin(const http::Request& request) {
  auto origin = readable(request.headers(), http::Field::origin);
  if (!origin) return false;
  auto host_value = readable(request.headers(), http::Field::host);
  if (!host_value) return true;
  std::string host(trim_ascii(*host_value));
  // A bare IPv6 address needs brackets before it can stand in a URL.
  if (host == "::1") host = "[::1]";
  auto url = http::url::parse("http://" + host);
  if (!url || !url->host) return true;
  return !local_request_origin_allowed(*origin, url->port.value_or(80));
}

bool request_is_local_dashboard(const http::Request& request) {
  return request_is_loopback(request) && !has_foreign_origin(request);
}

// A page from elsewhere may still pass by presenting the service token, as bearer or in the query;
// the owner cookie isn't looked at here.
std::optional<http::Response> refuse_foreign_page(const AuthState& auth, const http::Request& request) {
  if (!has_foreign_origin(request)) return std::nullopt;
  if (auto presented = extract_token(request); presented && auth.token && auth.token->matches(*presented))
    return std::nullopt;
  return http::empty(http::Status::forbidden);
}

bool local_bridge_access_allowed(const http::Request& request, const AuthState& auth) {
  const HeadFields fields = head_fields(request.headers());
  return loopback_with(request, fields) && bridge_key_opens(request, fields, auth);
}

// A token that doesn't match is no refusal yet, as the cookies are tried next. A browser can send
// several cookies of one name, set for different paths, so the search goes on past a wrong value
// through all pairs and all Cookie headers.
bool request_is_owner(const http::Request& request, const AuthToken& service_token) {
  if (auto presented = extract_token(request); presented && service_token.matches(*presented)) return true;
  for (const auto& field : request.headers()) {
    if (field.name() != http::Field::cookie) continue;
    std::string_view rest(field.value().data(), field.value().size());
    while (!rest.empty()) {
      const auto semi = rest.find(';');
      std::string_view pair = trim_ascii(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      const auto eq = pair.find('=');
      if (eq == std::string_view::npos || pair.substr(0, eq) != kOwnerCookie) continue;
      if (service_token.matches(pair.substr(eq + 1))) return true;
    }
  }
  return false;
}

// Browsers keep cookies of the same name but different paths apart, so each path needs its own
// header: the first expires the one at "/", the second sets or expires the one at "/hm/". Without
// Max-Age the new cookie lasts for the browser session. The token is inserted as it is and must
// hold no semicolon, which would end the value.
std::array<std::string, 2> owner_cookie_headers(const std::optional<std::string>& token) {
  const std::string name(kOwnerCookie);
  std::array<std::string, 2> out;
  out[0] = name + "=; Path=/; Max-Age=0; Secure; HttpOnly; SameSite=Lax";
  out[1] = token ? name + "=" + *token + "; Path=/hm/; Secure; HttpOnly; SameSite=Lax"
                 : name + "=; Path=/hm/; Max-Age=0; Secure; HttpOnly; SameSite=Lax";
  return out;
}

}  // namespace server::web_server::auth
