#pragma once

#include <string_view>

namespace common::resources {

// The built-in catalog text "tunnels.json" (tunnel providers for remote access), compiled in from
// data/tunnels.json byte for byte. Valid for the life of the process.
std::string_view tunnels_json() noexcept;

}  // namespace common::resources
