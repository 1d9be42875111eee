// The MCP endpoint against the real service: the official MCP client, and
// requests written by hand for what a well-behaved client never sends.

#include "common/json.hpp"
#include "mcp_peer.hpp"
#include "support/http_client.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <regex>
#include <string>
#include <string_view>

namespace {

using common::Json;
using hm_test::Headers;
using namespace std::chrono_literals;

// Checks the MCP endpoint from two sides: sdk_client() runs the official client and returns what
// it saw as JSON, while post(), HttpClient and a bare socket send requests such a client would
// not. Most tests walk a table of cases and name the failing one by its what. The order in which
// the service decides shows in the statuses: authorisation first (401), then content type (415),
// JSON syntax (400) and the shape of the request (422), and last the JSON-RPC errors, which travel
// in a 200. The names below are in the order the service lists its tools, and tests index by it.
const std::vector<std::string> kToolNames = {
    "hm_mcp_get_session_id",       "hm_mcp_send_file",          "hm_mcp_prepare_handover", "hm_mcp_register_workspace",
    "hm_mcp_initialize_subagents", "hm_mcp_wait_for_subagents", "hm_mcp_preview"};
// Compared as a whole array with each tool's enum, so the order counts as well as the ids.
const Json kAgentIds = {"hm-agent", "claude",   "claude-desktop", "codex", "codex-desktop", "pi",
                        "gemini",   "opencode", "cursor",         "kiro",  "qwen-code"};

class McpEndpoint : public hm_test::McpServiceTest {
 protected:
  void SetUp() override { start_mcp(); }
};

TEST_F(McpEndpoint, OfficialClientNegotiatesPingsAndListsTheSevenTools) {
  if (auto missing = sdk_missing()) GTEST_SKIP() << *missing;
  struct Case {
    const char* what;
    std::vector<std::string> args;
  };
  // The token may come in the Authorization header or in the URL: the second case passes no
  // bearer, so its URL has to carry it.
  const std::vector<Case> cases = {
      {"bearer", {"--url=" + mcp_url(false), "--bearer=" + mcp_token()}},
      {"query", {"--url=" + mcp_url(true)}},
  };
  for (const auto& c : cases) {
    const Json seen = sdk_client(c.args);
    // Stops here when the client could not connect, since the members read below would then be
    // absent.
    ASSERT_FALSE(seen.contains("connectError")) << c.what << ": " << seen.dump();
    EXPECT_EQ(seen["protocolVersion"], "2025-03-26") << c.what;
    EXPECT_EQ(seen["serverInfo"]["name"], "hollowmere") << c.what;
    EXPECT_EQ(seen["ping"], Json::object()) << c.what;
    // The count is asserted before the loop indexes both lists side by side.
    ASSERT_EQ(seen["tools"].size(), kToolNames.size()) << c.what;
    for (std::size_t i = 0; i < kToolNames.size(); ++i) EXPECT_EQ(seen["tools"][i]["name"], kToolNames[i]) << c.what;
    // Every agent kind the client may pass is one of the catalog's ids.
    const Json& tools = seen["tools"];
    // Positions 0, 2 and 6 are hm_mcp_get_session_id, hm_mcp_prepare_handover and hm_mcp_preview,
    // which take agent_kind directly. Position 4, hm_mcp_initialize_subagents, takes it inside
    // each item of its agents array.
    for (const auto& kind :
         {tools[0]["inputSchema"]["properties"]["agent_kind"], tools[2]["inputSchema"]["properties"]["agent_kind"],
          tools[6]["inputSchema"]["properties"]["agent_kind"],
          tools[4]["inputSchema"]["properties"]["agents"]["items"]["properties"]["agent_kind"]})
      EXPECT_EQ(kind["enum"], kAgentIds) << c.what;
  }
}

TEST_F(McpEndpoint, OfficialClientWithTheServiceTokenIsToldToRestart) {
  if (auto missing = sdk_missing()) GTEST_SKIP() << *missing;
  // The daemon's own token is not the MCP one and must not open this endpoint.
  const Json seen = sdk_client({"--url=" + mcp_url(false), "--bearer=" + daemon_->token().value()});
  ASSERT_TRUE(seen.contains("connectError")) << seen.dump();
  // The message is searched for, not compared, because the client may put its own words round it.
  EXPECT_NE(seen["connectError"].get<std::string>().find("Unauthorized \u2014 Hollowmere MCP requires a token"),
            std::string::npos)
      << seen.dump();
}

TEST_F(McpEndpoint, EachRequestGetsOneEnvelope) {
  struct Case {
    const char* what;
    std::string body;
    Json id;
    std::optional<std::int64_t> code;  // else a result
    std::string message;
  };
  // The id comes back as sent, whatever its JSON type, and a missing one comes back as null with a
  // result still given. A positional body is version, id, method and then params. The version is
  // checked before the method, so a notification of version 1.0 gets error -32600 and not the
  // silent 202. Method names are case-sensitive: Tools/list is unknown.
  const std::vector<Case> cases = {
      {"id 0", R"({"jsonrpc":"2.0","id":0,"method":"ping"})", 0, std::nullopt, ""},
      {"a text id", R"({"jsonrpc":"2.0","id":"a","method":"tools/list"})", "a", std::nullopt, ""},
      {"an object id", R"({"jsonrpc":"2.0","id":{"k":[1]},"method":"ping"})", Json{{"k", {1}}}, std::nullopt, ""},
      {"a null id", R"({"jsonrpc":"2.0","id":null,"method":"ping"})", nullptr, std::nullopt, ""},
      {"no id", R"({"jsonrpc":"2.0","method":"tools/list"})", nullptr, std::nullopt, ""},
      {"positional", R"(["2.0",5,"tools/list"])", 5, std::nullopt, ""},
      {"positional with params", R"(["2.0","p","prompts/list",{}])", "p", std::nullopt, ""},
      {"version 1.0", R"({"jsonrpc":"1.0","id":3,"method":"tools/list"})", 3, -32600, "Invalid JSON-RPC version"},
      {"a notification of version 1.0", R"({"jsonrpc":"1.0","id":1,"method":"notifications/initialized"})", 1, -32600,
       "Invalid JSON-RPC version"},
      {"an unknown method", R"({"jsonrpc":"2.0","id":9,"method":"Tools/list"})", 9, -32601,
       "Method not found: Tools/list"},
      {"members beyond the record", R"({"jsonrpc":"2.0","id":2,"method":"ping","extra":true})", 2, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto reply = post(c.body);
    // A JSON-RPC error is still an HTTP 200; the failure is told only in the envelope.
    ASSERT_EQ(reply.status, 200) << c.what << ": " << reply.body;
    const Json envelope = Json::parse(reply.body);
    EXPECT_EQ(envelope["jsonrpc"], "2.0") << c.what;
    EXPECT_EQ(envelope["id"], c.id) << c.what;
    if (c.code) {
      // The whole error object is compared, so a further member beside code and message would fail
      // the test.
      EXPECT_EQ(envelope["error"], (Json{{"code", *c.code}, {"message", c.message}})) << c.what;
      EXPECT_FALSE(envelope.contains("result")) << c.what;
    } else {
      EXPECT_TRUE(envelope.contains("result")) << c.what << ": " << reply.body;
    }
  }
}

TEST_F(McpEndpoint, MethodResults) {
  const auto result = [&](const char* method) {
    return rpc({{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}})["result"];
  };
  EXPECT_EQ(result("ping"), Json::object());
  // Prompts and resources are answered with empty lists, not with method not found.
  EXPECT_EQ(result("prompts/list"), (Json{{"prompts", Json::array()}}));
  EXPECT_EQ(result("resources/list"), (Json{{"resources", Json::array()}}));
  EXPECT_EQ(result("resources/templates/list"), (Json{{"resourceTemplates", Json::array()}}));
  EXPECT_EQ(result("tools/list")["tools"].size(), 7u);
}

TEST_F(McpEndpoint, BodiesThatAreNoRequest) {
  struct Case {
    const char* what;
    std::string content_type;
    std::string body;
    int status;
    // Only the start of the message is compared, as parser details may follow it. Empty means the
    // text is not checked.
    std::string begins;
  };
  // Text that is not JSON, or has more after it, is 400; valid JSON of the wrong shape is 422. A
  // batch is an array like the positional form, but its first element is an object where the
  // version belongs. A method under notifications/ is accepted with 202 even with an id and an
  // unknown name. A type ending in +json passes, while text/plain is refused whatever the body
  // holds.
  const std::vector<Case> cases = {
      {"a notification with an id", "application/json", R"({"jsonrpc":"2.0","id":7,"method":"notifications/x"})", 202,
       ""},
      {"a batch", "application/json",
       R"([{"jsonrpc":"2.0","id":1,"method":"ping"},{"jsonrpc":"2.0","id":2,"method":"ping"}])", 422,
       "Failed to deserialize the JSON body into the target type"},
      {"a member twice", "application/json", R"({"jsonrpc":"2.0","id":1,"method":"ping","method":"x"})", 422,
       "Failed to deserialize the JSON body into the target type"},
      {"no method", "application/json", R"({"jsonrpc":"2.0","id":1})", 422,
       "Failed to deserialize the JSON body into the target type"},
      {"positional without an id", "application/json", R"(["2.0"])", 422,
       "Failed to deserialize the JSON body into the target type"},
      {"not JSON", "application/json", R"({"jsonrpc":)", 400, "Failed to parse the request body as JSON"},
      {"trailing text", "application/json", R"({"jsonrpc":"2.0","method":"ping"} x)", 400,
       "Failed to parse the request body as JSON"},
      {"a JSON suffix type", "application/vnd.mcp+json", R"({"jsonrpc":"2.0","id":1,"method":"ping"})", 200, ""},
      {"plain text", "text/plain", R"({"jsonrpc":"2.0","id":1,"method":"ping"})", 415,
       "Expected request with `Content-Type: application/json`"},
  };
  for (const auto& c : cases) {
    // The MCP token goes with each case, so that a refusal is about the body or its type and not a
    // 401.
    auto reply = post(c.body, {{"Authorization", "Bearer " + mcp_token()}, {"Content-Type", c.content_type}});
    EXPECT_EQ(reply.status, c.status) << c.what << ": " << reply.body;
    if (c.status == 202) {
      EXPECT_TRUE(reply.body.empty()) << c.what;
    }
    if (!c.begins.empty()) {
      EXPECT_TRUE(reply.body.starts_with(c.begins)) << c.what << ": " << reply.body;
    }
  }
}

TEST_F(McpEndpoint, InitializeGivesTheSameResultUnderAFreshSessionIdEachTime) {
  // The client asks for version 1999 and is answered with 2025-03-26: the server states its own
  // version and does not echo the request's.
  const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"1999"}})";
  auto first = post(body);
  auto second = post(body);
  ASSERT_EQ(first.status, 200);
  // Equal bodies mean that the session id, which differs each time, appears in the header alone.
  EXPECT_EQ(first.body, second.body);
  EXPECT_EQ(Json::parse(first.body)["result"], (Json{{"protocolVersion", "2025-03-26"},
                                                     {"capabilities", {{"tools", Json::object()}}},
                                                     {"serverInfo", {{"name", "hollowmere"}, {"version", "0.7.25"}}}}));
  // The form of a random UUID, version 4: the third group begins with 4 and the fourth with 8, 9,
  // a or b.
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  auto a = first.header("mcp-session-id");
  auto b = second.header("mcp-session-id");
  // Both headers must be present before they are dereferenced.
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(std::regex_match(*a, uuid)) << *a;
  EXPECT_NE(*a, *b);
  // The header is never read back.
  auto later = post(R"({"jsonrpc":"2.0","id":2,"method":"ping"})", {{"Authorization", "Bearer " + mcp_token()},
                                                                    {"Content-Type", "application/json"},
                                                                    {"mcp-session-id", "invented"}});
  EXPECT_EQ(Json::parse(later.body)["result"], Json::object());
}

