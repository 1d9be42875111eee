#pragma once

// The HTTP and WebSocket server of one run of the local service: from the
// bound listener and the service's shared parts it checks the dashboard
// folder, builds the shared state and the router, and serves until stopped.
// Everything that can keep the server from running is done before start()
// returns, so a start that returns has a server that answers.

#include "common/auth/token.hpp"
#include "common/config/store.hpp"
#include "common/config/view.hpp"
#include "common/pty/session.hpp"
#include "common/workspace/threads/runtime.hpp"
#include "server/http/server.hpp"
#include "server/web_server/app_state.hpp"
#include "server/web_server/routes.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

namespace server::web_server {

struct WebServerParts {
  boost::asio::ip::tcp::acceptor listener;
  std::filesystem::path web_dist;
  common::pty::session::SharedRegistry pty_registry;
  std::shared_ptr<common::process::supervisor::Supervisor> supervisor;
  common::config::ConfigHandle config;
  std::shared_ptr<const AuthToken> token;
  std::shared_ptr<const AuthToken> mcp_token;
  std::shared_ptr<const AuthToken> bridge_token;
  SharedAuthToken local_agent_token{AuthToken()};
  bool host_search_available = false;
  bool replace_provider_web_search = false;
  common::config::ServiceSideConfig service_side;
  // Slots of later parts, passed into the state as they are.
  std::shared_ptr<common::tunnels::manager::TunnelManager> tunnels;
  std::shared_ptr<common::channels::ChannelManager> channels;
  std::shared_ptr<common::channels::transport_websocket::WebChannelManager> web_channels;
  std::shared_ptr<common::workspace::manager::WorkspaceThreadManager> threads;
  std::shared_ptr<common::search::SearchToolRuntime> search_runtime;
  std::shared_ptr<common::auth::pair::PairingStore> pairing;
  // The MCP server that agents reach over their own link, when a thread
  // manager takes one; it is given the state weakly.
  std::function<void(WeakAppState)> install_mcp_over_acp;
  std::shared_ptr<const common::workspace::handover::HandoverCodes> handover;
  // How the local agent API starts its agents; the supervised start-up
  // under `supervisor` when empty.
  common::workspace::threads::runtime::AgentStarter local_agent_starter;
  std::chrono::milliseconds mcp_keepalive{15000};
  HandlerTable handlers;
  http::Limits limits;
  // Io contexts of one thread each that share the connections (http::Server::start).
  std::vector<boost::asio::any_io_executor> lanes;
};

class WebServer {
 public:
  // Checks the dashboard folder, makes its path canonical ("Failed to
  // resolve web dist path: ..."), reads the port, prints the start lines,
  // builds the state and the router and starts serving. Throws
  // common::Error; the listener is closed again then.
  static std::shared_ptr<WebServer> start(boost::asio::any_io_executor executor, WebServerParts parts);

  std::uint16_t port() const { return port_; }
  const SharedAppState& state() const { return state_; }

  // Stops accepting at once and asks the connections to finish.
  void shutdown();
  // shutdown(), up to `grace` for the connections, then the rest hard.
  boost::asio::awaitable<void> stop(std::chrono::milliseconds grace);

 private:
  WebServer() = default;

  std::uint16_t port_ = 0;
  SharedAppState state_;
  LocalAgentCredential local_agent_credential_;
  std::shared_ptr<http::Server> server_;
};

}  // namespace server::web_server
