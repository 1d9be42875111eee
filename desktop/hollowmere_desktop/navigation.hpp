#pragma once

// Which addresses the window may show and which may talk to the program:
// the embedded front end's origin, and in development builds the front
// end's development server. Every other top-level address is refused; web
// addresses among them go to the user's browser instead.

#include <optional>
#include <string>
#include <string_view>

namespace hollowmere_desktop::navigation {

// "hollowmere://localhost": where the embedded assets are served.
std::string embedded_origin();

// Whether `uri` belongs to the window's own front end.
bool is_own(std::string_view uri, const std::optional<std::string>& dev_origin);

enum class Verdict { Allow, OpenInBrowser, Refuse };
// For a top-level navigation or a new window.
Verdict judge(std::string_view uri, const std::optional<std::string>& dev_origin);

bool is_web_address(std::string_view uri);

// Whether the query of `uri` has a parameter named "token" (the service
// token's place in the addresses the program and the window build).
bool carries_token(std::string_view uri);

// `uri` without its query and fragment, for a log line.
std::string without_query(std::string_view uri);

// "scheme://host" of an origin, its port left out.
std::string without_port(std::string_view origin);

}  // namespace hollowmere_desktop::navigation
