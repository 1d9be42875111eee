// MCP over an agent's own link: the scripted agent, a real agent-protocol
// peer, sends raw `mcp/message` requests during its prompt, and the service's
// registered dispatcher answers them.

#include "common/json.hpp"
#include "link_fixture.hpp"
#include "support/scripted_threads.hpp"

#include <gtest/gtest.h>

namespace {

using common::Json;

class McpLink : public hm_test::McpLinkTest {
 protected:
  void SetUp() override {
    if (auto missing = hm_test::ScriptedAgents::missing()) GTEST_SKIP() << *missing;
  }
};

TEST_F(McpLink, MethodsAnswerBareResultsAndErrorsWithTheirCodes) {
  const auto call_file = home() / "call.json";
  start_with_steps(
      "mcp-call:tools/list,mcp-call:ping,mcp-call:initialize,mcp-call:tools/call,"
      "mcp-call:notifications/initialized,mcp-call:@" +
      call_file.string());
  auto runtime = new_thread(home() / "project");
  const std::string thread_id = runtime->thread_snapshot().id.text();
  hm_test::write_file(
      call_file,
      Json{{"method", "tools/call"},
           {"params", {{"name", "hm_mcp_send_file"}, {"arguments", {{"thread_id", thread_id}, {"file", "notes.txt"}}}}}}
          .dump());
  prompt(runtime);

  auto calls = mcp_calls();
  ASSERT_EQ(calls.size(), 6u) << Json(calls).dump();
  // The result itself, not an envelope.
  EXPECT_FALSE(calls[0]["result"].contains("jsonrpc"));
  EXPECT_EQ(calls[0]["result"]["tools"].size(), 7u);
  EXPECT_EQ(calls[1]["result"], Json::object());
  EXPECT_EQ(calls[2]["result"]["protocolVersion"], "2025-03-26");
  EXPECT_EQ(calls[3]["error"]["code"], -32602);
  EXPECT_EQ(calls[3]["error"]["message"], "Missing params");
  // No notification rule on the link.
  EXPECT_EQ(calls[4]["error"]["code"], -32601);
  EXPECT_EQ(calls[4]["error"]["message"], "Method not found: notifications/initialized");
  // A tool that runs and fails is an ordinary result.
  EXPECT_EQ(calls[5]["result"]["isError"], true) << calls[5].dump();
  // The prompt itself is the running turn: the tool gets as far as the file.
  EXPECT_TRUE(calls[5]["result"]["content"][0]["text"].get<std::string>().starts_with("File not found: "))
      << calls[5].dump();
}

}  // namespace
