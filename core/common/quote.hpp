#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace common {

// The quoted debugging form of a text: enclosed in double quotation marks,
// with quotation marks, backslashes and control characters escaped. Bytes that
// are not UTF-8 are written as \xNN.
std::string quoted(std::string_view text);
std::string quoted(const std::filesystem::path& path);
inline std::string quoted(const std::string& text) { return quoted(std::string_view(text)); }
inline std::string quoted(const char* text) { return quoted(std::string_view(text)); }

// Appends `text` form-encoded (application/x-www-form-urlencoded): letters,
// digits and "*-._" as they are, a blank as "+", every other byte as %XX.
void form_encode_into(std::string& out, std::string_view text);

}  // namespace common
