#include "server/chat/delivery.hpp"

#include "common/channels/manager.hpp"
#include "common/logging.hpp"
#include "common/workspace/manager/bindings.hpp"

namespace server::web_server::ws_chat {

namespace asio = boost::asio;
namespace types = common::channels::types;

asio::awaitable<bool> send_frame(http::WebSocket& socket, const common::Result<std::string>& frame) {
  if (!frame) {
    common::logging::get("server::web_server::ws_chat")
        ->error(common::logging::with_fields("ws_chat serialize failed",
                                             {common::logging::display("error", frame.error().what())}));
    co_return true;
  }
  const bool sent = co_await socket.write(*frame, true);
  co_return sent;
}

asio::awaitable<bool> send_event(http::WebSocket& socket, const api_types::ChatEvent& event) {
  const auto frame = api_types::chat_frame(event);
  const bool sent = co_await send_frame(socket, frame);
  co_return sent;
}

void enqueue_channel_input(const AppState& state, ChannelInput input) {
  if (!state.channels) return;
  state.channels->handle_input(std::move(input));
}

bool route_still_listening(const RouteKey& route, bool has_connections) {
  namespace manager = common::workspace::manager;
  if (route.channel_kind == manager::kWebChannel || route.channel_kind == manager::kTuiChannel) return has_connections;
  return true;
}

}  // namespace server::web_server::ws_chat
