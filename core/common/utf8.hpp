#pragma once

// The bytes of UTF-8, one character at a time, for writers and readers that
// work byte by byte (quoting, JSON, TOML); common::unicode holds what works
// on whole texts.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace common::utf8 {

// The length of the well-formed character that starts at text[i]: 1 to 4, or
// 0 when it is cut short, overlong, a surrogate or past U+10FFFF.
std::size_t sequence_length(std::string_view text, std::size_t i);

// Appends a code point (at most U+10FFFF; the caller has checked).
void append(std::string& out, std::uint32_t code_point);

}  // namespace common::utf8
