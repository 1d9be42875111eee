#pragma once

// The terminal-session routes: start a shell or a coding agent in a terminal
// session of the service, list and delete those sessions, list tmux's
// sessions. Agent sessions run a launch plan built for the "web-pty"
// terminal. Plans are built and terminals started on the blocking pool, so a
// request never holds a thread of the runtime while files are read or a
// child is spawned.

#include "common/pty/runtime.hpp"
#include "common/record.hpp"
#include "server/http/request.hpp"
#include "server/launch/plan.hpp"
#include "server/web_server/app_state.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace server::launch {

inline constexpr std::string_view kWebPtyTerminal = "web-pty";

struct CreateSessionBody {
  std::optional<common::pty::runtime::PtyTool> tool;
  std::optional<std::string> profile_id;
  std::optional<std::string> launch_target;
  std::optional<std::string> resume_session_id;
  std::optional<std::string> project_path;
  std::optional<std::string> tmux_session;
  std::optional<std::string> theme;
  std::optional<std::uint16_t> cols;
  std::optional<std::uint16_t> rows;
};

// Every member optional (null counts as absent), unknown members skipped;
// also a JSON array of exactly the nine, in order.
void read_record(const common::record::Value& v, CreateSessionBody& out);

// The plan's command line: the command (one quoted word when it is a path),
// then every argument as one single-quoted word.
std::string plan_command_line(const BuiltPlan& built);

// Checks the body and starts the session; blocks (plan files, the spawn).
common::Result<api_types::CreateSessionResponse> create_session(common::pty::manager::PtySessionManager& manager,
                                                                const CreateSessionBody& body);

boost::asio::awaitable<http::Reply> list_sessions_handler(web_server::SharedAppState state, http::Request& request);
boost::asio::awaitable<http::Reply> create_session_handler(web_server::SharedAppState state, http::Request& request);
boost::asio::awaitable<http::Reply> delete_session_handler(web_server::SharedAppState state, http::Request& request);
boost::asio::awaitable<http::Reply> list_tmux_sessions_handler(http::Request& request);

}  // namespace server::launch
