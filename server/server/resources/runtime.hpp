#pragma once

// What is running and a few levers on it: the enabled agents, the live
// thread runtimes and their host agents, the tunnels and terminal sessions.

#include "common/json.hpp"
#include "common/pty/session.hpp"
#include "server/http/request.hpp"
#include "server/web_server/app_state.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string_view>

namespace server::resources::runtime {

// The textual forms of a UUID a standard parser takes: hyphenated, 32 digits
// without hyphens, in braces, or after "urn:uuid:"; either case.
std::optional<common::pty::session::SessionId> parse_session_id(std::string_view text);

// The manager's live runtimes as agent runtime rows, in its order; "[]"
// without a manager. A failed listing is {"error": its text}, so that a
// client tells a broken log from no runtimes.
boost::asio::awaitable<common::Json> agent_runtime_rows(
    std::shared_ptr<common::workspace::manager::WorkspaceThreadManager> threads);

boost::asio::awaitable<http::Reply> list_agents_handler();
boost::asio::awaitable<http::Reply> list_agents_runtime_handler(const web_server::AppState& state);
// Stops the thread's host agent process; the thread stays open.
boost::asio::awaitable<http::Reply> shutdown_thread_host_handler(const web_server::AppState& state,
                                                                 http::Request& request);
boost::asio::awaitable<http::Reply> list_tunnels_handler(const web_server::AppState& state);
boost::asio::awaitable<http::Reply> kill_tunnel_handler(const web_server::AppState& state, http::Request& request);
boost::asio::awaitable<http::Reply> kill_pty_handler(const web_server::AppState& state, http::Request& request);

}  // namespace server::resources::runtime
