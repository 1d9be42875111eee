#pragma once

// What waits for a chat socket's client, in one queue in the order it came:
// the channel's outputs (moved here at once, so the channel never waits on a
// socket), the socket's own events and a replay's frames; one writer sends
// them, oldest first. A client that lets kMaxWaitingOutputs pile up does not
// read: its socket is dropped with a warning naming the route. Touched only
// on the socket's strand.

#include "common/channels/transport_websocket.hpp"
#include "common/routing.hpp"
#include "common/sync.hpp"
#include "server/api_types/chat_event.hpp"
#include "server/http/websocket.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>

namespace server::web_server::ws_chat {

inline constexpr std::size_t kMaxWaitingOutputs = 4096;

namespace outbox {

// One frame waiting for the socket; an empty one ends the writer.
struct Frame {
  std::variant<std::monostate, common::channels::transport_websocket::SharedOutput, api_types::ChatEvent> body;
  bool replay = false;
};

struct Waiting {
  Waiting() {
    auto [tx, rx] = common::sync::channel<Frame>();
    queue = std::move(tx);
    taken.emplace(std::move(rx));
  }
  std::optional<common::sync::Sender<Frame>> queue;
  std::optional<common::sync::Receiver<Frame>> taken;  // the writer's
  std::size_t size = 0;                                // frames in the queue
  std::size_t replay = 0;                              // of which a replay's
  bool dropped = false;
  // Frames the writer has sent: the replay relay's measure of a client
  // that reads.
  common::sync::Watch<std::uint64_t> written{0};
};

struct Shared {
  explicit Shared(http::WebSocket s) : socket(std::move(s)) {}
  http::WebSocket socket;
  Waiting waiting;
  common::routing::RouteKey route;  // the connection's, for the drop's warning
};

// Drops the socket without a close frame: its reader and writer then end.
void drop_overloaded(Shared& shared, std::size_t waiting = kMaxWaitingOutputs);
void push(Shared& shared, Frame frame);
void push_event(Shared& shared, api_types::ChatEvent event);

// Moves the channel's outputs into the queue; their end ends the writer.
boost::asio::awaitable<void> relay_outputs(std::shared_ptr<Shared> shared,
                                           common::channels::transport_websocket::ConnectionReceiver outputs);
// Sends what waits until the queue ends or a write fails; what is left then goes.
boost::asio::awaitable<void> run_writer(std::shared_ptr<Shared> shared);

}  // namespace outbox
}  // namespace server::web_server::ws_chat
