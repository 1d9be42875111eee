#pragma once

// What the MCP tests share: the service started with a short keep-alive,
// JSON-RPC posts with the MCP token, and the official MCP client of
// tests/peers run against the service.

#include "common/json.hpp"
#include "support/http_client.hpp"
#include "support/service.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace hm_test {

class McpServiceTest : public ServiceTest {
 protected:
  static constexpr std::chrono::milliseconds kKeepAlive{40};

  void start_mcp(server::StartOptions options = {});
  std::string mcp_token() const { return daemon_->mcp_token().value(); }

  // A POST of `body` to "/hm/mcp" with the MCP token as bearer.
  HttpReply post(std::string_view body, Headers headers = {});
  // The envelope of a POST that must be answered with one.
  common::Json rpc(const common::Json& request);
  // The "result" of a "tools/call" of `name`.
  common::Json call_tool(const std::string& name, const common::Json& arguments);

  // Why the official client cannot run here.
  static std::optional<std::string> sdk_missing();
  // tests/peers/mcp_http_client.mjs with these arguments; its printed object.
  common::Json sdk_client(const std::vector<std::string>& args);
  std::string mcp_url(bool with_token) const;
  // Each {"name", "arguments", "_meta"?} called by one official client with
  // the MCP token; what each call gave, in order.
  std::vector<common::Json> sdk_calls(const std::vector<common::Json>& calls);
};

// The one text item of a tool result.
std::string tool_text(const common::Json& result);

}  // namespace hm_test
