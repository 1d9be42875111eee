#pragma once

// A hash that is the same in every run and on every machine, for keys that
// are derived from text and may be kept or compared across runs. Not for
// anything an attacker may choose to collide on purpose where that matters:
// the key is fixed.

#include <cstdint>
#include <string_view>

namespace common {

// SipHash-1-3 under the zero key of the text's bytes followed by one 0xFF
// byte.
std::uint64_t stable_hash(std::string_view text);

}  // namespace common
