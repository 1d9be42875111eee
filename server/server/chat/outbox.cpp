#include "server/chat/outbox.hpp"

#include "common/logging.hpp"
#include "server/chat/delivery.hpp"
#include "server/chat/event.hpp"

#include <string>
#include <vector>

namespace server::web_server::ws_chat::outbox {

namespace asio = boost::asio;
namespace tw = common::channels::transport_websocket;

namespace {

auto outbox_logger() { return common::logging::get("server::web_server::ws_chat"); }

// Nothing more is sent: what still waits goes now. The counts stay, as
// frames pushed later are counted too.
void end_writing(Waiting& waiting) {
  waiting.ended = true;
  Queue<Frame> rest;
  rest.swap(waiting.queue);
}

void stop_stall_watch(Waiting& waiting) {
  ++waiting.stall_armed;
  waiting.stall.reset();
}

// Progress restarts the watch: only kReplayStallLimit without any frame
// sent while the window is full counts as a client that does not read.
void watch_stall(Shared& shared) {
  auto& waiting = shared.waiting;
  if (!waiting.stall) waiting.stall = std::make_unique<asio::steady_timer>(shared.socket.executor());
  const std::uint64_t armed = ++waiting.stall_armed;
  waiting.stall->expires_after(kReplayStallLimit);
  waiting.stall->async_wait([weak = shared.weak_from_this(), armed](const boost::system::error_code& ec) {
    auto shared = weak.lock();
    if (ec || !shared) return;
    auto& waiting = shared->waiting;
    if (armed != waiting.stall_armed || waiting.closed || !waiting.backlog) return;
    drop_overloaded(*shared, waiting.size);
  });
}

void stop_pace_watch(Waiting& waiting) {
  waiting.pace_watch.reset();
  waiting.pace_watching = false;
}

// A client that took nothing since the watch began lets go of the paced
// outputs waiting for it; one that took something is watched again.
void watch_pace(Shared& shared) {
  auto& waiting = shared.waiting;
  if (waiting.pace_watching) return;
  if (!waiting.pace_watch) waiting.pace_watch = std::make_unique<asio::steady_timer>(shared.socket.executor());
  waiting.pace_watching = true;
  waiting.written_at_watch = waiting.written;
  waiting.pace_watch->expires_after(kPaceStallLimit);
  waiting.pace_watch->async_wait([weak = shared.weak_from_this()](const boost::system::error_code& ec) {
    auto shared = weak.lock();
    if (ec || !shared) return;
    auto& waiting = shared->waiting;
    waiting.pace_watching = false;
    if (waiting.closed || waiting.dropped || waiting.ended || waiting.queue.empty()) return;
    if (waiting.written != waiting.written_at_watch) return watch_pace(*shared);
    waiting.unpaced = true;
    for (const auto& frame : waiting.queue)
      if (const auto* output = std::get_if<tw::SharedOutput>(&frame.body)) tw::let_go_of_pace(*output);
  });
}

// Moves a replay on as far as its window has room.
void refill_replay(Shared& shared) {
  auto& waiting = shared.waiting;
  if (!waiting.backlog) return;
  while (!waiting.dropped && waiting.backlog && !waiting.backlog->empty() && waiting.replay < kReplayWindow) {
    auto next = std::move(waiting.backlog->front());
    waiting.backlog->pop_front();
    push(shared, Frame{std::move(next), true});
  }
  if (waiting.dropped || !waiting.backlog) return;
  if (waiting.backlog->empty()) {
    waiting.backlog.reset();
    stop_stall_watch(waiting);
  } else {
    watch_stall(shared);
  }
}

// The most frames one write takes, and about the most bytes: a burst goes
// out in a few writes instead of one a frame, and the counts its paced
// outputs hold go back at least a batch at a time.
constexpr std::size_t kBatchFrames = 128;
constexpr std::size_t kBatchBytes = 256 * 1024;

void log_unwritable(const common::Error& error) {
  outbox_logger()->error(
      common::logging::with_fields("ws_chat serialize failed", {common::logging::display("error", error.what())}));
}

// The frame's text into the batch; a frame that cannot be written as JSON is
// logged and skipped, as one sent alone is.
void add_frame(http::MessageBatch& batch, const Frame& frame) {
  // The shared output is written as it is; each socket of the route would
  // otherwise copy its whole notification first.
  const auto* output = std::get_if<tw::SharedOutput>(&frame.body);
  const common::Result<std::string> text =
      output ? event::output_frame(**output) : api_types::chat_frame(std::get<api_types::ChatEvent>(frame.body));
  if (!text) return log_unwritable(text.error());
  batch.add(*text);
}

asio::awaitable<void> write_frames(std::shared_ptr<Shared> shared) {
  auto& waiting = shared->waiting;
  // However the writer ends, the next frame starts another unless sending
  // has ended for good; the queue's blocks go with it.
  struct Idle {
    Waiting& waiting;
    ~Idle() {
      waiting.writing = false;
      if (waiting.queue.empty()) Queue<Frame>().swap(waiting.queue);
    }
  } idle{waiting};
  http::MessageBatch batch;
  // Held until their batch is written: a paced output's count goes back
  // once its frame is out.
  std::vector<Frame> taken;
  while (!waiting.dropped && !waiting.queue.empty()) {
    bool end = false;
    while (!waiting.queue.empty() && taken.size() < kBatchFrames && batch.bytes() < kBatchBytes) {
      Frame next = std::move(waiting.queue.front());
      waiting.queue.pop_front();
      --waiting.size;
      if (next.replay) --waiting.replay;
      if (std::holds_alternative<std::monostate>(next.body)) {
        end = true;
        break;
      }
      add_frame(batch, next);
      taken.push_back(std::move(next));
    }
    const bool sent = co_await shared->socket.write(batch);
    if (!sent || end) {
      end_writing(waiting);
      co_return;
    }
    waiting.written += taken.size();
    waiting.unpaced = false;
    taken.clear();
    batch.clear();
    refill_replay(*shared);
  }
}

void wake_writer(Shared& shared) {
  auto& waiting = shared.waiting;
  if (waiting.writing || waiting.ended) return;
  waiting.writing = spawn(shared, write_frames(shared.shared_from_this()));
}

}  // namespace

bool spawn(Shared& shared, asio::awaitable<void> task) {
  if (shared.stopping) return false;
  if (!shared.tasks) shared.tasks = std::make_unique<common::TaskGroup>(shared.socket.executor(), shared.name);
  return shared.tasks->spawn(std::move(task));
}

void drop_overloaded(Shared& shared, std::size_t waiting) {
  if (shared.waiting.dropped) return;
  shared.waiting.dropped = true;
  outbox_logger()->warn(common::logging::with_fields("chat socket dropped: its client does not read",
                                                     {common::logging::display("route", shared.route.display_key()),
                                                      common::logging::display("waiting", std::to_string(waiting))}));
  // What waits goes now; a writer in the middle of a write ends with it.
  end_writing(shared.waiting);
  shared.waiting.backlog.reset();
  stop_stall_watch(shared.waiting);
  stop_pace_watch(shared.waiting);
  shared.socket.drop();
}

void push(Shared& shared, Frame frame) {
  auto& waiting = shared.waiting;
  if (waiting.dropped || waiting.closed) return;
  if (waiting.size >= kMaxWaitingOutputs) return drop_overloaded(shared);
  ++waiting.size;
  if (frame.replay) ++waiting.replay;
  if (waiting.ended) return;
  if (const auto* output = std::get_if<tw::SharedOutput>(&frame.body); output && tw::holds_pace(*output)) {
    if (waiting.unpaced) tw::let_go_of_pace(*output);
    else watch_pace(shared);
  }
  waiting.queue.push_back(std::move(frame));
  wake_writer(shared);
}

void push_event(Shared& shared, api_types::ChatEvent event) { push(shared, Frame{std::move(event)}); }

void push_replay(Shared& shared, tw::SharedOutput output) {
  auto& waiting = shared.waiting;
  if (waiting.dropped || waiting.closed) return;
  if (!waiting.backlog && waiting.replay < kReplayWindow) return push(shared, Frame{std::move(output), true});
  if (!waiting.backlog) waiting.backlog = std::make_unique<Queue<tw::SharedOutput>>();
  waiting.backlog->push_back(std::move(output));
  if (waiting.backlog->size() == 1) watch_stall(shared);
}

namespace {

// Takes what the channel holds, in the order it was sent, then waits for
// more without a coroutine of its own.
void take_outputs(const std::shared_ptr<Shared>& shared) {
  auto& waiting = shared->waiting;
  if (waiting.closed || !waiting.outputs) return;
  constexpr std::size_t kBatch = 64;
  for (;;) {
    auto ready = waiting.outputs->take_ready(kBatch);
    for (auto& output : ready) push(*shared, Frame{std::move(output)});
    if (ready.size() < kBatch || waiting.closed) break;
  }
  if (waiting.closed) return;
  if (waiting.outputs->finished()) {
    waiting.outputs.reset();
    // The reader's events end with the connection and a replay with its
    // start, so the end of the outputs is the writer's end.
    if (!waiting.dropped && !waiting.ended) {
      waiting.queue.push_back(Frame{});
      wake_writer(*shared);
    }
    return;
  }
  waiting.outputs->when_ready(shared->socket.executor(), [weak = std::weak_ptr<Shared>(shared)] {
    if (auto live = weak.lock()) take_outputs(live);
  });
}

}  // namespace

void relay_outputs(const std::shared_ptr<Shared>& shared, tw::ConnectionReceiver outputs) {
  shared->waiting.outputs.emplace(std::move(outputs));
  take_outputs(shared);
}

asio::awaitable<void> stop(Shared& shared) {
  shared.stopping = true;
  if (shared.tasks) co_await shared.tasks->stop(std::chrono::milliseconds(0));
  auto& waiting = shared.waiting;
  waiting.closed = true;
  waiting.outputs.reset();
  end_writing(waiting);
  waiting.backlog.reset();
  stop_stall_watch(waiting);
  stop_pace_watch(waiting);
}

}  // namespace server::web_server::ws_chat::outbox
