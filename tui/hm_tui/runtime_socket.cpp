/*
 * Keeps one websocket per state list open and turns its text frames into events on a shared queue.
 * run_runtime_sockets starts four thin wrappers, each of which hands run_snapshot_socket its
 * address, its decoder and the source named in its error events. That function loops through
 * opening, reading with read_stream, closing and pausing. A failed send means the receiver is gone
 * and ends the stream from wherever it happens.
 */
#include "hm_tui/runtime_socket.hpp"

#include "common/json_text.hpp"
#include "common/task_group.hpp"
#include "hm_client/error.hpp"
#include "hm_client/events/snapshots.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>

namespace hm_tui::runtime_socket {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace snapshots = hm_client::events::snapshots;
using boost::system::error_code;
namespace ev = runtime_event;

namespace {

// One frame is one whole list; a service with thousands of rows stays far
// below this.
constexpr std::size_t kMaxFrame = 16 * 1024 * 1024;

// Wraps a typed decoder in the common FrameReader signature. Event is named by the caller, while
// List is deduced from the decoder.
template <class Event, class List>
FrameReader reader_of(common::Result<List> (*decode)(const common::Json&)) {
  return [decode](const common::Json& value) -> common::Result<RuntimeSocketEvent> {
    // A failure is copied as a ClientError, so decoders must fail with that type: the reference
    // cast throws std::bad_cast for another one.
    auto list = decode(value);
    if (!list.ok())
      return common::failure(hm_client::ClientError(dynamic_cast<const hm_client::ClientError&>(list.error())));
    return RuntimeSocketEvent{Event{std::move(*list)}};
  };
}

// Again asks the caller to connect anew, Stop to end the stream.
enum class Read { Again, Stop };

// Reads the connection until it ends; Stop when the dashboard is gone.
asio::awaitable<Read> read_stream(websocket::Ws& ws, const std::string& label, const Events& events,
                                  const FrameReader& reader, StatusSource stream) {
  for (;;) {
    // A new buffer for each frame, because async_read appends to what the buffer already holds.
    beast::flat_buffer buffer;
    error_code ec;
    co_await ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
    // An orderly close or end of stream is not reported as an error; other read errors send one
    // event first. Both lead to a new connection.
    if (ec == beast::websocket::error::closed || ec == asio::error::eof) co_return Read::Again;
    if (ec) {
      if (!events.send(ev::SocketError{label + " websocket read failed: " + ec.message(), stream}))
        co_return Read::Stop;
      co_return Read::Again;
    }
    // Frames that are not text are skipped silently.
    if (!ws.got_text()) continue;
    common::Json value;
    try {
      value = common::json_text::parse_json(beast::buffers_to_string(buffer.data()));
    } catch (const std::exception&) {
      // The exception is captured inside the handler, the only place where current_exception still
      // refers to it. A bad frame costs just that frame; reading goes on over the same connection.
      if (!events.send(ev::SocketError{"failed to parse " + label, std::current_exception(), stream}))
        co_return Read::Stop;
      continue;
    }
    auto decoded = reader(value);
    bool sent = false;
    if (decoded.ok()) {
      sent = events.send(std::move(*decoded));
    } else {
      sent = events.send(ev::SocketError{"failed to decode " + label, decoded.error_ptr(), stream});
    }
    if (!sent) co_return Read::Stop;
  }
}

// Closes the TCP socket directly, without a websocket closing handshake, and ignores the result
// since the connection is given up anyway.
void drop(websocket::Ws& ws) {
  error_code ignored;
  beast::get_lowest_layer(ws).socket().close(ignored);
}

}  // namespace

asio::awaitable<void> run_snapshot_socket(hm_client::endpoint::SocketSpec spec,
                                          std::shared_ptr<transport::SharedEndpoint> endpoint, Events events,
                                          FrameReader reader, Reconnect reconnect, StatusSource stream,
                                          websocket::SocketTiming timing) {
  const std::string label = spec.path;
  int failures = 0;
  for (;;) {
    // Runs before every opening, and ahead of endpoint(), so that the copy used for connecting is
    // taken after the refresh.
    endpoint->refresh_token();
    const auto current = endpoint->endpoint();
    websocket::Opened opened = co_await websocket::open_socket(current, spec, timing.open_limit, kMaxFrame);
    if (!opened.ws) {
      ++failures;
      if (!events.send(ev::SocketError{"failed to connect " + label + ": " + opened.error, stream})) co_return;
      // Counts failures in a row. With attempts at 5, failures 1 to 4 pause and try again, and the
      // fifth falls through to giving up.
      if (failures < timing.attempts) {
        co_await websocket::pause_for(timing.pause);
        continue;
      }
      // The value is not used; the position matters. This precedes the message about giving up, so
      // a signal raised in answer to that message comes after this read and is left for changed()
      // to wait on.
      reconnect.get();
      if (!events.send(ev::SocketError{
              label + " unreachable; gave up after " + std::to_string(timing.attempts) + " attempts", stream}))
        co_return;
      auto woken = co_await reconnect.changed();
      if (!woken) co_return;
      // A wake-up grants a full new set of attempts.
      failures = 0;
      continue;
    }
    failures = 0;
    const Read read = co_await read_stream(*opened.ws, label, events, reader, stream);
    // Closing comes before the pause, so the old connection is not held open while waiting.
    drop(*opened.ws);
    if (read == Read::Stop) co_return;
    // The pause also follows an orderly close, which keeps a service that hangs up at once from
    // being called in a tight loop.
    co_await websocket::pause_for(timing.pause);
  }
}

asio::awaitable<void> run_channels_socket(std::shared_ptr<transport::SharedEndpoint> endpoint, Events events,
                                          Reconnect reconnect, websocket::SocketTiming timing) {
  // The arguments are taken by value and moved on, so the coroutine owns them for as long as it is
  // suspended.
  co_await run_snapshot_socket(snapshots::channels_ws(), std::move(endpoint), std::move(events),
                               reader_of<ev::Channels>(&snapshots::decode_channels_event), std::move(reconnect),
                               StatusSource::Channels, timing);
}

asio::awaitable<void> run_tunnels_socket(std::shared_ptr<transport::SharedEndpoint> endpoint, Events events,
                                         Reconnect reconnect, websocket::SocketTiming timing) {
  co_await run_snapshot_socket(snapshots::tunnels_ws(), std::move(endpoint), std::move(events),
                               reader_of<ev::Tunnels>(&snapshots::decode_tunnels_event), std::move(reconnect),
                               StatusSource::Tunnels, timing);
}

asio::awaitable<void> run_agents_socket(std::shared_ptr<transport::SharedEndpoint> endpoint, Events events,
                                        Reconnect reconnect, websocket::SocketTiming timing) {
  co_await run_snapshot_socket(snapshots::agents_runtime_ws(), std::move(endpoint), std::move(events),
                               reader_of<ev::Agents>(&snapshots::decode_agents_runtime_event), std::move(reconnect),
                               StatusSource::AgentHosts, timing);
}

asio::awaitable<void> run_sessions_socket(std::shared_ptr<transport::SharedEndpoint> endpoint, Events events,
                                          Reconnect reconnect, websocket::SocketTiming timing) {
  co_await run_snapshot_socket(snapshots::sessions_ws(), std::move(endpoint), std::move(events),
                               reader_of<ev::Sessions>(&snapshots::decode_sessions_event), std::move(reconnect),
                               StatusSource::Sessions, timing);
}

asio::awaitable<void> run_runtime_sockets(std::shared_ptr<transport::SharedEndpoint> endpoint, Events events,
                                          Reconnect reconnect, websocket::SocketTiming timing) {
  // A stream that fails on its own is only logged by the group; the others
  // go on.
  auto executor = co_await asio::this_coro::executor;
  common::TaskGroup streams(executor, "hm-tui state streams");
  // The first three streams get copies; only the last spawn may move events and reconnect away.
  streams.spawn(run_channels_socket(endpoint, events, reconnect, timing));
  streams.spawn(run_tunnels_socket(endpoint, events, reconnect, timing));
  streams.spawn(run_agents_socket(endpoint, events, reconnect, timing));
  streams.spawn(run_sessions_socket(endpoint, std::move(events), std::move(reconnect), timing));
  // Waiting here keeps the group alive until its streams have ended, as it is a local of this
  // coroutine.
  co_await streams.wait_empty();
}

}  // namespace hm_tui::runtime_socket
