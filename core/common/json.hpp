#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace common {

// Documents whose member order matters (settings.json above all) use this type.
// Members keep their order; operator[] on a new key appends it, on an existing
// key replaces the value in place.
using Json = nlohmann::ordered_json;

}  // namespace common

namespace common::json {

// Removes `key` from `object` by moving the object's last member into its
// place (array elements still shift). Returns whether the key was present.
// This is the only way members leave an order-keeping document; never erase().
bool swap_remove(Json& object, std::string_view key);

// Two-space indentation, no final newline; "{}" and "[]" when empty.
std::string pretty(const Json& value);
std::string compact(const Json& value);

}  // namespace common::json
