/*
 * Pins the JSON-RPC layer on its own, without a service. Envelopes are compared as compact text,
 * so member order counts as well as content. Request parsing is checked for the named and the
 * positional form, along with finding the id of a body that is refused.
 */
#include "server/mcp/jsonrpc.hpp"

#include "common/json.hpp"
#include "common/record.hpp"

#include <gtest/gtest.h>

namespace server::mcp::jsonrpc {
namespace {

using common::Json;

TEST(McpJsonRpc, EnvelopesKeepTheirMemberOrder) {
  EXPECT_EQ(common::json::compact(jsonrpc_ok(Json("a"), Json::object())), R"({"jsonrpc":"2.0","id":"a","result":{}})");
  EXPECT_EQ(common::json::compact(jsonrpc_err(std::nullopt, -32601, "Method not found: x")),
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32601,"message":"Method not found: x"}})");
  EXPECT_EQ(common::json::compact(mcp_text(Json(1), "done")),
            R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"done"}]}})");
  EXPECT_EQ(common::json::compact(mcp_error_text(Json(1), "no")),
            R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"no"}],"isError":true}})");
}

TEST(McpJsonRpc, IdOfARefusedBody) {
  struct Case {
    const char* body;
    std::optional<Json> id;
  };
  // The id is found even where no method is given, and in an array it is the second element. A
  // null id, a batch of two requests, cut-off JSON and an empty body all give none.
  const std::vector<Case> cases = {
      {R"({"jsonrpc":"2.0","id":5,"method":"x"})", Json(5)},
      {R"({"id":"a"})", Json("a")},
      {R"(["2.0",6,"tools/list"])", Json(6)},
      {R"({"id":null})", std::nullopt},
      {R"([{"id":1},{"id":2}])", std::nullopt},
      {"{", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(id_of_body(c.body), c.id) << c.body;
}

TEST(McpJsonRpc, RequestsInBothForms) {
  auto named = common::record::from_text<JsonRpcRequest>(R"({"method":"m","jsonrpc":"2.0","id":null,"params":[1]})");
  EXPECT_EQ(named.method, "m");
  EXPECT_FALSE(named.id);
  EXPECT_EQ(named.params, Json::array({1}));
  auto positional = common::record::from_text<JsonRpcRequest>(R"(["2.0",null,"m"])");
  EXPECT_FALSE(positional.id);
  EXPECT_FALSE(positional.params);
  // Only the method is missing here; the three-element array above parses without params.
  EXPECT_THROW(common::record::from_text<JsonRpcRequest>(R"(["2.0"])"), common::Error);
  EXPECT_THROW(common::record::from_text<JsonRpcRequest>(R"({"jsonrpc":"2.0","method":1})"), common::Error);
}

}  // namespace

}  // namespace server::mcp::jsonrpc
