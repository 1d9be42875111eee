#pragma once

// The handlers of the launch-plan, launcher-preference, terminal-session,
// launch-session and thread-initialisation routes, by route.

#include "server/http/request.hpp"
#include "server/web_server/app_state.hpp"
#include "server/web_server/routes.hpp"

#include <optional>

namespace server::launch {

std::optional<http::Handler> handler_for(const web_server::MountedRoute& route,
                                         const web_server::SharedAppState& state);

}  // namespace server::launch
