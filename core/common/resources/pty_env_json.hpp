#pragma once

#include <string_view>

namespace common::resources {

// The built-in catalog text "pty-env.json" (environment and colour themes of terminal sessions), compiled in from
// data/pty-env.json byte for byte. Valid for the life of the process.
std::string_view pty_env_json() noexcept;

}  // namespace common::resources
