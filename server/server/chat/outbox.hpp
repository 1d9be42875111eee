#pragma once

// What waits for a chat socket's client, in one queue in the order it came:
// the channel's outputs (moved here at once, so the channel never waits on a
// socket), the socket's own events and a replay's frames; one writer sends
// them, oldest first. A client that lets kMaxWaitingOutputs pile up does not
// read: its socket is dropped with a warning naming the route. Touched only
// on the socket's strand.
//
// An idle socket is held by thousands of clients at once, so no coroutine
// waits here while nothing flows: the channel's outputs are taken by a
// callback it calls when they come, the writer is started when a frame
// comes to an empty queue and ends once it has sent the last, and a
// replay's frames beyond its window wait in a plain list, moved on as the
// writer sends.

#include "common/channels/transport_websocket.hpp"
#include "common/routing.hpp"
#include "common/task_group.hpp"
#include "server/api_types/chat_event.hpp"
#include "server/http/websocket.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/container/deque.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace server::web_server::ws_chat {

inline constexpr std::size_t kMaxWaitingOutputs = 4096;
inline constexpr std::size_t kReplayWindow = 64;
inline constexpr std::chrono::seconds kReplayStallLimit{10};
// A client whose socket takes no frame for this long while paced outputs
// wait for it does not read: it no longer holds their producer back, and is
// dropped at the bound like any other.
inline constexpr std::chrono::milliseconds kPaceStallLimit{200};

namespace outbox {

// One frame waiting for the socket; an empty one ends the writer.
struct Frame {
  std::variant<std::monostate, common::channels::transport_websocket::SharedOutput, api_types::ChatEvent> body;
  bool replay = false;
};

// Boost's deque allocates nothing while empty, where the standard one holds
// a block of its own from the start.
template <class T>
using Queue = boost::container::deque<T>;

struct Waiting {
  Queue<Frame> queue;
  // Frames pushed and not yet taken by the writer, also those pushed after
  // it ended for good, so that a socket nobody writes to any more is still
  // dropped at the bound.
  std::size_t size = 0;
  std::size_t replay = 0;  // of which a replay's
  bool dropped = false;
  // The writer has ended for good (the queue's end, or a failed write):
  // what comes later is not kept.
  bool ended = false;
  bool writing = false;
  // The connection has stopped its tasks: nothing is taken any more.
  bool closed = false;
  // A replay's frames that wait for room in its window, with the watch on a
  // client that takes none of them (each made on first need: even empty,
  // the queue's own ten pointers were held by every socket).
  std::unique_ptr<Queue<common::channels::transport_websocket::SharedOutput>> backlog;
  std::unique_ptr<boost::asio::steady_timer> stall;
  std::uint64_t stall_armed = 0;
  // Frames written, and the watch on a client that holds paced outputs and
  // takes none (made on first need); once it has let them go, it holds none
  // until it takes a frame again.
  std::uint64_t written = 0;
  std::uint64_t written_at_watch = 0;
  std::unique_ptr<boost::asio::steady_timer> pace_watch;
  bool pace_watching = false;
  bool unpaced = false;
  // The channel's outputs for this socket, until they end or it closes.
  std::optional<common::channels::transport_websocket::ConnectionReceiver> outputs;
};

struct Shared : std::enable_shared_from_this<Shared> {
  // `name` is the tasks' group's, which the writer and the caller's own
  // tasks share.
  Shared(http::WebSocket s, const char* name) : socket(std::move(s)), name(name) {}
  http::WebSocket socket;
  Waiting waiting;
  common::routing::RouteKey route;  // the connection's, for the drop's warning
  const char* name;
  // Made by the first spawn: most sockets sit idle and never start a
  // writer, and a group holds its own state on the heap; not even its own
  // size (its executor) is held inline before then. Stopping it ends the
  // writer and the relays started in it.
  std::unique_ptr<common::TaskGroup> tasks;
  // stop() has begun: no group is made and no task starts any more.
  bool stopping = false;
};

// Starts `task` in the shared tasks' group; false once stop() has begun.
bool spawn(Shared& shared, boost::asio::awaitable<void> task);

// Drops the socket without a close frame: its reader and writer then end.
void drop_overloaded(Shared& shared, std::size_t waiting = kMaxWaitingOutputs);
void push(Shared& shared, Frame frame);
void push_event(Shared& shared, api_types::ChatEvent event);
// A replay goes at the client's pace: at most kReplayWindow of it wait in the
// queue at a time. A client that takes nothing for kReplayStallLimit while
// the window is full does not read.
void push_replay(Shared& shared, common::channels::transport_websocket::SharedOutput output);

// From now on moves the channel's outputs into the queue as they come; their
// end ends the writer.
void relay_outputs(const std::shared_ptr<Shared>& shared,
                   common::channels::transport_websocket::ConnectionReceiver outputs);
// Stops the writer and the relays in the tasks' group; nothing is sent or
// kept after.
boost::asio::awaitable<void> stop(Shared& shared);

}  // namespace outbox
}  // namespace server::web_server::ws_chat
