#pragma once

// One chat socket's connection: the route it speaks for, the queue the
// browser-chat channel fills for it and its running direct resume. Owned by
// the connection's task and touched only on the socket's strand.

#include "common/channels/transport_websocket.hpp"
#include "common/routing.hpp"
#include "common/task_group.hpp"
#include "server/chat/outbox.hpp"
#include "server/web_server/app_state.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <memory>
#include <optional>
#include <string>

namespace server::web_server::ws_chat {

using common::channels::transport_websocket::ConnectionSender;
using common::routing::RouteKey;

// The connection's running direct resume, if any. Destroying the group
// cancels the task without waiting for it.
struct DirectResumeTask {
  std::unique_ptr<common::TaskGroup> group;
  std::shared_ptr<std::atomic<bool>> finished;
};
using DirectResumeSlot = std::optional<DirectResumeTask>;

// Where a start's replay for one socket goes: that socket's queue, at the
// client's pace, for as long as the socket lives.
using ReplaySink = std::weak_ptr<outbox::Shared>;

struct ChatConnection {
  SharedAppState state;
  boost::asio::any_io_executor executor;
  std::string id;
  // Changed only when a resume moves the socket to the route that already
  // runs the session. The outbox's, whose drop warning names it: one copy
  // for both, which the connection outlives.
  RouteKey& route;
  // Outputs meant for this socket alone go here too.
  ConnectionSender outputs;
  // A start's replay for this socket: it reaches the client as fast as the
  // client reads, however long the replay is.
  ReplaySink replay;
  DirectResumeSlot resume;
};

// The replay sink a start is given: the sender when a replay is wanted.
std::optional<ReplaySink> web_replay_request(bool replay, ReplaySink sink);

}  // namespace server::web_server::ws_chat
