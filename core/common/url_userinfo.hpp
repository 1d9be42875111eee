#pragma once

// URLs can carry a login ("https://user:token@registry.example/"); log lines
// and error texts show them without it.

#include <string>
#include <string_view>

namespace common::url_userinfo {

// `text` with the user information of every "scheme://user:password@host"
// in it replaced by "***"; everything else stays as it is.
std::string mask(std::string_view text);

}  // namespace common::url_userinfo
