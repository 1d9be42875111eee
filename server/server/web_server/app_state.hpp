#pragma once

// The state every route handler of one run of the service shares. It is
// built once when the server starts and never changed; what changes lives
// behind its handles. The server owns it; anything longer-lived that needs
// it (the MCP dispatcher installed in the thread manager) holds a weak
// reference, so no cycle keeps a stopped service alive.
//
// Parts that later work provides are typed slots, empty until then: the
// thread manager, the channel managers, the search runtime.

#include "common/auth/pair.hpp"
#include "common/auth/token.hpp"
#include "common/config/store.hpp"
#include "common/config/view.hpp"
#include "common/pty/manager.hpp"
#include "common/sync.hpp"
#include "common/tunnels/manager.hpp"
#include "common/workspace/manager/handover.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace common::process::supervisor {
class Supervisor;
}
namespace common::channels {
class ChannelManager;
}
namespace common::channels::transport_websocket {
class WebChannelManager;
}
namespace common::workspace::manager {
class WorkspaceThreadManager;
}
namespace common::search {
class SearchToolRuntime;
}
namespace server::web_server::bridge_recording {
class BridgeRecorder;
}
namespace server::http::client {
class Client;
}
namespace server::usage {
class UsageLog;
}
namespace server::web_server::api_bridge::local_agent {
class LocalAgentService;
}

namespace server::web_server {

using common::auth::token::AuthToken;
using common::auth::token::SharedAuthToken;

// Notices of the MCP tools to owner preview chat sockets.
inline constexpr std::size_t kPreviewEventCapacity = 32;

struct AppState {
  std::filesystem::path web_dist;  // absolute and canonical
  common::config::ServiceSideConfig service_side;
  // The settings view the start read.
  common::config::ConfigHandle config;
  std::shared_ptr<common::pty::manager::PtySessionManager> pty_manager;
  std::shared_ptr<common::process::supervisor::Supervisor> supervisor;
  std::shared_ptr<common::tunnels::manager::TunnelManager> tunnels;
  std::shared_ptr<common::channels::ChannelManager> channels;
  std::shared_ptr<common::channels::transport_websocket::WebChannelManager> web_channels;
  std::shared_ptr<common::workspace::manager::WorkspaceThreadManager> threads;
  std::shared_ptr<common::sync::Broadcast<std::string>> preview_events;
  std::shared_ptr<http::client::Client> http_client;
  std::shared_ptr<bridge_recording::BridgeRecorder> bridge_recorder;
  // Every bridged call's token counts; empty where nothing is counted.
  std::shared_ptr<usage::UsageLog> usage_log;
  std::shared_ptr<const AuthToken> bridge_token;
  // The service token, which the bridge never lets a caller pass upstream.
  std::shared_ptr<const AuthToken> service_token;
  std::shared_ptr<common::search::SearchToolRuntime> search_runtime;
  // The local agent API's conversations and turns of this run.
  std::shared_ptr<api_bridge::local_agent::LocalAgentService> local_agent;
  // The pairing codes of remote browsers (the process-wide store).
  std::shared_ptr<common::auth::pair::PairingStore> pairing;
  // The pending handovers of this run.
  std::shared_ptr<const common::workspace::handover::HandoverCodes> handover;
  // How often the MCP event stream says it is still there.
  std::chrono::milliseconds mcp_keepalive{15000};
  std::uint16_t port = 0;
  bool host_search_available = false;
  bool replace_provider_web_search = false;
};

using SharedAppState = std::shared_ptr<const AppState>;
using WeakAppState = std::weak_ptr<const AppState>;

// The state of the local-agent routes' own guard: the replaceable local
// agent API token and the service token.
struct LocalAgentCredential {
  SharedAuthToken local_agent_token{AuthToken()};
  std::shared_ptr<const AuthToken> service_token;
};

// Attached to every request for the development-server proxy.
struct ServerProxyState {
  std::shared_ptr<http::client::Client> http_client;
};

}  // namespace server::web_server
