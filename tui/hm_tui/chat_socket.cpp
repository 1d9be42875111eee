/*
 * Keeps a websocket open and joins its two directions in a single queue. pump_outgoing feeds in
 * the dashboard's messages and read_frames what the connection yields; run_chat_socket alone takes
 * items out, writes the messages and reports to the events queue. With one loop writing, a write
 * ends before the next begins. A failed send to events ends the task. After a lost connection
 * another is opened, and leftovers of the earlier reader are told apart by their generation.
 */
#include "hm_tui/chat_socket.hpp"

#include "common/json_text.hpp"
#include "common/task_group.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <optional>

namespace hm_tui::chat_socket {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using boost::system::error_code;
namespace ev = socket_event;

namespace {

// A frame from the service is at most this large: a replayed history comes
// as many frames, never one.
constexpr std::size_t kMaxFrame = 16 * 1024 * 1024;

using hm_tui::websocket::Opened;
using hm_tui::websocket::pause_for;
using hm_tui::websocket::Ws;

// What the task waits for while connected: a queued message, the queue's
// end, or an item read on the connection of `generation`.
struct Outgoing {
  ChatClientMessage message;
};
struct OutgoingClosed {};
struct Read {
  std::uint64_t generation = 0;
  FrameItem item;
};
using LoopItem = std::variant<Outgoing, OutgoingClosed, Read>;

// Takes its queue ends by value, so the coroutine frame owns them while it runs. The closing
// marker travels behind the messages already passed on, so those are handled first.
asio::awaitable<void> pump_outgoing(common::sync::Receiver<ChatClientMessage> outgoing,
                                    common::sync::Sender<LoopItem> loop) {
  for (;;) {
    auto message = co_await outgoing.recv();
    if (!message) {
      loop.send(OutgoingClosed{});
      co_return;
    }
    if (!loop.send(Outgoing{std::move(*message)})) co_return;
  }
}

// Holds a share in the stream, which therefore outlives a read still pending after the loop has
// moved to another connection.
asio::awaitable<void> read_frames(std::shared_ptr<Ws> ws, std::uint64_t generation,
                                  common::sync::Sender<LoopItem> loop) {
  for (;;) {
    beast::flat_buffer buffer;
    error_code ec;
    co_await ws->async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
    FrameItem item;
    if (ec == websocket::error::closed) {
      item.kind = FrameItem::Kind::Close;
    } else if (ec == asio::error::eof || ec == beast::error::timeout || ec == asio::error::connection_reset) {
      item.kind = ec == asio::error::eof ? FrameItem::Kind::End : FrameItem::Kind::ReadError;
      item.data = ec.message();
    } else if (ec) {
      item.kind = FrameItem::Kind::ReadError;
      item.data = ec.message();
    } else {
      item.kind = ws->got_text() ? FrameItem::Kind::Text : FrameItem::Kind::Binary;
      item.data = beast::buffers_to_string(buffer.data());
    }
    const bool last = item.kind == FrameItem::Kind::Close || item.kind == FrameItem::Kind::End ||
                      item.kind == FrameItem::Kind::ReadError;
    // The send is evaluated before last, so the final item still goes to the loop, and nothing is
    // read after it.
    if (!loop.send(Read{generation, std::move(item)}) || last) co_return;
  }
}

// Ends only the sending side of the TCP connection; reading can go on until drop. Errors are
// ignored because the connection may already be broken.
void shut_writing(Ws& ws) {
  error_code ignored;
  beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_send, ignored);
}

// Closing the socket makes a read still pending finish with an error, which lets read_frames end.
void drop(Ws& ws) {
  error_code ignored;
  beast::get_lowest_layer(ws).socket().close(ignored);
}

// Dropped gives up the message and keeps the connection; Reconnect gives up the connection and
// keeps the message in pending.
enum class Sent { Ok, Dropped, Reconnect, Stop };

asio::awaitable<Sent> send_message(Ws& ws, const ChatClientMessage& message,
                                   const common::sync::Sender<ChatSocketEvent>& events,
                                   std::optional<ChatClientMessage>& pending) {
  auto text = hm_client::events::chat::encode_chat_client_message(message);
  if (!text.ok()) {
    const bool told = events.send(ev::SocketError{"failed to encode chat message", text.error_ptr(), false});
    co_return told ? Sent::Dropped : Sent::Stop;
  }
  error_code ec;
  // The encoded text lives in this coroutine's frame, as the buffer must stay valid until the
  // write completes.
  co_await ws.async_write(asio::buffer(*text), asio::redirect_error(asio::use_awaitable, ec));
  if (!ec) co_return Sent::Ok;
  pending = message;
  const bool told = events.send(ev::SocketError{"failed to send chat message: " + ec.message()});
  co_return told ? Sent::Reconnect : Sent::Stop;
}

}  // namespace

