#pragma once

// The tool that tells an agent its own session id: taken from what the agent
// passes, from the live thread of its chat route, from Codex's request
// metadata, or from the agent's own session store, in that order. A found id
// is recorded against the agent's launch when the call names one.

#include "common/json.hpp"
#include "common/routing.hpp"
#include "server/mcp/tools.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace server::mcp::session_identity {

using common::Json;

// The session id Codex puts into the `_meta` of its calls, if any.
std::optional<std::string> codex_session_id_from_mcp_metadata(const std::optional<Json>& metadata);

// The agent session of the live thread attached to the route; none when no
// thread is attached, its runtime is not live or has no session yet.
// Creates nothing.
boost::asio::awaitable<std::optional<std::string>> session_id_from_route(const web_server::AppState& state,
                                                                         const common::routing::RouteKey& route);

// Records the session against `launch_id` (else `launchId`) when the call
// names a launch and an agent (the call's, else `launch_target`); a failure
// is logged, never reported.
void record_mcp_session_observation(const Json& arguments, const std::optional<std::string>& agent_kind,
                                    std::string_view session_id, std::string_view source);

// The tool's answer to one call.
boost::asio::awaitable<Json> mcp_get_session_id(std::optional<Json> id, Json arguments, std::optional<Json> meta,
                                                web_server::SharedAppState state);

}  // namespace server::mcp::session_identity