TEST_F(McpEndpoint, RefusedRequestsAre401WithTheirId) {
  struct Case {
    const char* what;
    std::string method;
    Headers headers;
    std::string body;
    Json id;
  };
  const Headers json = {{"Content-Type", "application/json"}};
  const Headers service = {{"Authorization", "Bearer " + daemon_->token().value()},
                           {"Content-Type", "application/json"}};
  // The id is taken from the body even though the request is refused, in the positional form too;
  // where none can be read it is null. A broken body and a missing content type still give 401, so
  // the token is judged before either. The GET that would open the event stream is held to the
  // same rule.
  const std::vector<Case> cases = {
      {"the service token", "POST", service, R"({"jsonrpc":"2.0","id":5,"method":"tools/list"})", 5},
      {"no token, a text id", "POST", json, R"({"jsonrpc":"2.0","id":"x","method":"initialize"})", "x"},
      {"positional", "POST", json, R"(["2.0",6,"tools/list"])", 6},
      {"a body that is no JSON", "POST", json, "{", nullptr},
      {"no body", "POST", {}, "", nullptr},
      {"an event stream", "GET", service, "", nullptr},
  };
  for (const auto& c : cases) {
    // Method and headers differ by case, and one sends no headers at all, so the request is put
    // together here.
    auto reply = hm_test::HttpClient(port_).request(c.method, "/hm/mcp", c.headers, c.body);
    EXPECT_EQ(reply.status, 401) << c.what;
    const Json envelope = Json::parse(reply.body);
    EXPECT_EQ(envelope["id"], c.id) << c.what;
    EXPECT_EQ(envelope["error"]["code"], -32001) << c.what;
    EXPECT_TRUE(envelope["error"]["message"].get<std::string>().starts_with("Unauthorized")) << c.what;
  }
}

