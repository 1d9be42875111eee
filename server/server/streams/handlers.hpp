#pragma once

// The handlers of the live state sockets, the terminal attach socket and the
// bridge recording socket, by route.

#include "server/http/request.hpp"
#include "server/web_server/app_state.hpp"
#include "server/web_server/routes.hpp"

#include <optional>

namespace server::streams {

std::optional<http::Handler> handler_for(const web_server::MountedRoute& route,
                                         const web_server::SharedAppState& state);

}  // namespace server::streams
