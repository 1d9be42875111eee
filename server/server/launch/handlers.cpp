#include "server/launch/handlers.hpp"

#include "server/launch/launch_sessions.hpp"
#include "server/launch/plan.hpp"
#include "server/launch/preferences.hpp"
#include "server/launch/sessions.hpp"
#include "server/launch/thread_init.hpp"

namespace server::launch {

namespace asio = boost::asio;

namespace {

std::optional<http::Handler> preference_handler(const web_server::MountedRoute& route) {
  using http::Verb;
  if (route.method == Verb::get && route.path == "/hm/api/launcher/preferences")
    return get_launcher_preferences_handler;
  if (route.method != Verb::put) return std::nullopt;
  static const std::pair<std::string_view, http::Handler> kSetters[] = {
      {"/hm/api/launcher/default-agent", set_default_launch_handler},
      {"/hm/api/launcher/agent-profile", set_agent_profile_handler},
      {"/hm/api/launcher/agent-workspace", set_agent_workspace_handler},
      {"/hm/api/launcher/agent-launch-args", set_agent_launch_args_handler},
      {"/hm/api/launcher/selected-agent", set_selected_agent_handler},
      {"/hm/api/launcher/local-agent-api", set_local_agent_api_handler},
      {"/hm/api/launcher/local-agent-api/agent", set_local_agent_api_agent_handler},
      {"/hm/api/launcher/profile-connection", set_profile_connection_handler},
  };
  for (const auto& [path, handler] : kSetters)
    if (route.path == path) return handler;
  return std::nullopt;
}

}  // namespace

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
  if (auto handler = preference_handler(route)) return handler;
  using StateHandler = asio::awaitable<http::Reply> (*)(web_server::SharedAppState, http::Request&);
  static const std::pair<std::string_view, StateHandler> kWithState[] = {
      {"/hm/api/agents/{agent_id}/launch-sessions", list_launch_sessions_handler},
      {"/hm/api/launch-sessions", list_launch_sessions_batch_handler},
      {"/hm/api/agents/{agent_id}/launch-sessions/{session_id}/archive", archive_launch_session_handler},
      {"/hm/api/agents/{agent_id}/launch-sessions/{session_id}/unarchive", unarchive_launch_session_handler},
      {"/hm/api/workspace-threads/init", init_workspace_thread_handler},
  };
  for (const auto& [path, handler] : kWithState)
    if (route.path == path) return [state, handler](http::Request& r) { return handler(state, r); };
  return std::nullopt;
}

}  // namespace server::launch
