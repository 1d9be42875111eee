#pragma once

// The query rule of the service's routes: form decoding ("+" is a blank,
// escapes decoded, bytes that are not UTF-8 become U+FFFD), only the keys a
// route reads, and "Failed to deserialize query string: <why>" for a query
// it cannot take.

#include "common/error.hpp"
#include "common/result.hpp"

#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace server::http::query {

using Values = std::map<std::string, std::string, std::less<>>;

// "Failed to deserialize query string: " and the reason.
common::Error unreadable(std::string_view why);

// The values of `keys`; other keys are ignored, one of `keys` given twice is
// "duplicate field `<key>`".
common::Result<Values> read(const std::optional<std::string>& query, std::initializer_list<std::string_view> keys);

}  // namespace server::http::query
