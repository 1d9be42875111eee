#pragma once

// The bridge's front door: the POST routes of "/hm/bridge/..." (no caller
// key; the local-bridge gate alone decides) and "/hm/local-api/..." (the
// caller's key must be the bridge token, and the scope segment names the
// calling client), each fixing the client's wire protocol by its path.

#include "common/json.hpp"
#include "common/result.hpp"
#include "server/http/request.hpp"
#include "server/web_server/api_bridge/errors.hpp"
#include "server/web_server/app_state.hpp"
#include "server/web_server/routes.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace server::web_server::api_bridge {

inline constexpr std::string_view kBadGeminiRoute =
    "Gemini route must end with {model}:generateContent or {model}:streamGenerateContent";

// The model and stream choice of "{model}:generateContent" or
// "{model}:streamGenerateContent" stored as route metadata in the body and
// in its text (for the translator, which reads the text); anything else
// fails with a 400 refusal (kBadGeminiRoute).
common::Result<void> attach_gemini_route_metadata(common::Json& body, std::string& text, std::string_view model_action);

struct PostRoute {
  BridgeProtocol client_protocol;
  bool local = false;  // a "/hm/local-api/" route: a scope and the caller key
};

boost::asio::awaitable<http::Reply> handle_post_bridge_request(SharedAppState state, PostRoute route,
                                                               http::Request& request);

// The handlers of the bridge's POST routes.
std::optional<http::Handler> handler_for(const MountedRoute& route, const SharedAppState& state);

}  // namespace server::web_server::api_bridge
