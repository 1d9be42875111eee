#pragma once

// The two calls that bind a chat route to an agent session: taking over an
// agent's own session and starting the thread's host agent for the route,
// its replay going to one socket's queue when a sink is given.

#include "common/result.hpp"
#include "common/workspace/threads/runtime.hpp"
#include "server/chat/connection.hpp"
#include "server/chat/selection.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>

namespace server::web_server::ws_chat {

using common::workspace::threads::runtime::ThreadRuntime;

boost::asio::awaitable<common::Result<std::shared_ptr<ThreadRuntime>>> attach_session(const AppState& state,
                                                                                      const RouteKey& route,
                                                                                      const WebSessionResume& choice);

// True once the host agent's session is up and announced; false when the
// start stopped early after telling the route why.
boost::asio::awaitable<common::Result<bool>> start_for_socket(const AppState& state,
                                                              std::shared_ptr<ThreadRuntime> runtime,
                                                              const RouteKey& route,
                                                              std::optional<ReplaySink> replay_sink);

}  // namespace server::web_server::ws_chat
