#pragma once

// The bridge's answer to "which models are there": the profile's bridge
// model routes for the target kind, listed from the profile itself (the
// provider is never asked), in one shape every client reads.

#include "server/http/request.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace server::web_server::api_bridge {

// `route_scope` chooses the calling client's routes; `manual_scope` is
// checked first. `image_input` is the service-side image description.
http::Response models_handler(std::string_view profile_id, std::string_view target_api_type,
                              const std::optional<std::string>& route_scope,
                              const std::optional<std::string>& manual_scope, bool image_input);

}  // namespace server::web_server::api_bridge
