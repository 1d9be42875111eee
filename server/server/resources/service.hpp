#pragma once

// The service's info and health, and settings.json under its revision: an
// entity tag that carries the revision, a compulsory "if-match" on a whole
// replacement and an honoured one on a patch, and the secrets masked for
// every reader that is not the local dashboard.

#include "server/http/request.hpp"
#include "server/web_server/app_state.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <variant>

namespace server::resources::service {

inline constexpr std::string_view kServiceName = "hollowmere-server";
inline constexpr std::string_view kServiceVersion = "0.7.25";

boost::asio::awaitable<http::Reply> health_handler();
boost::asio::awaitable<http::Reply> info_handler(const web_server::AppState& state);

// Absent: no "if-match" at all. Otherwise the revision in lower case, or the
// refusal: 400 "invalid If-Match header" for anything but one field holding
// one quoted 64-digit hexadecimal revision.
std::optional<std::variant<std::string, http::Response>> parse_if_match(const http::Request& request);

// The response with "etag" set to the quoted revision; 500 "invalid settings
// revision" when the tag would hold a control character.
http::Response response_with_etag(http::Response response, const std::string& revision);

boost::asio::awaitable<http::Reply> get_settings_handler(http::Request& request);
boost::asio::awaitable<http::Reply> put_settings_handler(http::Request& request);
boost::asio::awaitable<http::Reply> patch_settings_handler(http::Request& request);
boost::asio::awaitable<http::Reply> reload_settings_handler();

}  // namespace server::resources::service
