#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace common::unicode {

bool is_valid_utf8(std::string_view text);

// The text with every ill-formed sequence replaced by U+FFFD, one for each
// maximal subpart (the usual lossy decoding).
std::string from_utf8_lossy(std::string_view bytes);

// Removes characters with the Unicode White_Space property from both ends.
// Bytes that are not valid UTF-8 count as non-blank and stop the trimming.
std::string_view trim(std::string_view text);

// Full Unicode lower-casing: multi-character mappings (U+0130 becomes "i"
// followed by U+0307) and the word-final form of capital sigma. Bytes that
// are not valid UTF-8 are copied unchanged.
std::string to_lower(std::string_view text);

// The words of a text: the runs between characters with the White_Space
// property, empty runs dropped. Bytes that are not valid UTF-8 belong to words.
std::vector<std::string_view> split_white_space(std::string_view text);

}  // namespace common::unicode
