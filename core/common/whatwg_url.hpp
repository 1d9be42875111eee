#pragma once

// Absolute URLs read as the WHATWG URL Standard (and so a browser or Node.js)
// reads them: the scheme in lower case, special schemes' backslashes taken as
// slashes, hosts as the standard serialises them (domains lower-cased, IPv4
// addresses in dotted decimal also from the number forms the standard
// accepts, IPv6 addresses compressed in brackets), ports without the scheme's
// default, dot segments resolved, and the code points each component may not
// hold percent-encoded. Domains outside ASCII are refused rather than mapped.
// Other libraries (Boost.URL, libcurl) follow RFC 3986 and read some of these
// texts as another host: a URL we judged is handed on in its serialised form.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace common::whatwg_url {

struct Url {
  std::string scheme;  // lower case, without ":"
  std::string username;
  std::string password;
  std::optional<std::string> host;    // absent for a URL without authority
  std::optional<std::uint16_t> port;  // explicit and not the scheme's default
  // The path segments, or the one opaque path of a URL such as "mailto:x".
  std::vector<std::string> path;
  bool opaque_path = false;
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  bool special() const;
  // The standard's serialisation (what `new URL(text).href` gives).
  std::string href() const;
};

// Nothing when the text is no absolute URL.
std::optional<Url> parse(std::string_view input);

// 80 for http and ws, 443 for https and wss, 21 for ftp.
std::optional<std::uint16_t> default_port(std::string_view scheme);

}  // namespace common::whatwg_url
