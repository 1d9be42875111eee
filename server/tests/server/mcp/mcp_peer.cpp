/*
 * Talks to the running service's MCP endpoint in two ways. Raw JSON-RPC posts go through the
 * in-process HTTP client, each layer building on the one below: a tool call on an envelope, an
 * envelope on a post. The official client runs instead as a node process that is given its calls
 * as arguments and prints one JSON object. Both need the service started first, since the port and
 * the token come from it.
 */
#include "mcp_peer.hpp"

#include "support/process.hpp"

#include <gtest/gtest.h>

namespace hm_test {

using common::Json;

void McpServiceTest::start_mcp(server::StartOptions options) {
  // Set last, so it replaces whatever keep-alive the caller's options held.
  options.mcp_keepalive = kKeepAlive;
  start(std::move(options));
}

HttpReply McpServiceTest::post(std::string_view body, Headers headers) {
  // Any header passed in drops both defaults, so a caller that adds one has to send its own token
  // and content type too.
  if (headers.empty()) headers = {{"Authorization", "Bearer " + mcp_token()}, {"Content-Type", "application/json"}};
  return HttpClient(port_).request("POST", "/hm/mcp", headers, body);
}

Json McpServiceTest::rpc(const Json& request) {
  auto reply = post(request.dump());
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.header("content-type"), "application/json");
  return Json::parse(reply.body);
}

Json McpServiceTest::call_tool(const std::string& name, const Json& arguments) {
  Json answer = rpc({{"jsonrpc", "2.0"},
                     {"id", 1},
                     {"method", "tools/call"},
                     {"params", {{"name", name}, {"arguments", arguments}}}});
  // A protocol error has no "result", so the whole envelope comes back and the test can look at
  // its "error".
  return answer.contains("result") ? answer["result"] : answer;
}

std::optional<std::string> McpServiceTest::sdk_missing() {
  if (!find_on_path("node")) return "node is not installed";
  if (!std::filesystem::is_directory(source_path("tests/peers/node_modules/@modelcontextprotocol/sdk")))
    return "the test peers are not installed (scripts/setup.sh)";
  return std::nullopt;
}

std::string McpServiceTest::mcp_url(bool with_token) const {
  std::string url = "http://127.0.0.1:" + std::to_string(port_) + "/hm/mcp";
  if (with_token) url += "?token=" + daemon_->mcp_token().value();
  return url;
}

Json McpServiceTest::sdk_client(const std::vector<std::string>& args) {
  // Dereferenced unchecked: tests have to skip on sdk_missing() before they come here.
  std::vector<std::string> argv = {find_on_path("node")->string(),
                                   source_path("tests/peers/mcp_http_client.mjs").string()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto result = hm_test::run(argv);
  EXPECT_EQ(result.exit_code, 0) << result.out;
  try {
    return Json::parse(result.out);
  } catch (const std::exception&) {
    ADD_FAILURE() << "the client printed: " << result.out;
    return Json::object();
  }
}

std::vector<Json> McpServiceTest::sdk_calls(const std::vector<Json>& calls) {
  std::vector<std::string> args = {"--url=" + mcp_url(true)};
  for (const auto& call : calls) {
    args.push_back("--call=" + call["name"].get<std::string>() + ":" + call["arguments"].dump());
    // The metadata argument directly follows the call it belongs to.
    if (call.contains("_meta")) args.push_back("--meta=" + call["_meta"].dump());
  }
  Json seen = sdk_client(args);
  if (!seen.contains("calls") || seen["calls"].size() != calls.size()) {
    ADD_FAILURE() << "the client saw: " << seen.dump();
    // One empty object per call keeps the caller's indexing in range after the failure is
    // recorded.
    return std::vector<Json>(calls.size(), Json::object());
  }
  return std::vector<Json>(seen["calls"].begin(), seen["calls"].end());
}

std::string tool_text(const Json& result) {
  // The odd text makes a comparison fail while showing the whole result; an item without text
  // gives an empty string.
  if (!result.contains("content") || result["content"].size() != 1) return "<no single item: " + result.dump() + ">";
  return result["content"][0].value("text", "");
}

}  // namespace hm_test
