#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Everything here draws from OpenSSL's generator, seeded from the operating
// system. A failure of the generator throws common::Error.
namespace common::random {

std::vector<std::uint8_t> random_bytes(std::size_t n);

// `n` characters, each uniform over `alphabet` (rejection sampling, no modulo
// bias). The alphabet is taken byte by byte and must not be empty.
std::string random_string(std::string_view alphabet, std::size_t n);

// A number uniform over 0 .. bound - 1 from one 32-bit draw (or more: the
// multiply-and-reject method rejects the few draws that would favour a value).
// `bound` must not be 0.
std::uint32_t uniform_below(std::uint32_t bound);

// 2 * nbytes lower-case hexadecimal digits.
std::string random_hex(std::size_t nbytes);

// A random (version 4) UUID, hyphenated, lower case. Drawn from a pool of the
// calling thread's, filled from the generator for many ids at once.
std::string uuid_v4();
// The same 32 lower-case hexadecimal digits without hyphens.
std::string uuid_v4_hex();

}  // namespace common::random
