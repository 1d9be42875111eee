#pragma once

#include <string_view>

namespace common::resources {

// The built-in catalog text "agent-launch.json" (terminal launch commands per agent), compiled in from
// data/agent-launch.json byte for byte. Valid for the life of the process.
std::string_view agent_launch_json() noexcept;

}  // namespace common::resources
