#pragma once

// The local service of the desktop process. `ServerDaemon` lives as long as
// the process: it owns the port, the tokens clients present and the
// terminal sessions. Its running part, `RunningDaemon`, exists from a start
// to the next stop: the HTTP server and whatever the start brought up.
//
// A start either returns a service that answers on 127.0.0.1:<port>, or
// fails with nothing listening and whatever it had started stopped again.
// Every wait of a stop is bounded, so nothing that hangs can hold the
// program's exit.
//
// The parts of a running service that other work provides (the thread
// manager, the channel managers with their input loop, the
// configured plug-ins, the search runtime) start and stop here once they
// exist; each start step is marked where it goes.

#include "common/auth/token.hpp"
#include "common/error.hpp"
#include "common/pty/session.hpp"
#include "common/result.hpp"
#include "common/workspace/threads/runtime.hpp"
#include "server/web_server.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace server {

using common::auth::token::AuthToken;
using common::auth::token::SharedAuthToken;

inline constexpr std::uint16_t kDefaultPort = 12358;
// How long a stop lets open connections finish before ending them hard.
inline constexpr std::chrono::milliseconds kServerStopGrace{3000};
// Beyond its own grace, how long any one step of a stop is waited for.
inline constexpr std::chrono::milliseconds kStopStepLimit{5000};
inline constexpr std::chrono::milliseconds kIngressShutdownLimit{10'000};

// "Port {port} is still in use. Another Hollowmere instance or a stale
// previous service may be holding it." for an address in use, else "failed
// to bind web server port {port}" over the I/O error.
common::Error bind_web_listener_error(std::uint16_t port, const boost::system::error_code& error);
// A listening socket on 127.0.0.1:`port` (0 for any free port). Throws
// bind_web_listener_error.
boost::asio::ip::tcp::acceptor bind_web_listener(const boost::asio::any_io_executor& executor, std::uint16_t port);

// What a start is given beyond the dashboard folder.
struct StartOptions {
  // Handlers of routes that other parts of the service provide.
  web_server::HandlerTable handlers;
  http::Limits limits;
  // Io contexts of one thread each that share the service's connections
  // with the runtime's own (http::Server::start).
  std::vector<boost::asio::any_io_executor> lanes;
  // The supervisor of long-lived children; the process-wide one when empty.
  std::shared_ptr<common::process::supervisor::Supervisor> supervisor;
  // The pairing store; the process-wide one when empty.
  std::shared_ptr<common::auth::pair::PairingStore> pairing;
  // How threads start their host agents; the supervised start-up under the
  // service's supervisor when empty.
  common::workspace::threads::runtime::AgentStarter thread_agent_starter;
  // How the local agent API starts its agents; the same supervised start-up
  // when empty.
  common::workspace::threads::runtime::AgentStarter local_agent_starter;
  // How long a stop waits for chat turns still running before it goes on
  // (and logs their routes).
  std::chrono::milliseconds ingress_shutdown_limit = kIngressShutdownLimit;
  // How often the MCP event stream sends its keep-alive comment.
  std::chrono::milliseconds mcp_keepalive{15000};
};

class RunningDaemon;
// The channel manager, the browser-chat channel and their two loops.
struct ChannelSide;

class ServerDaemon {
 public:
  // Fresh service, MCP and bridge tokens (in that order) and the persisted
  // local agent API token. Writes nothing.
  explicit ServerDaemon(std::uint16_t port = kDefaultPort);

  // auth.json with the port and the four tokens. Throws the writer's error.
  void persist_auth_tokens() const;
  // A new local agent API token, taken into use only once auth.json holds it.
  common::Result<std::string> rotate_local_agent_api_token();

  // The start sequence; on failure nothing listens on the port.
  boost::asio::awaitable<common::Result<std::unique_ptr<RunningDaemon>>> start_background(
      std::filesystem::path web_dist, StartOptions options = {});

  std::uint16_t port() const { return port_; }
  const std::shared_ptr<common::tunnels::manager::TunnelManager>& tunnels() const { return tunnels_; }
  const AuthToken& token() const { return *token_; }
  const AuthToken& mcp_token() const { return *mcp_token_; }
  const AuthToken& bridge_token() const { return *bridge_token_; }
  const SharedAuthToken& local_agent_token() const { return local_agent_token_; }
  const common::pty::session::SharedRegistry& pty_registry() const { return pty_registry_; }

 private:
  std::uint16_t port_;
  std::shared_ptr<common::tunnels::manager::TunnelManager> tunnels_;
  common::pty::session::SharedRegistry pty_registry_;
  std::shared_ptr<const AuthToken> token_;
  std::shared_ptr<const AuthToken> mcp_token_;
  std::shared_ptr<const AuthToken> bridge_token_;
  SharedAuthToken local_agent_token_;
};

class RunningDaemon {
 public:
  ~RunningDaemon();
  RunningDaemon(const RunningDaemon&) = delete;
  RunningDaemon& operator=(const RunningDaemon&) = delete;

  // The stop sequence: the server stops accepting, children and terminal
  // sessions are ended, open connections get kServerStopGrace to finish.
  // Each step is bounded. Call once.
  boost::asio::awaitable<void> stop();

  std::uint16_t port() const { return web_->port(); }
  const web_server::SharedAppState& state() const { return web_->state(); }

 private:
  friend class ServerDaemon;
  RunningDaemon() = default;

  // The thread runtimes and the manager's owner tasks; first, so that it
  // outlives the manager the server's state holds.
  std::shared_ptr<common::TaskGroup> thread_tasks_;
  std::shared_ptr<web_server::WebServer> web_;
  std::shared_ptr<common::pty::manager::PtySessionManager> pty_manager_;
  std::shared_ptr<common::workspace::manager::WorkspaceThreadManager> threads_;
  common::pty::session::SharedRegistry pty_registry_;
  std::shared_ptr<common::tunnels::manager::TunnelManager> tunnels_;
  // The tunnel task, when a provider is configured.
  std::shared_ptr<common::TaskGroup> tunnel_tasks_;
  std::shared_ptr<ChannelSide> channels_;
  // The search helper's runtime, when a source is enabled and it started.
  std::shared_ptr<common::search::SearchToolRuntime> search_;
  std::chrono::milliseconds ingress_shutdown_limit_ = kIngressShutdownLimit;
  bool stopped_ = false;
};

}  // namespace server
