#pragma once

// JSON text that another program or person sent (agents, plug-ins, models,
// browsers, files other tools wrote) is read only through json_text's
// reader, which refuses nesting at json_text::kMaxDepth: nothing recursive
// (a copy, a dump, a comparison) ever runs on a value deeper than that.

#include "common/json_text.hpp"

#include <optional>
#include <string_view>

namespace common::json_outside {

// The reason json_text gives for nesting past its limit.
inline constexpr std::string_view kTooDeep = "recursion limit exceeded";

inline bool too_deep(const json_text::SyntaxError& error) { return error.reason() == kTooDeep; }

// The value, or none for text that is not JSON or nests too deep.
inline std::optional<Json> try_parse(std::string_view text) {
  try {
    return json_text::parse_json(text);
  } catch (const json_text::SyntaxError&) {
    return std::nullopt;
  }
}

}  // namespace common::json_outside