// In an event stream a line that begins with a colon is a comment, and the empty line after it
// closes the block. Only complete ones are counted, so a comment cut off at the end of the text
// adds nothing.
std::size_t keepalive_comments(std::string_view body) {
  std::size_t comments = 0;
  for (std::size_t at = body.find(": keepalive\n\n"); at != std::string_view::npos;
       at = body.find(": keepalive\n\n", at + 1))
    ++comments;
  return comments;
}

// Reads what the stream sends, over a socket of its own, until `enough` says
// so or `span` has passed.
std::string read_stream(std::uint16_t port, const std::string& request, std::chrono::milliseconds span,
                        const std::function<bool(const std::string&)>& enough) {
  // The stream has no end of its own to wait for, so a plain socket is read for as long as the
  // caller wants.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(::send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  std::string seen;
  const auto until = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    // A negative timeout would make poll wait without limit, and a remainder such as 0.4 ms is cut
    // to 0, so at least 1 ms is passed. A timeout goes back to the loop condition, which ends the
    // wait.
    if (::poll(&p, 1, static_cast<int>(std::max<long>(left.count(), 1))) <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    // Zero means the server closed the stream and a negative value an error; either way the text
    // read so far is returned.
    if (n <= 0) break;
    seen.append(buffer, static_cast<std::size_t>(n));
    // The predicate gets all the text so far and not the last piece, because a comment may be
    // split over two reads.
    if (enough(seen)) break;
  }
  ::close(fd);
  return seen;
}

