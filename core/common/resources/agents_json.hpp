#pragma once

#include <string_view>

namespace common::resources {

// The built-in catalog text "agents.json" (the coding agents the system knows), compiled in from
// data/agents.json byte for byte. Valid for the life of the process.
std::string_view agents_json() noexcept;

}  // namespace common::resources
