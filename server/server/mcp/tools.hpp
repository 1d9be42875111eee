#pragma once

// "tools/call": the call's parameters read, routed to one tool by name, and
// every outcome turned into one JSON-RPC answer; the tools that register a
// workspace, prepare a handover and send a file into the running turn, and
// the argument and workspace checks the tools share.

#include "common/json.hpp"
#include "server/web_server/app_state.hpp"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace server::mcp::tools {

using common::Json;

// A tool answers one JSON-RPC envelope for the request's id, its
// `arguments` as sent (not always an object), the params' "_meta" when sent,
// and the service state.
using ToolFn = boost::asio::awaitable<Json> (*)(std::optional<Json> id, Json arguments, std::optional<Json> meta,
                                                web_server::SharedAppState state);

struct ToolEntry {
  std::string_view name;
  ToolFn run;
};

// Every tool by its exact name, in the catalog's order.
std::span<const ToolEntry> tool_table();

// Always exactly one envelope.
boost::asio::awaitable<Json> mcp_tools_call(std::optional<Json> id, std::optional<Json> params,
                                            web_server::SharedAppState state);

// The trimmed text of a string argument that is not blank.
std::optional<std::string> argument_string(const Json& arguments, std::string_view key);
// Any string argument exactly as sent.
std::optional<std::string> raw_string_argument(const Json& arguments, std::string_view key);

// Nothing for a registered workspace (or one below the built-in workspaces
// folder), else the tool error to answer.
std::optional<Json> validate_workspace(const std::filesystem::path& path, const std::optional<Json>& id);

// Whether the settings document lists `path` among its workspaces.
bool workspace_is_registered(const Json& settings, const std::filesystem::path& path);

// The canonical path of a regular file inside the workspace. Throws
// common::Error with the message to show.
std::filesystem::path resolve_workspace_file(const std::filesystem::path& workspace, const std::filesystem::path& file);

// Whether `path` lies at or below `root`, component by component.
bool lies_under(const std::filesystem::path& path, const std::filesystem::path& root);

boost::asio::awaitable<Json> mcp_register_workspace(std::optional<Json> id, Json arguments, std::optional<Json> meta,
                                                    web_server::SharedAppState state);
boost::asio::awaitable<Json> mcp_prepare_handover(std::optional<Json> id, Json arguments, std::optional<Json> meta,
                                                  web_server::SharedAppState state);
boost::asio::awaitable<Json> mcp_send_file(std::optional<Json> id, Json arguments, std::optional<Json> meta,
                                           web_server::SharedAppState state);

}  // namespace server::mcp::tools
