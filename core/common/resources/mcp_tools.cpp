#include "common/resources/mcp_tools.hpp"

#include "common/resources/agents.hpp"
#include "common/resources/mcp_tools_json.hpp"

namespace common::resources {

void read_record(const record::Value& v, McpToolDef& out) {
  record::Fields("McpToolDef")
      .req("name", out.name)
      .req("description", out.description)
      .req("inputSchema", out.input_schema)
      .read(v);
}

Json write_record(const McpToolDef& tool) {
  return record::ObjectWriter()
      .put("name", tool.name)
      .put("description", tool.description)
      .put("inputSchema", tool.input_schema)
      .done();
}

std::vector<McpToolDef> parse_mcp_tools(std::string_view text) {
  return detail::parse_catalog<std::vector<McpToolDef>>(text, "mcp-tools.json");
}

const std::vector<McpToolDef>& detail::mcp_tools_catalog() {
  static const Built<std::vector<McpToolDef>> built([] { return parse_mcp_tools(mcp_tools_json()); });
  return built.get();
}

void inject_agent_schema_enums(Json& value, std::span<const Json> agent_ids) {
  if (value.is_array()) {
    for (auto& item : value) inject_agent_schema_enums(item, agent_ids);
    return;
  }
  if (!value.is_object()) return;
  auto properties = value.find("properties");
  if (properties != value.end() && properties->is_object()) {
    for (const char* name : {"agent_kind", "kind"}) {
      auto property = properties->find(name);
      if (property != properties->end() && property->is_object())
        (*property)["enum"] = Json::array_t(agent_ids.begin(), agent_ids.end());
    }
  }
  for (auto& member : value) inject_agent_schema_enums(member, agent_ids);
}

Json mcp_tools_list_json() {
  std::vector<Json> agent_ids;
  for (const AgentDef& agent : kAgents) agent_ids.emplace_back(agent.id);
  Json tools = Json::array();
  for (const McpToolDef& tool : kMcpTools) {
    Json entry = record::write(tool);
    if (auto schema = entry.find("inputSchema"); schema != entry.end()) inject_agent_schema_enums(*schema, agent_ids);
    tools.push_back(std::move(entry));
  }
  Json result = Json::object();
  result["tools"] = std::move(tools);
  return result;
}

}  // namespace common::resources
