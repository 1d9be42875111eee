#pragma once

// The MCP servers an agent's sessions are offered beside the caller's own.

#include "common/json.hpp"

#include <cstdint>
#include <string_view>

namespace common::agent::runtime {

// Agents that read a project's MCP configuration only in folders the user
// trusts (Gemini CLI): the built-in server reaches them as a session's own.
inline constexpr std::string_view kSessionMcpAgents[] = {"gemini"};

// The built-in server as an agent-protocol "http" MCP server: the local
// service's MCP address with the MCP token as its bearer header.
Json http_mcp_server(std::uint16_t port, std::string_view token);

// What every session request of the agent adds: acp_mcp_servers; else, for
// one of kSessionMcpAgents that takes MCP over HTTP
// (agentCapabilities.mcpCapabilities.http), the built-in server over HTTP
// with the MCP credential of the auth file (none without one).
Json session_mcp_servers(std::string_view agent_id, const Json& initialize_response);

}  // namespace common::agent::runtime
