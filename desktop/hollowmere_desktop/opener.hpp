#pragma once

// Opening web addresses in the user's browser: the default handler of the
// "http" scheme, started through GIO. An address that carries the service
// token is never put on that program's command line (which every local user
// can read in /proc): it goes into a one-use page only this user can read,
// which forwards the browser to it, and the page's file address is opened.

#include <filesystem>
#include <string_view>

namespace hollowmere_desktop::opener {

// How long a forwarding page is kept before it is deleted.
inline constexpr int kRedirectPageSeconds = 60;

// Hands `uri` to the default http handler. Throws common::Error with the
// cause ("no default handler for http addresses", or GIO's message). Main
// loop only.
void open_in_browser(std::string_view uri);

// Writes a 0600 page that forwards to `url` into "hollowmere/open" of the
// user's private runtime folder (created 0700) and returns its path.
// Throws common::Error.
std::filesystem::path write_redirect_page(std::string_view url);

// The page's text: a refresh to `url` and a script that replaces the
// location with it, for browsers that ignore the one or the other.
std::string redirect_page_text(std::string_view url);

}  // namespace hollowmere_desktop::opener
