/*
 * Checks the MCP tool catalog in its two forms: the parsed definitions in kMcpTools, and the list
 * that mcp_tools_list_json builds from them with the agent ids filled in as "enum" values. The
 * agent ids come from kAgents, so the expected enums follow that catalog. Smaller inputs then pin
 * down where enums are injected and which texts the parser accepts. The last test hands the
 * finished list to a Node script and needs node on the path.
 */
#include "common/resources/mcp_tools.hpp"

#include "catalog_text.hpp"
#include "common/resources/agents.hpp"
#include "support/process.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using common::Json;
using common::resources::kMcpTools;
using common::resources::parse_mcp_tools;
using hm_test::catalog::keys_of;
using Strings = std::vector<std::string>;

// Keeps the order of kAgents, which matters because collect_agent_enums compares whole arrays: the
// same ids in another order would not count as a match.
Json agent_ids_json() {
  Json ids = Json::array();
  for (const auto& agent : common::resources::kAgents) ids.push_back(agent.id);
  return ids;
}

// Returns a reference into `list`, so the caller must keep the list in a variable; a reference
// taken from a temporary list would dangle. An unknown name throws, which fails the test that
// asked for it.
const Json& tool(const Json& list, std::string_view name) {
  for (const auto& t : list.at("tools"))
    if (t.at("name") == name) return t;
  throw std::runtime_error("no tool " + std::string(name));
}

// The JSON Pointer of every object whose "enum" is the agent id list.
void collect_agent_enums(const Json& value, const std::string& at, const Json& ids, Strings& out) {
  // Tests the object itself before descending, so paths come out parent first. For an array,
  // items() gives the index as key, which is how "/tools/0/inputSchema" arises.
  if (value.is_object() && value.contains("enum") && value.at("enum") == ids) out.push_back(at);
  if (value.is_structured())
    for (const auto& item : value.items()) collect_agent_enums(item.value(), at + "/" + item.key(), ids, out);
}

TEST(McpTools, ListsTheToolsInCatalogOrder) {
  Strings names;
  for (const auto& t : kMcpTools) names.push_back(t.name);
  const Strings expected = {"hm_mcp_get_session_id",
                            "hm_mcp_send_file",
                            "hm_mcp_prepare_handover",
                            "hm_mcp_register_workspace",
                            "hm_mcp_initialize_subagents",
                            "hm_mcp_wait_for_subagents",
                            "hm_mcp_preview"};
  // Checked on the parsed definitions first and on the built list below, so a difference between
  // the two shows which side changed the order.
  EXPECT_EQ(names, expected);

  const Json list = common::resources::mcp_tools_list_json();
  EXPECT_EQ(keys_of(list), Strings{"tools"});
  names.clear();
  for (const auto& t : list.at("tools")) {
    names.push_back(t.at("name"));
    EXPECT_EQ(keys_of(t), (Strings{"name", "description", "inputSchema"}));
  }
  EXPECT_EQ(names, expected);
  // The schema keeps the member order of the catalog text.
  EXPECT_EQ(
      keys_of(tool(list, "hm_mcp_get_session_id").at("inputSchema").at("properties")),
      (Strings{"session_id", "agent_kind", "agent_type", "launch_id", "profile_id", "cwd", "channel_kind", "chat_id"}));
}

TEST(McpTools, AgentKindPropertiesListEveryAgentId) {
  const Json list = common::resources::mcp_tools_list_json();
  const Json ids = agent_ids_json();
  // Fixes the size of the reference list, so that the enum comparison below cannot pass on an
  // empty or shortened set of ids.
  ASSERT_EQ(ids.size(), 11u);
  EXPECT_NE(std::find(ids.begin(), ids.end(), "claude-desktop"), ids.end());
  EXPECT_NE(std::find(ids.begin(), ids.end(), "codex-desktop"), ids.end());

  Strings with_enum;
  collect_agent_enums(list, "", ids, with_enum);
  EXPECT_EQ(with_enum, (Strings{
                           "/tools/0/inputSchema/properties/agent_kind",
                           "/tools/2/inputSchema/properties/agent_kind",
                           "/tools/4/inputSchema/properties/agents/items/properties/agent_kind",
                           "/tools/6/inputSchema/properties/agent_kind",
                       }));
  const Json& session = tool(list, "hm_mcp_get_session_id").at("inputSchema").at("properties");
  EXPECT_EQ(keys_of(session.at("agent_kind")), (Strings{"type", "description", "enum"}));
  // "agent_type" sits beside "agent_kind" in the same schema but stays without an enum, because
  // injection goes by the exact property name.
  EXPECT_FALSE(session.at("agent_type").contains("enum"));
  const Json& mode = tool(list, "hm_mcp_initialize_subagents").at("inputSchema").at("properties").at("mode");
  EXPECT_EQ(mode.at("enum"), Json::parse(R"(["parallel","collaboration","brainstorming"])"));
}

