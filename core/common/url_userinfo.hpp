#pragma once

// URLs can carry a login ("https://user:token@registry.example/"); log lines
// and error texts show them without it.

#include <optional>
#include <string>
#include <string_view>

namespace common::url_userinfo {

// `text` with the user information of every "scheme://user:password@host"
// in it replaced by "***"; everything else stays as it is. A pasted login
// may hold "/", "?", "#" or "@": after "://", everything up to the last "@"
// before the URL ends (white space, a quote, "<" or ">") is masked, unless
// what comes before the first "/", "?" or "#" is plainly a host ("host.example",
// "localhost", "[::1]", "name:8080") or a login and such a host: an "@"
// after it belongs to the path or query. So "https://u:s3c/ret@host/" gives
// "https://***@host/", and "https://registry.example/pkg@1.0" is kept whole,
// while "https://intranet/pkg@1.0" gives "https://***@1.0".
std::string mask(std::string_view text);

// One URL split from the login it carries ("https://user:pw@host/x"), as an
// HTTP client takes it for basic authentication: the URL without it, and the
// user and password percent-decoded. No login: the URL as it is.
struct SplitLogin {
  std::string url;
  std::optional<std::string> user;
  std::optional<std::string> password;
};
SplitLogin split_login(std::string_view url);

}  // namespace common::url_userinfo
