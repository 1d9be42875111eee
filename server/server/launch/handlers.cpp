#include "server/launch/handlers.hpp"

#include "server/launch/plan.hpp"
#include "server/launch/sessions.hpp"

namespace server::launch {

std::optional<http::Handler> handler_for(const web_server::MountedRoute& route,
                                         const web_server::SharedAppState& state) {
  using http::Verb;
  if (route.method == Verb::post && route.path == "/hm/api/launcher/plan") return plan_handler;
  if (route.path == "/hm/api/sessions") {
    if (route.method == Verb::get) return [state](http::Request& r) { return list_sessions_handler(state, r); };
    if (route.method == Verb::post) return [state](http::Request& r) { return create_session_handler(state, r); };
  }
  if (route.method == Verb::delete_ && route.path == "/hm/api/sessions/{session_id}")
    return [state](http::Request& r) { return delete_session_handler(state, r); };
  if (route.method == Verb::get && route.path == "/hm/api/tmux/sessions") return list_tmux_sessions_handler;
  return std::nullopt;
}

}  // namespace server::launch
