#include "server/web_server/routes.hpp"

#include "common/error.hpp"
#include "server/chat/socket.hpp"
#include "server/http/static_files.hpp"
#include "server/launch/handlers.hpp"
#include "server/mcp.hpp"
#include "server/preview/handlers.hpp"
#include "server/preview/server_proxy.hpp"
#include "server/preview/upstream.hpp"
#include "server/resources/resources.hpp"
#include "server/streams/handlers.hpp"
#include "server/uploads/handlers.hpp"
#include "server/usage/routes.hpp"
#include "server/web_server/api_bridge/caller.hpp"
#include "server/web_server/api_bridge/local_agent/routes.hpp"
#include "server/web_server/api_bridge/routes.hpp"
#include "server/web_server/dashboard.hpp"
#include "server/web_server/pair.hpp"

#include <memory>
#include <set>
#include <string_view>
#include <type_traits>

namespace server::web_server {

namespace asio = boost::asio;
using http::Verb;

namespace {

using Group = RouteGroup;

// Paths as served, with the "/hm" prefix.
const MountedRoute kRoutes[] = {
    // Token group.
    {Verb::get, "/hm/api/service/info", Group::Token},
    {Verb::get, "/hm/api/settings", Group::Token},
    {Verb::put, "/hm/api/settings", Group::Token},
    {Verb::patch, "/hm/api/settings", Group::Token},
    {Verb::get, "/hm/api/sessions", Group::Token},
    {Verb::post, "/hm/api/sessions", Group::Token},
    {Verb::delete_, "/hm/api/sessions/{session_id}", Group::Token},
    {Verb::post, "/hm/api/launch-sessions", Group::Token},
    {Verb::get, "/hm/api/agents/{agent_id}/launch-sessions", Group::Token},
    {Verb::post, "/hm/api/agents/{agent_id}/launch-sessions/{session_id}/archive", Group::Token},
    {Verb::post, "/hm/api/agents/{agent_id}/launch-sessions/{session_id}/unarchive", Group::Token},
    {Verb::post, "/hm/api/chat/uploads", Group::Token, kUploadBodyLimit},
    {Verb::get, "/hm/api/chat/files/download", Group::Token},
    {Verb::get, "/hm/api/tmux/sessions", Group::Token},
    {Verb::get, "/hm/api/agents", Group::Token},
    {Verb::get, "/hm/api/profiles", Group::Token},
    {Verb::get, "/hm/api/model-profiles", Group::Token},
    {Verb::post, "/hm/api/model-profiles", Group::Token},
    {Verb::put, "/hm/api/model-profiles/order", Group::Token},
    {Verb::get, "/hm/api/model-profiles/{id}", Group::Token},
    {Verb::put, "/hm/api/model-profiles/{id}", Group::Token},
    {Verb::delete_, "/hm/api/model-profiles/{id}", Group::Token},
    {Verb::get, "/hm/api/launcher/preferences", Group::Token},
    {Verb::put, "/hm/api/launcher/default-agent", Group::Token},
    {Verb::put, "/hm/api/launcher/agent-profile", Group::Token},
    {Verb::put, "/hm/api/launcher/agent-workspace", Group::Token},
    {Verb::put, "/hm/api/launcher/agent-launch-args", Group::Token},
    {Verb::put, "/hm/api/launcher/selected-agent", Group::Token},
    {Verb::put, "/hm/api/launcher/local-agent-api", Group::Token},
    {Verb::put, "/hm/api/launcher/local-agent-api/agent", Group::Token},
    {Verb::put, "/hm/api/launcher/profile-connection", Group::Token},
    {Verb::post, "/hm/api/launcher/plan", Group::Token},
    {Verb::post, "/hm/api/workspace-threads/init", Group::Token},
    {Verb::get, "/hm/ws", Group::Token},
    {Verb::get, "/hm/ws/chat", Group::Token},
    {Verb::get, "/hm/ws/channels", Group::Token},
    {Verb::get, "/hm/ws/tunnels", Group::Token},
    {Verb::get, "/hm/ws/sessions", Group::Token},
    {Verb::get, "/hm/ws/agents/runtime", Group::Token},
    {Verb::get, "/hm/ws/bridge-recording", Group::Token},
    {Verb::get, "/hm/api/channels", Group::Token},
    {Verb::post, "/hm/api/channels/sync", Group::Token},
    {Verb::post, "/hm/api/settings/reload", Group::Token},
    {Verb::get, "/hm/api/tunnels", Group::Token},
    {Verb::get, "/hm/api/agents/runtime", Group::Token},
    {Verb::post, "/hm/api/channels/{kind}/stop", Group::Token},
    {Verb::post, "/hm/api/channels/{kind}/restart", Group::Token},
    {Verb::post, "/hm/api/channels/{kind}/start", Group::Token},
    {Verb::delete_, "/hm/api/tunnels/{provider}", Group::Token},
    {Verb::post, "/hm/api/workspace-threads/{thread_id}/shutdown-host", Group::Token},
    {Verb::delete_, "/hm/api/pty/{session_id}", Group::Token},
    {Verb::get, "/hm/api/previews", Group::Token},
    {Verb::delete_, "/hm/api/previews/{slug}", Group::Token},
    {Verb::post, "/hm/api/pair/complete", Group::Token},
    {Verb::get, "/hm/api/workspaces", Group::Token},
    {Verb::post, "/hm/api/workspaces", Group::Token},
    {Verb::post, "/hm/api/workspaces/create", Group::Token},
    {Verb::post, "/hm/api/workspaces/remove", Group::Token},
    {Verb::put, "/hm/api/workspaces/order", Group::Token},
    {Verb::put, "/hm/api/workspaces/default", Group::Token},
    {Verb::get, "/hm/api/usage", Group::Token},
    {Verb::get, "/hm/mcp", Group::Token},
    {Verb::post, "/hm/mcp", Group::Token},
    // Local-agent routes.
    {Verb::post, "/hm/local-agent/{agent_id}/{profile_id}/v1/responses", Group::LocalAgent},
    {Verb::post, "/hm/local-agent/{agent_id}/{profile_id}/v1/chat/completions", Group::LocalAgent},
    {Verb::post, "/hm/local-agent/{agent_id}/{profile_id}/v1/messages", Group::LocalAgent},
    {Verb::get, "/hm/local-agent/{agent_id}/{profile_id}/v1/models", Group::LocalAgent},
    // Model-API bridge routes.
    {Verb::post, "/hm/bridge/{profile_id}/{target_api_type}/v1/responses", Group::Bridge},
    {Verb::post, "/hm/bridge/{profile_id}/{target_api_type}/v1/chat/completions", Group::Bridge},
    {Verb::post, "/hm/bridge/{profile_id}/{target_api_type}/v1/messages", Group::Bridge},
    {Verb::get, "/hm/bridge/{profile_id}/{target_api_type}/v1/models", Group::Bridge},
    {Verb::post, "/hm/bridge/{profile_id}/{target_api_type}/{version}/models/{model_action}", Group::Bridge},
    {Verb::post, "/hm/local-api/{profile_id}/{scope}/{target_api_type}/v1/responses", Group::Bridge},
    {Verb::post, "/hm/local-api/{profile_id}/{scope}/{target_api_type}/v1/chat/completions", Group::Bridge},
    {Verb::post, "/hm/local-api/{profile_id}/{scope}/{target_api_type}/v1/messages", Group::Bridge},
    {Verb::get, "/hm/local-api/{profile_id}/{scope}/{target_api_type}/v1/models", Group::Bridge},
    {Verb::post, "/hm/local-api/{profile_id}/{scope}/{target_api_type}/{version}/models/{model_action}", Group::Bridge},
    // Open routes.
    {Verb::get, "/hm/api/service/health", Group::Open},
    {Verb::post, "/hm/api/pair/start", Group::Open},
    {Verb::get, "/hm/api/pair/status", Group::Open},
    {Verb::get, "/hm/preview/assets/marked-15.0.12.min.js", Group::Open},
    {Verb::get, "/hm/preview/assets/dompurify-3.4.12.min.js", Group::Open},
    {Verb::get, "/hm/preview/assets/theme-0.7.25.css", Group::Open},
    {Verb::get, "/hm/preview/assets/review-bridge-0.7.25.js", Group::Open},
    {Verb::get, "/hm/preview/assets/github-markdown-light-5.9.0.css", Group::Open},
    {Verb::get, "/hm/preview/u/{slug}", Group::Open},
    {Verb::get, "/hm/preview/u/{slug}/bootstrap", Group::Open},
    {Verb::get, "/hm/preview/u/{slug}/chat", Group::Open},
    {Verb::post, "/hm/preview/u/{slug}/chat/uploads", Group::Open, kUploadBodyLimit},
    {Verb::get, "/hm/preview/u/{slug}/content", Group::Open},
    {Verb::get, "/hm/preview/s/{share_id}", Group::Open},
    {Verb::post, "/hm/preview/s/{share_id}", Group::Open},
};

constexpr std::string_view kFaviconFiles[] = {"favicon.ico", "favicon-32x32.png", "favicon-16x16.png",
                                              "apple-touch-icon.png"};

std::string route_name(Verb method, std::string_view path) {
  return std::string(boost::beast::http::to_string(method)) + " " + std::string(path);
}

// The handlers of this part of the service; the rest come from the table.
std::optional<http::Handler> own_handler(const MountedRoute& route, const SharedAppState& state) {
  if (route.path == "/hm/api/pair/start") return [state](http::Request& r) { return pair::start_handler(state, r); };
  if (route.path == "/hm/api/pair/status") return [state](http::Request& r) { return pair::status_handler(state, r); };
  if (route.path == "/hm/api/pair/complete") return [](http::Request& r) { return pair::complete_handler(r); };
  if (route.path == "/hm/ws/chat" && state->web_channels && state->threads) return ws_chat::ws_chat_handler(state);
  if (auto handler = resources::handler_for(route, state)) return handler;
  if (auto streams = streams::handler_for(route, state)) return streams;
  if (auto launch = launch::handler_for(route, state)) return launch;
  if (auto handler = uploads::handler_for(route, state)) return handler;
  if (auto handler = mcp::handler_for(route, state)) return handler;
  if (auto handler = preview::handler_for(route, state)) return handler;
  if (auto handler = usage::handler_for(route, state)) return handler;
  if (auto handler = api_bridge::handler_for(route, state)) return handler;
  if (auto handler = api_bridge::local_agent::handler_for(route, state)) return handler;
  return std::nullopt;
}

}  // namespace

std::span<const MountedRoute> mounted_routes() { return kRoutes; }

http::Handler not_implemented() {
  return [](http::Request&) { return http::ready(http::text(http::Status::not_implemented, "not implemented")); };
}

std::shared_ptr<http::Router> build_router(const RouterParts& parts) {
  auto router = std::make_shared<http::Router>();
  const auth::AuthState auth = parts.auth;
  const SharedAppState& state = parts.state;

  http::RouteOptions token_group;
  token_group.guards.push_back([auth](const http::Request& r) { return auth::require_auth(auth, r); });
  const auto foreign_page = [auth](const http::Request& r) { return auth::refuse_foreign_page(auth, r); };
  http::RouteOptions bridge_group;
  bridge_group.guards.push_back(foreign_page);
  bridge_group.guards.push_back([auth](const http::Request& r) { return auth::require_local_bridge(auth, r); });
  bridge_group.body_limit = kBridgeBodyLimit;
  // "/hm/local-api/" takes the bridge token alone, refused before any body is
  // read, in the bridge's own error body.
  http::RouteOptions local_api_group;
  local_api_group.guards.push_back(foreign_page);
  local_api_group.guards.push_back([state](const http::Request& r) -> std::optional<http::Response> {
    if (!auth::request_is_loopback(r)) return http::empty(http::Status::forbidden);
    return api_bridge::validate_local_bridge_client(*state, r.headers());
  });
  local_api_group.body_limit = kBridgeBodyLimit;
  // The local agent API: loopback only, then its own client key (answered
  // in the bridge's error body), then whether the API and the agent are
  // enabled and the profile is managed, all before any body is read.
  http::RouteOptions local_agent_group;
  local_agent_group.guards.push_back(foreign_page);
  local_agent_group.guards.push_back([](const http::Request& r) -> std::optional<http::Response> {
    if (!auth::request_is_loopback(r)) return http::empty(http::Status::forbidden);
    return std::nullopt;
  });
  local_agent_group.body_limit = kBridgeBodyLimit;
  local_agent_group.guards.push_back(api_bridge::local_agent::require_local_agent_credential(
      LocalAgentCredential{auth.local_agent_token.value_or(SharedAuthToken(AuthToken())), auth.token}));
  local_agent_group.guards.push_back(api_bridge::local_agent::admission_guard);
  const http::RouteOptions open_group;

  std::set<std::string, std::less<>> named;
  for (const auto& route : kRoutes) {
    http::RouteOptions options;
    options.body_limit = route.body_limit;
    switch (route.group) {
      case Group::Token:
        options = options + token_group;
        break;
      case Group::LocalAgent:
        options = options + local_agent_group;
        break;
      case Group::Bridge:
        options = options + (route.path.starts_with("/hm/local-api/") ? local_api_group : bridge_group);
        break;
      case Group::Open:
        break;
    }
    // The preview chat is open to its owner only; refused before any body is read.
    if (route.path == uploads::kPreviewUploadPath) options.guards.push_back(uploads::require_owner_preview_access);
    // MCP clients need their request's id in the refusal.
    if (route.path == "/hm/mcp" && route.method == Verb::post) options.refused_with_body = mcp::mcp_refusal_handler;
    const std::string name = route_name(route.method, route.path);
    named.insert(name);
    http::Handler handler;
    if (auto given = parts.handlers.find(name); given != parts.handlers.end()) handler = given->second;
    else if (auto own = own_handler(route, state)) handler = std::move(*own);
    else handler = not_implemented();
    router->add({route.method}, route.path, std::move(handler), std::move(options));
  }
  for (const auto& [name, handler] : parts.handlers)
    if (!named.contains(name)) throw common::Error("no route " + name + " to give a handler");

  // The dashboard's files.
  router->add({Verb::get}, "/hm/assets/{*path}", http::static_files::directory(state->web_dist / "assets", "path"));
  router->add({Verb::get}, "/hm/brand/{*path}", http::static_files::directory(state->web_dist / "brand", "path"));
  // No other file lies beside the preview pages' assets (a browser asks for source maps).
  router->add({Verb::get}, "/hm/preview/assets/{*path}",
              [](http::Request&) { return http::ready(http::empty(http::Status::not_found)); });
  for (auto file : kFaviconFiles)
    router->add({Verb::get}, "/hm/" + std::string(file), http::static_files::file(state->web_dist / file));

  router->fallback([](std::string_view path) { return path.substr(0, 4) == "/hm/"; },
                   [web_dist = state->web_dist](http::Request& r) { return spa_fallback_handler(web_dist, r); });
  // The development-server proxy takes every other path; its bodies stream
  // both ways, with no limit of the router's.
  http::RouteOptions proxied;
  proxied.streams_body = true;
  router->fallback([](std::string_view) { return true; }, preview::server_proxy::server_proxy_fallback,
                   std::move(proxied));

  // Outermost: a preflight never reaches a route or a guard.
  build_cors_layer(*router);
  auto auth_extension = std::make_shared<const auth::AuthState>(auth);
  auto proxy_extension = std::make_shared<const ServerProxyState>(parts.proxy);
  auto proxy_client = std::make_shared<const preview::upstream::ProxyClient>(
      preview::upstream::ProxyClient{std::make_shared<const preview::upstream::Pool>()});
  // Each request holds them by handles that own nothing, so that attaching
  // them touches no reference count: the counts are shared by every io
  // thread, and their cache line went back and forth between them with each
  // request. The layer's own copies keep them alive as long as the router.
  const auto unowned = [](const auto& owned) {
    using T = typename std::decay_t<decltype(owned)>::element_type;
    return std::shared_ptr<T>(std::shared_ptr<T>(), owned.get());
  };
  router->before([auth_extension, proxy_extension, proxy_client, auth_view = unowned(auth_extension),
                  proxy_view = unowned(proxy_extension),
                  client_view = unowned(proxy_client)](http::Request& r) -> std::optional<http::Response> {
    r.attach(auth_view);
    r.attach(proxy_view);
    r.attach(client_view);
    return std::nullopt;
  });
  return router;
}

}  // namespace server::web_server
