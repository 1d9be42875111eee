#pragma once

// The tools of the system's MCP server ("mcp-tools.json"), and the "tools/list"
// result built from them.

#include "common/json.hpp"
#include "common/record.hpp"
#include "common/resources/catalog.hpp"

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace common::resources {

struct McpToolDef {
  std::string name;
  std::string description;
  Json input_schema;  // the arguments' JSON Schema, member order as in the catalog text
};

void read_record(const record::Value& v, McpToolDef& out);
// {"name", "description", "inputSchema"}, in that order.
Json write_record(const McpToolDef& tool);

// Reads an MCP tool catalog text; fails with "Failed to parse mcp-tools.json: <reader error>".
std::vector<McpToolDef> parse_mcp_tools(std::string_view text);

namespace detail {
const std::vector<McpToolDef>& mcp_tools_catalog();
}

inline constexpr Catalog<std::vector<McpToolDef>, &detail::mcp_tools_catalog> kMcpTools{};

// The result of an MCP "tools/list" reply: {"tools": [...]}, every tool's
// agent-kind properties listing the agent catalog's ids. A new value per call.
Json mcp_tools_list_json();

// Sets `agent_ids` as the "enum" of every "agent_kind" and "kind" property
// object found at any depth of `value` (an existing "enum" is replaced in place).
void inject_agent_schema_enums(Json& value, std::span<const Json> agent_ids);

}  // namespace common::resources
