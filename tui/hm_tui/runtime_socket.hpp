#pragma once

// The four state streams of the dashboard (channels, tunnels, agent hosts,
// terminal sessions), one task each: every frame the service sends is the
// whole list and goes to the dashboard as it comes; trouble is one error
// line of the stream's own source. A lost connection is opened again 10 s
// later; after five failed openings in a row the task waits for the
// dashboard's reconnect signal.

#include "common/error.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "common/sync.hpp"
#include "hm_client/endpoint.hpp"
#include "hm_client/runtime/types.hpp"
#include "hm_client/sessions/types.hpp"
#include "hm_tui/status_source.hpp"
#include "hm_tui/transport.hpp"
#include "hm_tui/websocket.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace hm_tui::runtime_socket {

namespace runtime_event {
struct Channels {
  std::vector<hm_client::runtime::types::ChannelRuntime> list;
};
struct Tunnels {
  std::vector<hm_client::runtime::types::TunnelRuntime> list;
};
struct Agents {
  std::vector<hm_client::runtime::types::AgentRuntime> list;
};
struct Sessions {
  std::vector<hm_client::sessions::types::SessionListItem> list;
};
// Its text is the stream's error line.
struct SocketError : common::Error {
  explicit SocketError(std::string text, StatusSource source = StatusSource::Channels)
      : common::Error(std::move(text)), source(source) {}
  SocketError(std::string text, std::exception_ptr cause, StatusSource source)
      : common::Error(std::move(text), std::move(cause)), source(source) {}

  StatusSource source;
};
}  // namespace runtime_event

using RuntimeSocketEvent = std::variant<runtime_event::Channels, runtime_event::Tunnels, runtime_event::Agents,
                                        runtime_event::Sessions, runtime_event::SocketError>;

using Reconnect = common::sync::WatchReceiver<std::uint64_t>;
using Events = common::sync::Sender<RuntimeSocketEvent>;
// One frame's JSON to the stream's list event, or the reader's Decode.
using FrameReader = std::function<common::Result<RuntimeSocketEvent>(const common::Json&)>;

// The four streams in the order channels, tunnels, agents, sessions; returns
// once all have ended.
boost::asio::awaitable<void> run_runtime_sockets(std::shared_ptr<transport::SharedEndpoint> endpoint, Events events,
                                                 Reconnect reconnect, websocket::SocketTiming timing = {});

boost::asio::awaitable<void> run_channels_socket(std::shared_ptr<transport::SharedEndpoint> endpoint, Events events,
                                                 Reconnect reconnect, websocket::SocketTiming timing = {});
boost::asio::awaitable<void> run_tunnels_socket(std::shared_ptr<transport::SharedEndpoint> endpoint, Events events,
                                                Reconnect reconnect, websocket::SocketTiming timing = {});
boost::asio::awaitable<void> run_agents_socket(std::shared_ptr<transport::SharedEndpoint> endpoint, Events events,
                                               Reconnect reconnect, websocket::SocketTiming timing = {});
boost::asio::awaitable<void> run_sessions_socket(std::shared_ptr<transport::SharedEndpoint> endpoint, Events events,
                                                 Reconnect reconnect, websocket::SocketTiming timing = {});

// One stream: runs until the dashboard's queue is gone or, while given up,
// the reconnect signal is; cancellation ends it at once.
boost::asio::awaitable<void> run_snapshot_socket(hm_client::endpoint::SocketSpec spec,
                                                 std::shared_ptr<transport::SharedEndpoint> endpoint, Events events,
                                                 FrameReader reader, Reconnect reconnect, StatusSource stream,
                                                 websocket::SocketTiming timing = {});

}  // namespace hm_tui::runtime_socket
