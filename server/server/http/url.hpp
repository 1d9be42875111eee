#pragma once

// The scheme, host and port of an absolute URL as a browser reads them, for
// origins: the reading of common::whatwg_url (hosts as the WHATWG URL
// Standard serialises them, domains outside ASCII refused).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace server::http::url {

struct Url {
  std::string scheme;                 // lower case
  std::optional<std::string> host;    // absent for a URL without authority
  std::optional<std::uint16_t> port;  // explicit and not the scheme's default
};

// Nothing when the text is no absolute URL.
std::optional<Url> parse(std::string_view input);

// 80 for http and ws, 443 for https and wss, 21 for ftp.
std::optional<std::uint16_t> default_port(std::string_view scheme);

}  // namespace server::http::url
