#pragma once

// The JSON-RPC 2.0 side of the MCP server: the request record an HTTP body
// decodes to, and the envelopes every method and tool answers with. Both the
// HTTP route and the agent-link dispatcher build their answers here.

#include "common/json.hpp"
#include "common/record.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace server::mcp::jsonrpc {

using common::Json;

inline constexpr std::string_view kVersion = "2.0";

inline constexpr std::int64_t kInvalidRequest = -32600;
inline constexpr std::int64_t kMethodNotFound = -32601;
inline constexpr std::int64_t kInvalidParams = -32602;
inline constexpr std::int64_t kInternalError = -32603;

// Also read in positional form: [jsonrpc, id, method, params?], where the id
// must be there (null allowed). An id of null is no id.
struct JsonRpcRequest {
  std::string jsonrpc;
  std::optional<Json> id;
  std::string method;
  std::optional<Json> params;
};

void read_record(const common::record::Value& v, JsonRpcRequest& out);

// {"jsonrpc", "id", "result"}; a missing id is written as null.
Json jsonrpc_ok(const std::optional<Json>& id, Json result);
// {"jsonrpc", "id", "error": {"code", "message"}}.
Json jsonrpc_err(const std::optional<Json>& id, std::int64_t code, std::string message);
// A tool result of one text item.
Json mcp_text(const std::optional<Json>& id, std::string text);
// The same, marked "isError": the tool ran and could not do its job.
Json mcp_error_text(const std::optional<Json>& id, std::string text);

// The id of a body that parses as JSON, read as a request would read it
// (the member "id" of an object, the second item of an array); nothing
// otherwise.
std::optional<Json> id_of_body(std::string_view body);

}  // namespace server::mcp::jsonrpc
