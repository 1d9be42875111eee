#pragma once

// GET "/hm/api/usage": the usage log's totals for a range of days.

#include "server/http/router.hpp"
#include "server/web_server/app_state.hpp"
#include "server/web_server/routes.hpp"

#include <optional>

namespace server::usage {

inline constexpr std::string_view kUsagePath = "/hm/api/usage";

std::optional<http::Handler> handler_for(const web_server::MountedRoute& route,
                                         const web_server::SharedAppState& state);

}  // namespace server::usage
