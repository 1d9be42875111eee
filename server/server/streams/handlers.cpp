#include "server/streams/handlers.hpp"

#include "server/streams/bridge_recorder.hpp"
#include "server/streams/pty_attach.hpp"
#include "server/streams/state_socket.hpp"

namespace server::streams {

std::optional<http::Handler> handler_for(const web_server::MountedRoute& route,
                                         const web_server::SharedAppState& state) {
  if (route.method != http::Verb::get) return std::nullopt;
  if (route.path == "/hm/ws/sessions")
    return state_socket_handler(state, sessions_source(state->pty_manager), "ws/sessions");
  if (route.path == "/hm/ws/tunnels") return state_socket_handler(state, tunnels_source(state->tunnels), "ws/tunnels");
  if (route.path == "/hm/ws/channels")
    return state_socket_handler(state, channels_source(state->channels), "ws/channels");
  if (route.path == "/hm/ws/agents/runtime")
    return state_socket_handler(state, agents_source(state->threads), "ws/agents/runtime");
  if (route.path == "/hm/ws") return attach_handler(state);
  if (route.path == "/hm/ws/bridge-recording" && state->bridge_recorder)
    return web_server::bridge_recording::bridge_recording_ws_handler(state);
  return std::nullopt;
}

}  // namespace server::streams
