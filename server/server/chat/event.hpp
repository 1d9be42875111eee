#pragma once

// Between the browser-chat channel and a chat socket: every channel output
// becomes one chat event frame, and a browser's permission answer is matched
// with the route's pending request before it reaches the waiting agent.

#include "common/channels/types.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "server/api_types/chat_event.hpp"
#include "server/chat/input.hpp"
#include "server/web_server/app_state.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace server::web_server::ws_chat {

namespace event {

// Never drops an output; the route is not copied (a socket serves one).
api_types::ChatEvent output_to_chat_event(common::channels::types::ChannelOutput output);
// The text frame of output_to_chat_event(output), byte for byte, written
// without a copy of the output: an agent's notification goes out as it is.
// Fails as chat_frame does (text that is not UTF-8).
common::Result<std::string> output_frame(const common::channels::types::ChannelOutput& output);

// "Permission response for request `<id>` was ignored: <reason>".
api_types::ChatEvent permission_response_error_event(std::string_view request_id, std::string_view reason);

}  // namespace event

namespace bound {

// Clears the route's pending request first, so that a second answer with
// the same id finds nothing; then hands the answer to the plug-in host. The
// failure's text is the reason to show.
boost::asio::awaitable<common::Result<void>> respond_to_web_permission(const AppState& state,
                                                                       common::routing::RouteKey route,
                                                                       std::string request_id, common::Json response);

// A chat bound to one thread chooses no agent, profile, mode or session.
namespace bound_input {
struct Message {
  common::channels::types::ChannelInput input;  // its agent removed
};
using Cancel = input::frame::Cancel;
using PermissionResponse = input::frame::PermissionResponse;
}  // namespace bound_input
using BoundChatInput = std::variant<bound_input::Message, bound_input::Cancel, bound_input::PermissionResponse>;

std::optional<BoundChatInput> parse_bound_chat_input(const common::routing::RouteKey& route, const std::string& sender,
                                                     std::string_view text);

}  // namespace bound

}  // namespace server::web_server::ws_chat
