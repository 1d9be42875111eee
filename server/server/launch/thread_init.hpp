#pragma once

// The thread a chat client is about to talk to, and the browser-chat id
// under which the chat socket addresses it: an existing thread, one that
// continues an agent's own session, or a new thread that stays a draft of
// the manager until the first message on its route.

#include "common/workspace/threads/runtime.hpp"
#include "server/api_types.hpp"
#include "server/http/request.hpp"
#include "server/launch/plan.hpp"
#include "server/web_server/app_state.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <variant>

namespace server::launch {

// Without surrounding white space; absent when nothing is left.
std::optional<std::string> trimmed(const std::optional<std::string>& text);

api_types::WorkspaceThreadInitResponse web_thread_response(
    const common::workspace::threads::runtime::ThreadRuntime& runtime);

// Every refusal is a 400.
boost::asio::awaitable<common::Result<api_types::WorkspaceThreadInitResponse>> init_workspace_thread(
    web_server::SharedAppState state, api_types::WorkspaceThreadInitRequest request);

boost::asio::awaitable<http::Reply> init_workspace_thread_handler(web_server::SharedAppState state,
                                                                  http::Request& request);

}  // namespace server::launch
