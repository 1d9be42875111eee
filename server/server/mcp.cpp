#include "server/mcp.hpp"

#include "common/json.hpp"
#include "common/random.hpp"
#include "common/resources/mcp_tools.hpp"
#include "common/workspace/manager/manager.hpp"
#include "server/http/json_body.hpp"
#include "server/mcp/jsonrpc.hpp"
#include "server/mcp/tools.hpp"
#include "server/web_server/auth.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <limits>
#include <utility>

namespace server::mcp {

namespace asio = boost::asio;
using common::agent::runtime::RpcError;
using jsonrpc::jsonrpc_err;
using jsonrpc::jsonrpc_ok;
using jsonrpc::JsonRpcRequest;

namespace {

constexpr std::string_view kServerVersion = "0.7.25";
constexpr std::string_view kMcpPath = "/hm/mcp";

Json empty_list(std::string_view key) {
  Json out = Json::object();
  out[std::string(key)] = Json::array();
  return out;
}

// The lists this server has none of, by method.
std::optional<std::string_view> empty_list_key(std::string_view method) {
  if (method == "prompts/list") return "prompts";
  if (method == "resources/list") return "resources";
  if (method == "resources/templates/list") return "resourceTemplates";
  return std::nullopt;
}

asio::awaitable<void> keep_alive(http::BodyWriter& writer, std::chrono::milliseconds interval) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(interval);
    co_await timer.async_wait(asio::use_awaitable);
    co_await writer.write(": keepalive\n\n");
  }
}

// The error's code when it is an integer that fits in 32 bits.
std::optional<std::int32_t> link_code(const Json& code) {
  constexpr auto kMin = std::numeric_limits<std::int32_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
  if (code.is_number_unsigned()) {
    const auto value = code.get<std::uint64_t>();
    if (value <= static_cast<std::uint64_t>(kMax)) return static_cast<std::int32_t>(value);
    return std::nullopt;
  }
  if (!code.is_number_integer()) return std::nullopt;
  const auto value = code.get<std::int64_t>();
  if (value < kMin || value > kMax) return std::nullopt;
  return static_cast<std::int32_t>(value);
}

}  // namespace

Json mcp_initialize_result() {
  Json out = Json::object();
  out["protocolVersion"] = kProtocolVersion;
  out["capabilities"] = Json{{"tools", Json::object()}};
  out["serverInfo"] = Json{{"name", kServerName}, {"version", kServerVersion}};
  return out;
}

http::Response mcp_initialize(const std::optional<Json>& id) {
  http::Response response = http::json(http::Status::ok, jsonrpc_ok(id, mcp_initialize_result()));
  response.set(std::string(kSessionHeader), common::random::uuid_v4());
  return response;
}

Json mcp_tools_list(const std::optional<Json>& id) { return jsonrpc_ok(id, common::resources::mcp_tools_list_json()); }

asio::awaitable<Json> dispatch_method(std::optional<Json> id, std::string method, std::optional<Json> params,
                                      web_server::SharedAppState state) {
  if (method == "initialize") co_return jsonrpc_ok(id, mcp_initialize_result());
  if (method == "ping") co_return jsonrpc_ok(id, Json::object());
  if (method == "tools/list") co_return mcp_tools_list(id);
  if (method == "tools/call") {
    Json answer = co_await tools::mcp_tools_call(std::move(id), std::move(params), std::move(state));
    co_return answer;
  }
  if (auto key = empty_list_key(method)) co_return jsonrpc_ok(id, empty_list(*key));
  co_return jsonrpc_err(id, jsonrpc::kMethodNotFound, "Method not found: " + method);
}

asio::awaitable<http::Reply> mcp_handler(web_server::SharedAppState state, http::Request& request) {
  auto body = http::json_body::record_body<JsonRpcRequest>(request);
  if (auto* refused = std::get_if<http::Response>(&body)) co_return std::move(*refused);
  JsonRpcRequest rpc = std::move(std::get<JsonRpcRequest>(body));
  if (rpc.jsonrpc != jsonrpc::kVersion)
    co_return http::json(http::Status::ok, jsonrpc_err(rpc.id, jsonrpc::kInvalidRequest, "Invalid JSON-RPC version"));
  if (rpc.method.starts_with("notifications/")) co_return http::empty(http::Status::accepted);
  if (rpc.method == "initialize") co_return mcp_initialize(rpc.id);
  Json answer = co_await dispatch_method(std::move(rpc.id), rpc.method, std::move(rpc.params), std::move(state));
  co_return http::json(http::Status::ok, answer);
}

http::Reply mcp_sse_handler(std::chrono::milliseconds interval) {
  http::Streamed streamed;
  streamed.head.result(http::Status::ok);
  streamed.head.set(http::Field::content_type, "text/event-stream");
  streamed.head.set(http::Field::cache_control, "no-cache");
  streamed.body = [interval](http::BodyWriter& writer) { return keep_alive(writer, interval); };
  return streamed;
}

asio::awaitable<http::Reply> mcp_refusal_handler(http::Request& request) {
  co_return web_server::auth::mcp_refusal(jsonrpc::id_of_body(request.message.body()));
}

asio::awaitable<Json> AcpMcpDispatcher::call(std::string method, std::optional<Json> params) {
  auto state = state_.lock();
  if (!state) throw RpcError(jsonrpc::kInternalError, "Hollowmere is shutting down");
  Json envelope = co_await dispatch_method(std::nullopt, method, std::move(params), std::move(state));
  if (auto error = envelope.find("error"); error != envelope.end()) {
    std::optional<std::int32_t> code;
    if (error->is_object() && error->contains("code")) code = link_code((*error)["code"]);
    std::string message = "MCP call failed";
    if (error->is_object() && error->contains("message") && (*error)["message"].is_string())
      message = (*error)["message"].get<std::string>();
    throw RpcError(code.value_or(static_cast<std::int32_t>(jsonrpc::kInternalError)), std::move(message));
  }
  auto result = envelope.find("result");
  co_return result == envelope.end() ? Json(nullptr) : *result;
}

std::function<void(web_server::WeakAppState)> dispatcher_installer(
    std::shared_ptr<common::workspace::manager::WorkspaceThreadManager> threads) {
  return [threads = std::move(threads)](web_server::WeakAppState state) {
    if (threads) threads->set_mcp_over_acp(std::make_shared<AcpMcpDispatcher>(std::move(state)));
  };
}

std::optional<http::Handler> handler_for(const web_server::MountedRoute& route,
                                         const web_server::SharedAppState& state) {
  if (route.path != kMcpPath) return std::nullopt;
  if (route.method == http::Verb::get) {
    return [interval = state->mcp_keepalive](http::Request&) { return http::ready(mcp_sse_handler(interval)); };
  }
  return [state](http::Request& request) { return mcp_handler(state, request); };
}

}  // namespace server::mcp
