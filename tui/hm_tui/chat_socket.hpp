#pragma once

// The one chat socket of the dashboard, on the service's terminal channel:
// every chat event the service sends goes to the dashboard as it comes, the
// client messages the dashboard queues are written in order, and trouble is
// retried 10 s later; after five failed openings in a row the task waits for
// the dashboard's reconnect signal. A message whose write failed is sent
// first on the next connection.

#include "common/error.hpp"
#include "common/sync.hpp"
#include "hm_client/events/chat.hpp"
#include "hm_tui/transport.hpp"
#include "hm_tui/websocket.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <variant>

namespace hm_tui::chat_socket {

namespace socket_event {
struct Event {
  hm_client::events::chat::ChatEvent event;
};
struct Connected {};
struct Disconnected {};
struct Unreachable {};
// Its text is the chat's error line.
struct SocketError : common::Error {
  explicit SocketError(std::string text, bool lost = true) : common::Error(std::move(text)), lost(lost) {}
  SocketError(std::string text, std::exception_ptr cause, bool lost)
      : common::Error(std::move(text), std::move(cause)), lost(lost) {}

  // False for a frame that did not read or a message that could not be
  // written: the connection goes on.
  bool lost;
};
}  // namespace socket_event

using ChatSocketEvent = std::variant<socket_event::Event, socket_event::Connected, socket_event::Disconnected,
                                     socket_event::Unreachable, socket_event::SocketError>;

using ChatClientMessage = hm_client::events::chat::ChatClientMessage;
using ReconnectSignal = common::sync::Watch<std::uint64_t>;

enum class ChatSocketAction { Continue, Reconnect, Stop };

// One item read from the socket.
struct FrameItem {
  enum class Kind { Text, Binary, Close, End, ReadError };
  Kind kind = Kind::Text;
  std::string data;  // the text, or the read error's message
};

ChatSocketAction chat_socket_action_for_frame(const FrameItem& item,
                                              const common::sync::Sender<ChatSocketEvent>& events);

using ChatSocketTiming = websocket::SocketTiming;

// Runs until the dashboard's queues are gone or, while given up, the
// reconnect signal is; cancellation ends it at once.
boost::asio::awaitable<void> run_chat_socket(std::shared_ptr<transport::SharedEndpoint> endpoint,
                                             common::sync::Receiver<ChatClientMessage> outgoing,
                                             common::sync::Sender<ChatSocketEvent> events,
                                             common::sync::WatchReceiver<std::uint64_t> reconnect,
                                             ChatSocketTiming timing = {});

}  // namespace hm_tui::chat_socket