TEST_F(McpEndpoint, EventStreamOnlyKeepsTheConnectionAlive) {
  const std::string request =
      "GET /hm/mcp?token=" + mcp_token() + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n\r\n";
  // Two comments at the keep-alive interval; the limit is only for a stream
  // that sends none, since a busy machine may delay each one.
  const std::string seen = read_stream(port_, request, 10s, [](const std::string& text) {
    // Counting starts after the response head, whose closing blank line is 4 characters long.
    // Until that has arrived the answer is no.
    const auto head_end = text.find("\r\n\r\n");
    return head_end != std::string::npos && keepalive_comments(std::string_view(text).substr(head_end + 4)) >= 2;
  });
  // The stream may also have stopped at the time limit, so the head and the count are checked
  // again on what was really read.
  const auto head_end = seen.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos) << seen;
  const std::string head = seen.substr(0, head_end);
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200")) << head;
  EXPECT_NE(head.find("text/event-stream"), std::string::npos) << head;
  const std::string body = seen.substr(head_end + 4);
  EXPECT_GE(keepalive_comments(body), 2u) << body;
  // Neither a data nor an event field may appear: the stream carries comments and no messages.
  EXPECT_EQ(body.find("data:"), std::string::npos) << body;
  EXPECT_EQ(body.find("event:"), std::string::npos) << body;
}

}  // namespace
