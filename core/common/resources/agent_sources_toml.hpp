#pragma once

#include <string_view>

namespace common::resources {

// The built-in agent source catalog "agent-sources.toml" (where each coding agent can be
// installed from), compiled in from data/agent-sources.toml byte for byte. Valid for the life of
// the process.
std::string_view agent_sources_toml() noexcept;

}  // namespace common::resources
