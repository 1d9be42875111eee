#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace common::crypto {

using Sha256 = std::array<std::uint8_t, 32>;

Sha256 sha256(std::string_view data);
// Lower-case hexadecimal SHA-256 of `data`.
std::string sha256_hex(std::string_view data);

// Lower-case hexadecimal digits, two per byte.
std::string hex_encode(std::span<const std::uint8_t> bytes);
std::string hex_encode(std::string_view bytes);
// Reads digits of either case; nullopt on an odd length or a non-digit.
std::optional<std::string> hex_decode(std::string_view text);

// Standard alphabet with "=" padding.
std::string base64_encode(std::span<const std::uint8_t> bytes);
std::string base64_encode(std::string_view bytes);
// Strict: padding required, no blanks, unused trailing bits must be zero.
std::optional<std::string> base64_decode(std::string_view text);

// URL-safe alphabet ("-" and "_"), no padding.
std::string base64url_encode(std::span<const std::uint8_t> bytes);
std::string base64url_encode(std::string_view bytes);
// Strict like base64_decode; "=" is refused.
std::optional<std::string> base64url_decode(std::string_view text);

}  // namespace common::crypto
