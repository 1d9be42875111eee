/*
 * Brings up the web server from its parts and takes it down again. Starting goes from checks to
 * shared state to router to the HTTP server, which comes last because requests need all the
 * others. Parts used more than once are copied on the way and moved only at their last use.
 * Stopping runs the other way: connections first, then the usage log and the local agent, which
 * requests may still be using until then.
 */
#include "server/web_server.hpp"

#include "common/config.hpp"
#include "common/error.hpp"
#include "common/quote.hpp"
#include "common/sync.hpp"
#include "common/workspace/threads/runtime/starter.hpp"
#include "server/http/client.hpp"
#include "server/streams/bridge_recorder.hpp"
#include "server/usage/log.hpp"
#include "server/web_server/api_bridge/local_agent/service.hpp"
#include "server/web_server/dashboard.hpp"

#include <cstdio>

namespace server::web_server {

namespace asio = boost::asio;

namespace {

// Flushed at once, because stdout is usually buffered when it is not a terminal and the line would
// otherwise wait there.
void print_line(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace

std::shared_ptr<WebServer> WebServer::start(asio::any_io_executor executor, WebServerParts parts) {
  verify_web_dist(parts.web_dist);
  std::error_code ec;
  const auto web_dist = std::filesystem::canonical(parts.web_dist, ec);
  if (ec) throw common::Error("Failed to resolve web dist path: " + ec.message());

  boost::system::error_code address_error;
  // The port is asked of the bound listener, which also gives the real one when it was bound to
  // port 0. This has to come before the listener is moved into the HTTP server.
  const auto local = parts.listener.local_endpoint(address_error);
  if (address_error) throw common::Error(address_error.message());
  const std::uint16_t port = local.port();
  print_line("[Hollowmere] Web dashboard: http://127.0.0.1:" + std::to_string(port) + "/hm/, serving from " +
             common::quoted(web_dist));

  auto state = std::make_shared<AppState>();
  state->web_dist = web_dist;
  state->service_side = parts.service_side;
  state->config = parts.config;
  state->pty_manager = std::make_shared<common::pty::manager::PtySessionManager>(
      common::pty::manager::PtySessionManager::from_registry(parts.pty_registry, executor));
  state->supervisor = parts.supervisor;
  state->tunnels = parts.tunnels;
  state->channels = parts.channels;
  state->web_channels = parts.web_channels;
  state->threads = parts.threads;
  state->preview_events = std::make_shared<common::sync::Broadcast<std::string>>(kPreviewEventCapacity);
  state->bridge_token = parts.bridge_token;
  state->service_token = parts.token;
  // One pool of upstream connections for the whole run on each thread that takes requests.
  state->http_client = http::client::Client::create(executor, {}, parts.lanes);
  // Record ids count from 0 again in every run of the service.
  state->bridge_recorder = bridge_recording::BridgeRecorder::create();
  state->usage_log = usage::UsageLog::create(executor, common::config::data_dir() / "usage");
  state->search_runtime = parts.search_runtime;
  state->local_agent = api_bridge::local_agent::LocalAgentService::start(
      executor, parts.local_agent_starter
                    ? std::move(parts.local_agent_starter)
                    : common::workspace::threads::runtime::supervised_agent_starter(parts.supervisor));
  state->pairing = parts.pairing;
  state->handover = parts.handover;
  state->mcp_keepalive = parts.mcp_keepalive;
  state->port = port;
  state->host_search_available = parts.host_search_available;
  state->replace_provider_web_search = parts.replace_provider_web_search;

  // The constructor is private, so std::make_shared cannot call it.
  auto server = std::shared_ptr<WebServer>(new WebServer());
  server->port_ = port;
  server->state_ = state;
  server->local_agent_credential_ = LocalAgentCredential{parts.local_agent_token, parts.token};
  // Called once the state is filled in, and with a weak reference, so that what is installed does
  // not by itself keep the state alive.
  if (parts.install_mcp_over_acp) parts.install_mcp_over_acp(WeakAppState(server->state_));

  RouterParts router_parts;
  router_parts.state = server->state_;
  router_parts.auth = auth::AuthState{parts.token, parts.mcp_token, parts.bridge_token, parts.local_agent_token};
  router_parts.proxy = ServerProxyState{state->http_client};
  router_parts.handlers = std::move(parts.handlers);
  auto router = build_router(router_parts);

  print_line("[Hollowmere] Web server listening on http://127.0.0.1:" + std::to_string(port));
  // Only an empty path is replaced, so a caller's own choice stands; it must be set before the
  // limits are passed on below.
  if (parts.limits.answered_when_full.empty()) parts.limits.answered_when_full = "/hm/api/service/health";
  server->server_ =
      http::Server::start(executor, std::move(parts.listener), router, parts.limits, std::move(parts.lanes));
  return server;
}

// Touches only the HTTP server. The usage log and the local agent are stopped in stop(), so this
// call alone does not end them.
void WebServer::shutdown() { server_->shutdown(); }

asio::awaitable<void> WebServer::stop(std::chrono::milliseconds grace) {
  // The coroutine holds its own reference, which keeps the HTTP server alive while it is
  // suspended. The full `grace` is passed here and again to the usage log, not what is left of it,
  // so the whole stop can take longer than one `grace`.
  auto server = server_;
  co_await server->stop(grace);
  // No call is answered now: what they spent goes into its file.
  if (state_->usage_log) {
    auto writing = state_->usage_log->stop(grace);
    co_await std::move(writing);
  }
  // No request reaches the local agent API now: its turns end, and the
  // agents its conversations kept are shut down.
  if (state_->local_agent) {
    auto stopping = state_->local_agent->stop();
    co_await std::move(stopping);
  }
}

}  // namespace server::web_server
