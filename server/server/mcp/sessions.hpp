#pragma once

// Agents' own sessions as the MCP tools look them up.

#include "server/web_server/app_state.hpp"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <optional>
#include <string>

namespace server::mcp::sessions {

// The most recent session of the agent in the directory, archived ones
// included: the first of the native listing, which lists newest first.
// Nothing when there is none, no thread manager, or the listing fails.
boost::asio::awaitable<std::optional<std::string>> find_latest_session(web_server::SharedAppState state,
                                                                       std::string agent_kind,
                                                                       std::filesystem::path cwd);

}  // namespace server::mcp::sessions
