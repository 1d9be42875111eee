#include "server/chat/outbox.hpp"

#include "common/logging.hpp"
#include "server/chat/delivery.hpp"
#include "server/chat/event.hpp"

#include <string>

namespace server::web_server::ws_chat::outbox {

namespace asio = boost::asio;
namespace tw = common::channels::transport_websocket;

namespace {

auto logger() { return common::logging::get("server::web_server::ws_chat"); }

}  // namespace

void drop_overloaded(Shared& shared, std::size_t waiting) {
  if (shared.waiting.dropped) return;
  shared.waiting.dropped = true;
  logger()->warn(common::logging::with_fields("chat socket dropped: its client does not read",
                                              {common::logging::display("route", shared.route.display_key()),
                                               common::logging::display("waiting", std::to_string(waiting))}));
  // What waits goes with the writer, which this wakes, as it wakes a
  // replay relay waiting for room.
  shared.waiting.queue->send(Frame{});
  shared.waiting.written.set(shared.waiting.written.get());
  shared.socket.drop();
}

void push(Shared& shared, Frame frame) {
  auto& waiting = shared.waiting;
  if (waiting.dropped) return;
  if (waiting.size >= kMaxWaitingOutputs) return drop_overloaded(shared);
  ++waiting.size;
  if (frame.replay) ++waiting.replay;
  waiting.queue->send(std::move(frame));
}

void push_event(Shared& shared, api_types::ChatEvent event) { push(shared, Frame{std::move(event)}); }

asio::awaitable<void> relay_outputs(std::shared_ptr<Shared> shared, tw::ConnectionReceiver outputs) {
  for (;;) {
    auto next = co_await outputs.recv();
    if (!next) break;
    push(*shared, Frame{std::move(*next)});
  }
  // The reader's events end with the connection and a replay with its
  // start, so the end of the outputs is the writer's end.
  if (!shared->waiting.dropped) shared->waiting.queue->send(Frame{});
}

namespace {

asio::awaitable<void> write_frames(Shared& shared) {
  auto& waiting = shared.waiting;
  auto& queue = *waiting.taken;
  for (std::uint64_t written = 0;;) {
    auto next = co_await queue.recv();
    if (!next || waiting.dropped) co_return;
    --waiting.size;
    if (next->replay) --waiting.replay;
    api_types::ChatEvent event;
    if (auto* output = std::get_if<tw::SharedOutput>(&next->body)) {
      event = event::output_to_chat_event(**output);
    } else if (auto* own = std::get_if<api_types::ChatEvent>(&next->body)) {
      event = std::move(*own);
    } else {
      co_return;
    }
    const bool sent = co_await send_event(shared.socket, event);
    if (!sent) co_return;
    waiting.written.set(++written);
  }
}

}  // namespace

asio::awaitable<void> run_writer(std::shared_ptr<Shared> shared) {
  co_await write_frames(*shared);
  // Nothing more is sent: what still waits goes now.
  auto rest = shared->waiting.taken->close();
}

}  // namespace server::web_server::ws_chat::outbox