ChatSocketAction chat_socket_action_for_frame(const FrameItem& item,
                                              const common::sync::Sender<ChatSocketEvent>& events) {
  // Whatever the frame called for, a failed send turns the action into Stop.
  auto told = [](bool sent, ChatSocketAction then) { return sent ? then : ChatSocketAction::Stop; };
  switch (item.kind) {
    case FrameItem::Kind::Text: {
      common::Json value;
      try {
        value = common::json_text::parse_json(item.data);
      } catch (const std::exception&) {
        // lost is false here and for a decoding failure: a bad frame costs its event, not the
        // connection.
        return told(events.send(ev::SocketError{"failed to parse chat event", std::current_exception(), false}),
                    ChatSocketAction::Continue);
      }
      auto decoded = hm_client::events::chat::decode_chat_event(value);
      if (!decoded.ok()) {
        const auto& error = dynamic_cast<const hm_client::ClientError&>(decoded.error());
        return told(events.send(ev::SocketError{"failed to decode chat event: " + error.reason(), false}),
                    ChatSocketAction::Continue);
      }
      return told(events.send(ev::Event{std::move(*decoded)}), ChatSocketAction::Continue);
    }
    case FrameItem::Kind::Close:
    case FrameItem::Kind::End:
      return told(events.send(ev::Disconnected{}), ChatSocketAction::Reconnect);
    case FrameItem::Kind::ReadError:
      return told(events.send(ev::SocketError{"chat websocket read failed: " + item.data}),
                  ChatSocketAction::Reconnect);
    case FrameItem::Kind::Binary:
      break;
  }
  return ChatSocketAction::Continue;
}

asio::awaitable<void> run_chat_socket(std::shared_ptr<transport::SharedEndpoint> endpoint,
                                      common::sync::Receiver<ChatClientMessage> outgoing,
                                      common::sync::Sender<ChatSocketEvent> events,
                                      common::sync::WatchReceiver<std::uint64_t> reconnect, ChatSocketTiming timing) {
  auto executor = co_await asio::this_coro::executor;
  const auto spec = hm_client::events::chat::chat_ws_for_channel("tui");
  auto [loop_tx, loop_rx] = common::sync::channel<LoopItem>();
  common::TaskGroup tasks(executor, "chat socket");
  tasks.spawn(pump_outgoing(std::move(outgoing), loop_tx));

  int failures = 0;
  std::uint64_t generation = 0;
  std::optional<ChatClientMessage> pending;
  for (;;) {
    // The endpoint is read anew for each attempt, after refresh_token, so a change to it takes
    // effect at the next opening.
    endpoint->refresh_token();
    const auto current = endpoint->endpoint();
    Opened opened = co_await hm_tui::websocket::open_socket(current, spec, timing.open_limit, kMaxFrame);
    if (!opened.ws) {
      ++failures;
      if (!events.send(ev::SocketError{"failed to connect chat websocket: " + opened.error})) co_return;
      // With attempts at 5, failures 1 to 4 are followed by a pause, and the fifth by Unreachable
      // and the wait for reconnect. An opened connection or a signal sets the count back to 0, so
      // a signal buys a full new series.
      if (failures < timing.attempts) {
        co_await pause_for(timing.pause);
        continue;
      }
      reconnect.get();
      if (!events.send(ev::Unreachable{})) co_return;
      auto woken = co_await reconnect.changed();
      if (!woken) co_return;
      failures = 0;
      continue;
    }
    failures = 0;
    if (!events.send(ev::Connected{})) co_return;
    std::shared_ptr<Ws> ws = std::move(opened.ws);
    // Each connection gets its own number, since its reader may still queue items after the next
    // one is open.
    const std::uint64_t gen = ++generation;
    tasks.spawn(read_frames(ws, gen, loop_tx));

    bool again = false;
    // This message left the queue before those still waiting there, so sending it first keeps the
    // order.
    if (pending) {
      // Moved to a local before the reset, because send_message reads the message by reference and
      // may fill pending again.
      const ChatClientMessage first = std::move(*pending);
      pending.reset();
      const Sent sent = co_await send_message(*ws, first, events, pending);
      if (sent == Sent::Stop) co_return;
      again = sent == Sent::Reconnect;
    }
    // Messages queued while no connection was open have waited in loop_rx and are written from
    // here.
    while (!again) {
      auto item = co_await loop_rx.recv();
      if (!item) co_return;
      if (auto* out = std::get_if<Outgoing>(&*item)) {
        const Sent sent = co_await send_message(*ws, out->message, events, pending);
        if (sent == Sent::Stop) co_return;
        again = sent == Sent::Reconnect;
      } else if (std::holds_alternative<OutgoingClosed>(*item)) {
        shut_writing(*ws);
        co_return;
      } else {
        auto& read = std::get<Read>(*item);
        if (read.generation != gen) continue;  // from a connection already left
        const ChatSocketAction action = chat_socket_action_for_frame(read.item, events);
        if (action == ChatSocketAction::Stop) co_return;
        again = action == ChatSocketAction::Reconnect;
      }
    }
    // The pause gives the peer time to finish after the end of sending and also delays the next
    // opening. What the reader queues meanwhile is discarded by its generation.
    shut_writing(*ws);
    co_await pause_for(timing.pause);
    drop(*ws);
  }
}

}  // namespace hm_tui::chat_socket
