#pragma once

// What counts as a secret wherever a value is shown to someone who is not
// its owner or goes to a log: settings read from elsewhere, profiles,
// plug-in settings, log lines and printed launch plans all use this one rule.

#include <string>
#include <string_view>

namespace common::secrets {

// What a log line or a printed plan shows in place of a secret.
inline constexpr std::string_view kLogMask = "***";

// A name holding "key", "token", "secret", "password", "credential",
// "bearer" or "auth", in any case ("apiKey", "x-api-key", "Authorization",
// "auth_token").
bool is_secret_name(std::string_view name);

// A URL query ("a=1&Token=x", without the "?") with the value of every
// parameter whose name, percent-decoded, is a secret name replaced by "***".
std::string masked_query(std::string_view query);

// `text` with the login of every URL in it masked (url_userinfo::mask) and,
// in each URL's query, the values of secret-named parameters.
std::string masked_text(std::string_view text);

}  // namespace common::secrets
