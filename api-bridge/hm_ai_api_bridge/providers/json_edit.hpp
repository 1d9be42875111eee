#pragma once

// Small readers shared by the provider adjustments, which work on wire
// bodies as plain JSON values and skip whatever has an unexpected shape.

#include "hm_ai_api_bridge/json.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace hm_ai_api_bridge::providers::json_edit {

// Keywords, model names, media types and extensions compare in ASCII lower
// case.
inline std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The member's text when it is a JSON string.
inline const std::string* text_member(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m ? m->as_string() : nullptr;
}

// Whether the member is the JSON string `expected`.
inline bool text_is(const json::Value& v, std::string_view key, std::string_view expected) {
  const std::string* s = text_member(v, key);
  return s && *s == expected;
}

// Null gives the empty text, a string itself, anything else its compact text.
inline std::string value_to_string(const json::Value& v) {
  if (v.is_null()) return {};
  if (const std::string* s = v.as_string()) return *s;
  return v.text();
}

// The first of `keys` that is present decides: its text when it is a string,
// nothing otherwise (later keys are not tried).
template <class... Keys>
std::optional<std::string> first_present_text(const json::Value& v, Keys... keys) {
  for (std::string_view key : {std::string_view(keys)...}) {
    const json::Value* m = v.find(key);
    if (!m) continue;
    if (const std::string* s = m->as_string()) return *s;
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace hm_ai_api_bridge::providers::json_edit
