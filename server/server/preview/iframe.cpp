/*
 * Builds the answer that carries the dashboard's entry page, collecting the ports of the server
 * previews among the snapshots and writing them into the frame-src part of its
 * Content-Security-Policy.
 */
#include "server/preview/iframe.hpp"

#include <fmt/format.h>

#include <set>

namespace server::preview::iframe {

http::Response render_owner_app(std::string html,
                                const std::vector<common::previews::types::PreviewSnapshot>& snapshots,
                                const std::optional<std::string>& host) {
  // With no host the list stays at 'self', and the browser refuses to frame a development server
  // directly.
  std::string frames = "'self'";
  if (host) {
    std::set<std::uint16_t> ports;
    for (const auto& snapshot : snapshots)
      if (const auto* server = std::get_if<common::previews::types::ServerPreview>(&snapshot.kind))
        ports.insert(server->port);
    for (auto port : ports) frames += fmt::format(" http://{}:{}", *host, port);
  }
  http::Response response(http::Status::ok, 11);
  response.set(http::Field::content_type, "text/html; charset=utf-8");
  response.set("Content-Security-Policy",
               fmt::format("default-src 'none'; script-src 'self'; script-src-attr 'none'; style-src 'self' "
                           "'unsafe-inline'; img-src 'self' https: data: blob:; media-src 'self' https: data: blob:; "
                           "font-src 'self' data:; connect-src 'self'; frame-src {}; base-uri 'none'; form-action "
                           "'none'; frame-ancestors 'none'",
                           frames));
  response.set("Referrer-Policy", "no-referrer");
  response.set("X-Content-Type-Options", "nosniff");
  response.body() = std::move(html);
  return response;
}

}  // namespace server::preview::iframe
