#include "server/resources/resources.hpp"

#include "server/resources/channels.hpp"
#include "server/resources/previews.hpp"
#include "server/resources/profiles.hpp"
#include "server/resources/runtime.hpp"
#include "server/resources/service.hpp"
#include "server/resources/workspaces.hpp"

#include <string_view>

namespace server::resources {

namespace {

using http::Verb;
using State = web_server::SharedAppState;
using Make = http::Handler (*)(const State&);

// Handlers that read neither the request nor the state, those that read
// only the request, and those that read both.
template <boost::asio::awaitable<http::Reply> (*F)()>
http::Handler plain(const State&) {
  return [](http::Request&) { return F(); };
}
template <boost::asio::awaitable<http::Reply> (*F)(http::Request&)>
http::Handler with_request(const State&) {
  return [](http::Request& request) { return F(request); };
}
template <boost::asio::awaitable<http::Reply> (*F)(const web_server::AppState&)>
http::Handler with_state(const State& state) {
  return [state](http::Request&) { return F(*state); };
}
template <boost::asio::awaitable<http::Reply> (*F)(const web_server::AppState&, http::Request&)>
http::Handler with_both(const State& state) {
  return [state](http::Request& request) { return F(*state, request); };
}

struct Entry {
  Verb method;
  std::string_view path;
  Make make;
};

const Entry kHandlers[] = {
    {Verb::get, "/hm/api/service/health", plain<service::health_handler>},
    {Verb::get, "/hm/api/service/info", with_state<service::info_handler>},
    {Verb::get, "/hm/api/settings", with_request<service::get_settings_handler>},
    {Verb::put, "/hm/api/settings", with_request<service::put_settings_handler>},
    {Verb::patch, "/hm/api/settings", with_request<service::patch_settings_handler>},
    {Verb::post, "/hm/api/settings/reload", plain<service::reload_settings_handler>},
    {Verb::get, "/hm/api/agents", plain<runtime::list_agents_handler>},
    {Verb::get, "/hm/api/agents/runtime", with_state<runtime::list_agents_runtime_handler>},
    {Verb::post, "/hm/api/workspace-threads/{thread_id}/shutdown-host",
     with_both<runtime::shutdown_thread_host_handler>},
    {Verb::get, "/hm/api/tunnels", with_state<runtime::list_tunnels_handler>},
    {Verb::delete_, "/hm/api/tunnels/{provider}", with_both<runtime::kill_tunnel_handler>},
    {Verb::delete_, "/hm/api/pty/{session_id}", with_both<runtime::kill_pty_handler>},
    {Verb::get, "/hm/api/profiles", plain<profiles::list_profiles_handler>},
    {Verb::get, "/hm/api/model-profiles", with_request<profiles::list_model_profiles_handler>},
    {Verb::post, "/hm/api/model-profiles", with_request<profiles::create_model_profile_handler>},
    {Verb::put, "/hm/api/model-profiles/order", with_request<profiles::reorder_model_profiles_handler>},
    {Verb::get, "/hm/api/model-profiles/{id}", with_request<profiles::get_model_profile_handler>},
    {Verb::put, "/hm/api/model-profiles/{id}", with_request<profiles::update_model_profile_handler>},
    {Verb::delete_, "/hm/api/model-profiles/{id}", with_request<profiles::delete_model_profile_handler>},
    {Verb::get, "/hm/api/workspaces", plain<workspaces::list_workspaces_handler>},
    {Verb::post, "/hm/api/workspaces", with_request<workspaces::add_workspace_handler>},
    {Verb::post, "/hm/api/workspaces/create", with_request<workspaces::create_workspace_handler>},
    {Verb::post, "/hm/api/workspaces/remove", with_request<workspaces::remove_workspace_handler>},
    {Verb::put, "/hm/api/workspaces/order", with_request<workspaces::reorder_workspaces_handler>},
    {Verb::put, "/hm/api/workspaces/default", with_request<workspaces::set_default_workspace_handler>},
    {Verb::get, "/hm/api/previews", with_state<previews::list_previews_handler>},
    {Verb::delete_, "/hm/api/previews/{slug}", with_request<previews::delete_preview_handler>},
};

}  // namespace

std::optional<http::Handler> handler_for(const web_server::MountedRoute& route, const State& state) {
  if (auto handler = channels::handler_for(route, state)) return handler;
  for (const auto& entry : kHandlers)
    if (entry.method == route.method && entry.path == route.path) return entry.make(state);
  return std::nullopt;
}

}  // namespace server::resources
