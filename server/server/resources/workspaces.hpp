#pragma once

// The workspace routes: the merged list (the default, the built-in folder,
// the registered ones, each place once), register, create, unregister,
// reorder and choose the default. Everything they change is
// "default_workspace" and "workspaces" of settings.json, through its store.

#include "server/api_types.hpp"
#include "server/http/request.hpp"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <string>
#include <variant>

namespace server::resources::workspaces {

// A relative path joined to the process's working directory, then its
// canonical form when it resolves.
std::filesystem::path normalize_workspace_cwd(const std::filesystem::path& path);

// The trimmed name, or the 400 refusal.
std::variant<std::string, http::Response> validate_workspace_name(std::string_view name);

// Throws the settings store's error.
api_types::WorkspacesResponse workspaces_response();

boost::asio::awaitable<http::Reply> list_workspaces_handler();
boost::asio::awaitable<http::Reply> add_workspace_handler(http::Request& request);
boost::asio::awaitable<http::Reply> create_workspace_handler(http::Request& request);
boost::asio::awaitable<http::Reply> remove_workspace_handler(http::Request& request);
boost::asio::awaitable<http::Reply> reorder_workspaces_handler(http::Request& request);
boost::asio::awaitable<http::Reply> set_default_workspace_handler(http::Request& request);

}  // namespace server::resources::workspaces
