#pragma once

// The MCP server that coding agents reach at "/hm/mcp" (POST: one JSON-RPC
// request, one answer; GET: an event stream that only keeps the connection
// open) and over their own agent-protocol link (AcpMcpDispatcher). Both ways
// answer through the same methods; nothing is kept between requests.

#include "common/agent/runtime.hpp"
#include "common/json.hpp"
#include "server/http/request.hpp"
#include "server/web_server/app_state.hpp"
#include "server/web_server/routes.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace common::workspace::manager {
class WorkspaceThreadManager;
}

namespace server::mcp {

using common::Json;

inline constexpr std::string_view kProtocolVersion = "2025-03-26";
inline constexpr std::string_view kServerName = "hollowmere";
inline constexpr std::string_view kSessionHeader = "mcp-session-id";

Json mcp_initialize_result();
// The initialize envelope with a new "mcp-session-id" header.
http::Response mcp_initialize(const std::optional<Json>& id);
Json mcp_tools_list(const std::optional<Json>& id);

// The envelope of one method call, as both ways in share it; "initialize"
// without its header.
boost::asio::awaitable<Json> dispatch_method(std::optional<Json> id, std::string method, std::optional<Json> params,
                                             web_server::SharedAppState state);

boost::asio::awaitable<http::Reply> mcp_handler(web_server::SharedAppState state, http::Request& request);
// Never ends by itself: a "keepalive" comment every `interval`.
http::Reply mcp_sse_handler(std::chrono::milliseconds interval);
// A POST refused for its token, once its body is read: 401 with the refusal
// envelope, the request's id echoed when the body has one.
boost::asio::awaitable<http::Reply> mcp_refusal_handler(http::Request& request);

// The server behind the agent link; holds the service state weakly, so a
// stopped service is not kept alive by the thread manager.
class AcpMcpDispatcher final : public common::agent::runtime::AcpMcpServer {
 public:
  explicit AcpMcpDispatcher(web_server::WeakAppState state) : state_(std::move(state)) {}
  boost::asio::awaitable<Json> call(std::string method, std::optional<Json> params) override;

 private:
  web_server::WeakAppState state_;
};

// Gives `threads` one dispatcher over the state it is called with.
std::function<void(web_server::WeakAppState)> dispatcher_installer(
    std::shared_ptr<common::workspace::manager::WorkspaceThreadManager> threads);

// This module's handlers for the route table.
std::optional<http::Handler> handler_for(const web_server::MountedRoute& route,
                                         const web_server::SharedAppState& state);

}  // namespace server::mcp
