#pragma once

// Reasoning carried in a responses reasoning item's "encrypted_content" in a
// plain, self-describing form: a fixed prefix and the text's UTF-8 bytes in
// hexadecimal. Only clients put it there; the bridge reads it back.

#include <optional>
#include <string>
#include <string_view>

namespace hm_ai_api_bridge::providers::reasoning_blob {

inline constexpr std::string_view kPrefix = "hollowmere.reasoning.hex.v1:";

// The text, or none when `blob` is not of that form or not UTF-8.
std::optional<std::string> decode_reasoning_content(std::string_view blob);

}  // namespace hm_ai_api_bridge::providers::reasoning_blob
