#pragma once

// The service's resource routes: info and health, settings, the runtime
// lists and levers, model profiles, workspaces and previews. The route table
// asks here for the handler of each of its routes.

#include "server/http/request.hpp"
#include "server/web_server/app_state.hpp"
#include "server/web_server/routes.hpp"

#include <optional>

namespace server::resources {

// The handler of a route of this module, nothing for any other route.
std::optional<http::Handler> handler_for(const web_server::MountedRoute& route,
                                         const web_server::SharedAppState& state);

}  // namespace server::resources
