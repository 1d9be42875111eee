/*
 * Decides what happens to an address by comparing its parsed origin with the window's own. judge
 * asks is_own first and falls back to the address's prefix; the remaining helpers take addresses
 * apart for token checks and for display. Nothing is kept between calls.
 */
#include "hollowmere_desktop/navigation.hpp"

#include "common/percent.hpp"
#include "server/web_server/auth.hpp"

#include <glib.h>

namespace hollowmere_desktop::navigation {
namespace {

struct Origin {
  std::string scheme;
  std::string host;
  int port = -1;
  bool operator==(const Origin&) const = default;
};

// Gives nothing when glib cannot parse the address. Scheme and host are lower-cased so that
// origins compare without regard to ASCII case.
std::optional<Origin> origin_of(std::string_view uri) {
  GError* error = nullptr;
  const std::string text(uri);
  GUri* parsed = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, &error);
  if (!parsed) {
    g_clear_error(&error);
    return std::nullopt;
  }
  Origin origin;
  origin.scheme = g_uri_get_scheme(parsed) ? g_uri_get_scheme(parsed) : "";
  origin.host = g_uri_get_host(parsed) ? g_uri_get_host(parsed) : "";
  origin.port = g_uri_get_port(parsed);
  g_uri_unref(parsed);
  for (auto* part : {&origin.scheme, &origin.host})
    for (char& c : *part)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (origin.port < 0) {
    if (origin.scheme == "http") origin.port = 80;
    if (origin.scheme == "https") origin.port = 443;
  }
  return origin;
}

}  // namespace

std::string embedded_origin() { return std::string(server::web_server::auth::kDesktopScheme) + "://localhost"; }

bool is_web_address(std::string_view uri) { return uri.starts_with("http://") || uri.starts_with("https://"); }

std::string without_port(std::string_view origin) {
  const auto parsed = origin_of(origin);
  return parsed ? parsed->scheme + "://" + parsed->host : std::string(origin);
}

bool carries_token(std::string_view uri) {
  // The fragment goes first, so a "?token=" after "#" is not taken for a query.
  uri = uri.substr(0, uri.find('#'));
  const auto mark = uri.find('?');
  if (mark == std::string_view::npos) return false;
  std::string_view query = uri.substr(mark + 1);
  while (true) {
    const auto end = query.find('&');
    const std::string_view part = query.substr(0, end);
    // A name ends at a NUL byte too, as glib read it when it decoded these
    // names: a page's request holding one is judged as before.
    const std::string_view name = part.substr(0, part.find_first_of(std::string_view("=\0", 2)));
    // Decoded before comparing, so "%74oken=x" counts as well.
    if (common::percent::decode(name) == "token") return true;
    if (end == std::string_view::npos) return false;
    query.remove_prefix(end + 1);
  }
}

std::string without_query(std::string_view uri) { return std::string(uri.substr(0, uri.find_first_of("?#"))); }

bool is_own(std::string_view uri, const std::optional<std::string>& dev_origin) {
  const auto origin = origin_of(uri);
  if (!origin) return false;
  if (origin == origin_of(embedded_origin())) return true;
  // `origin` holds a value here, so a development origin that does not parse matches nothing.
  return dev_origin && origin == origin_of(*dev_origin);
}

Verdict judge(std::string_view uri, const std::optional<std::string>& dev_origin) {
  // Must precede the web test, or an http development server would be sent to the browser.
  if (is_own(uri, dev_origin)) return Verdict::Allow;
  // The window's own first page is loaded before any origin exists.
  if (uri == "about:blank") return Verdict::Allow;
  return is_web_address(uri) ? Verdict::OpenInBrowser : Verdict::Refuse;
}

}  // namespace hollowmere_desktop::navigation
