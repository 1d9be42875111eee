#pragma once

// For texts from other programs whose format refuses a member named twice in
// one object: nlohmann alone keeps the last one silently.

#include "common/json.hpp"

#include <string_view>

namespace common::json {

// The text as one JSON value. Throws common::Error with the parser's own
// message for text that is not JSON, and "duplicate field `<key>`", naming the
// first repeated key, for an object that names a member twice.
Json parse_unique_members(std::string_view text);

}  // namespace common::json
