#pragma once

#include <string_view>

namespace common::resources {

// The built-in catalog text "mcp-tools.json" (tools of the system's MCP server), compiled in from
// data/mcp-tools.json byte for byte. Valid for the life of the process.
std::string_view mcp_tools_json() noexcept;

}  // namespace common::resources