TEST(McpTools, EveryCallBuildsANewList) {
  Json first = common::resources::mcp_tools_list_json();
  // Empties a list that this test owns. The next call must still give all seven tools, and the
  // parsed catalog must still hold its schema without an enum, which shows that injection works on
  // a copy.
  first["tools"].clear();
  EXPECT_EQ(common::resources::mcp_tools_list_json().at("tools").size(), 7u);
  EXPECT_FALSE(kMcpTools.get()[0].input_schema.at("properties").at("agent_kind").contains("enum"));
}

// Runs the injection on small texts. An enum goes into an object named "kind" or "agent_kind"
// directly under an object named "properties"; other values, and the same names elsewhere, stay as
// they are.
TEST(McpTools, InjectingEnums) {
  const std::vector<Json> ids = {"x", "y"};
  auto inject = [&](std::string_view text) {
    Json value = Json::parse(text);
    common::resources::inject_agent_schema_enums(value, ids);
    return common::json::compact(value);
  };
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {R"("text")", R"("text")"},
      {"5", "5"},
      {"null", "null"},
      {R"({"properties":{"kind":{"type":"string"},"agent_type":{}}})",
       R"({"properties":{"kind":{"type":"string","enum":["x","y"]},"agent_type":{}}})"},
      // An existing "enum" is replaced where it stands.
      {R"({"properties":{"agent_kind":{"enum":["old"],"type":"string"}}})",
       R"({"properties":{"agent_kind":{"enum":["x","y"],"type":"string"}}})"},
      {R"({"properties":{"agent_kind":"string","kind":[1]}})", R"({"properties":{"agent_kind":"string","kind":[1]}})"},
      {R"({"properties":[{"agent_kind":{}}]})", R"({"properties":[{"agent_kind":{}}]})"},
      {R"({"agent_kind":{}})", R"({"agent_kind":{}})"},
      {R"([{"properties":{"kind":{}}},{"a":{"properties":{"agent_kind":{}}}}])",
       R"([{"properties":{"kind":{"enum":["x","y"]}}},{"a":{"properties":{"agent_kind":{"enum":["x","y"]}}}}])"},
      // The property objects themselves are searched too.
      {R"({"properties":{"agent_kind":{"properties":{"kind":{}}}}})",
       R"({"properties":{"agent_kind":{"properties":{"kind":{"enum":["x","y"]}},"enum":["x","y"]}}})"},
  };
  for (const auto& c : cases) {
    // Compares compact text rather than values, so member order counts: a new "enum" comes after
    // the existing members, as in {"type":"string","enum":["x","y"]}.
    EXPECT_EQ(inject(c.in), c.out) << c.in;
    EXPECT_EQ(inject(c.out), c.out) << "a second time changes nothing: " << c.in;
  }
}

TEST(McpTools, ReadingRules) {
  // "inputSchema" takes any JSON value, here a string and an object. The unknown key "extra" is
  // skipped on reading and is therefore absent when the record is written back.
  auto tools = parse_mcp_tools(R"([{"name":"a","description":"d","inputSchema":"any","extra":{"x":1}},
                                   {"name":"b","description":"d","inputSchema":{"z":1,"a":2}}])");
  EXPECT_EQ(common::json::compact(common::record::write(tools[0])),
            R"({"name":"a","description":"d","inputSchema":"any"})");
  EXPECT_EQ(common::json::compact(common::record::write(tools[1])),
            R"({"name":"b","description":"d","inputSchema":{"z":1,"a":2}})");
  EXPECT_TRUE(parse_mcp_tools("[]").empty());
  // Column 31 is the brace that closes the object, the first point at which the field is known to
  // be missing.
  EXPECT_EQ(hm_test::catalog::error_text([] { parse_mcp_tools(R"([{"name":"a","description":"d"}])"); }),
            "Failed to parse mcp-tools.json: missing field `inputSchema` at line 1 column 31");
  // A definition may also be read from an array by position, so this input fails on its length,
  // two elements instead of three, and not on its type.
  EXPECT_EQ(hm_test::catalog::error_text([] { parse_mcp_tools(R"([["a","d"]])"); }),
            "Failed to parse mcp-tools.json: invalid length 2, expected struct McpToolDef with 3 elements at line 1 "
            "column 9");
}

// The list as an MCP client built on the official SDK receives it.
TEST(McpTools, ListIsValidForTheMcpSdk) {
  // Without node the test is skipped, but once node is found, a missing SDK directory is a failure
  // and not a skip.
  auto node = hm_test::find_on_path("node");
  if (!node) GTEST_SKIP() << "node is not installed";
  const std::filesystem::path peers = hm_test::source_path("tests/peers");
  ASSERT_TRUE(std::filesystem::is_directory(peers / "node_modules/@modelcontextprotocol/sdk"))
      << "run scripts/setup.sh to install the test peers";
  hm_test::TempDir dir;
  const auto file = dir.path() / "tools-list.json";
  hm_test::write_file(file, common::json::pretty(common::resources::mcp_tools_list_json()));
  auto result = hm_test::run({node->string(), (peers / "mcp_tools_list_check.mjs").string(), file.string()});
  EXPECT_EQ(result.exit_code, 0) << result.out;
  // The exact output is compared besides the exit code, so the script must also have counted seven
  // tools.
  EXPECT_EQ(result.out, "ok: 7 tools\n");
}

}  // namespace
