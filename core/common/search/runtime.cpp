/*
 * Starts the search helper as a supervised process and carries any number of concurrent searches
 * over its single pair of pipes. A search reserves a slot in the shared room, queues a command and
 * waits for its reply under a time limit. The bridge's drive loop takes commands and output lines
 * from that same queue, gives each command an id, writes it out and matches replies to waiting
 * callers. The slot must be reserved before the command is sent, because the loop gives it back on
 * taking the command. The room is shared under its mutex, while the table of pending requests
 * belongs to the drive loop alone.
 */
#include "common/search/runtime.hpp"

#include "common/blocking.hpp"
#include "common/cancellation.hpp"
#include "common/check.hpp"
#include "common/logging.hpp"
#include "common/overloaded.hpp"
#include "common/process/acp_transport.hpp"
#include "common/search/launch.hpp"
#include "common/sync_reply.hpp"
#include "common/unicode.hpp"

#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <map>
#include <utility>

namespace common::search {

namespace asio = boost::asio;
namespace sv = process::supervisor;
namespace transport = process::acp_transport;
using namespace asio::experimental::awaitable_operators;
using logging::display;

namespace {

auto search_runtime_logger() { return logging::get("common::search"); }

// The answer for callers whose command the drive loop never took; those already pending hear the
// reason the loop ended instead.
constexpr const char* kNotRunning = "search provider runtime is not running";

SearchOutcome search_failure(std::string message) { return failure(SearchError(std::move(message))); }

struct Ready {};

// Each branch raced with || is a coroutine of its own, which hears only
// terminal cancellation unless it asks for more.
asio::awaitable<void> expire(Clock::duration limit) {
  co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
  auto ex = co_await asio::this_coro::executor;
  Timer timer(ex, limit);
  co_await timer.async_wait(asio::use_awaitable);
}

// Boxed: || flattens a variant of its left side into its own.
struct Got {
  // Empty when the sender went away without sending, which is not the same as running out of time.
  std::optional<SearchOutcome> outcome;
};

asio::awaitable<Got> wait_outcome(sync::Reply<SearchOutcome>& reply) {
  co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
  auto outcome = co_await sync::reply_if_sent(reply);
  co_return Got{std::move(outcome)};
}

asio::awaitable<bool> wait_ready(sync::Reply<Ready>& ready) {
  co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
  auto got = co_await sync::reply_if_sent(ready);
  co_return got.has_value();
}

// Both races run serially (the runtime may have several threads).
asio::awaitable<bool> ready_within(sync::Reply<Ready>& ready, Clock::duration limit) {
  // A sender dropped unsent finishes the left side with false, so a helper that cannot start ends
  // the wait at once instead of using up the limit.
  const auto first = co_await (wait_ready(ready) || expire(limit));
  co_return first.index() == 0 && std::get<0>(first);
}

// Nothing when `limit` passed first.
asio::awaitable<std::optional<Got>> outcome_within(sync::Reply<SearchOutcome>& reply, Clock::duration limit) {
  // Three endings stay apart here: nullopt means the timer won, a Got without outcome means the
  // reply was dropped, and a filled Got is the answer.
  auto first = co_await (wait_outcome(reply) || expire(limit));
  if (first.index() == 1) co_return std::nullopt;
  co_return std::get<0>(std::move(first));
}

bool cancelled(const asio::cancellation_state& state) { return state.cancelled() != asio::cancellation_type::none; }

// One generation of the helper (there is only ever one): its output read
// line by line into the task's queue, requests written to its input, each
// answer handed to the caller waiting under its id.
class SearchToolBridge : public sv::ProcessBridge {
 public:
  SearchToolBridge(sync::ReplySender<Ready> ready, sync::Receiver<detail::BridgeEvent> events,
                   sync::Sender<detail::BridgeEvent> own, std::shared_ptr<detail::Room> room)
      : ready_(std::move(ready)), events_(std::move(events)), own_(std::move(own)), room_(std::move(room)) {}

  // Covers a bridge that is destroyed without ever having run; after a run this finds the room
  // closed already and changes nothing in it.
  ~SearchToolBridge() override { close_queue(); }

  asio::awaitable<sv::BridgeExit> run(sv::ChildStdio stdio) override {
    auto ex = co_await asio::this_coro::executor;
    if (ready_) {
      // Ready means that this task is running with the child's pipes in hand. Nothing has been
      // asked of the helper yet.
      ready_->send(Ready{});
      ready_.reset();
    }
    auto [end_sender, end_reply] = sync::reply<transport::Ended>();
    transport::LineReader reader(ex, std::move(stdio.out), std::move(end_sender));
    transport::LineWriter writer(ex, std::move(stdio.in));
    std::optional<sv::BridgeExit> exit;
    std::exception_ptr failed;
    try {
      // Joining the two yields only drive's exit, as read_output returns nothing. Both must
      // finish, so drive closes the reader on its way out to let read_output end; if one throws,
      // the other is cancelled.
      auto both = drive(reader, writer) && read_output(reader, own_);
      exit = co_await std::move(both);
    } catch (...) {
      // Held back so that the reader, the writer and the queue are closed on this path too before
      // the error goes on to the supervisor.
      failed = std::current_exception();
    }
    reader.close();
    writer.close();
    close_queue();
    if (failed) std::rethrow_exception(failed);
    co_return *exit;
  }

 private:
  using Pending = std::map<std::string, SearchCommand>;

  // Every caller still waiting gets `message`.
  static void fail_pending(Pending& pending, const std::string& message) {
    // The map is emptied before the first reply goes out, so no entry can be answered twice.
    auto taken = std::exchange(pending, {});
    for (auto& [id, command] : taken) command.reply.send(search_failure(message));
  }

  // Callers that stopped waiting leave before another joins.
  static void forget_abandoned(Pending& pending) {
    std::erase_if(pending, [](const auto& entry) { return entry.second.abandoned->load(); });
  }

  // A line that cannot be decoded or has no id is logged and dropped, and the bridge carries on.
  // No caller can be told, since the id is what names one; whoever it was meant for waits on until
  // another reply or its own limit.
  static void handle_line(Pending& pending, const std::string& line) {
    SearchToolRpcResponse reply;
    try {
      reply = read_reply_line(line);
    } catch (const Error& e) {
      search_runtime_logger()->warn(
          "{}", logging::with_fields("failed to decode search provider response", {display("error", e.what())}));
      return;
    }
    if (!reply.id) {
      search_runtime_logger()->warn("search provider response missing id");
      return;
    }
    auto found = pending.find(*reply.id);
    const bool waited = found != pending.end() && !found->second.abandoned->load();
    // A late answer to a search that timed out clears its entry here and is then logged like an
    // unknown id.
    if (found != pending.end() && !waited) pending.erase(found);
    if (!waited) {
      search_runtime_logger()->warn(
          "{}", logging::with_fields("search provider response had no pending request", {display("id", *reply.id)}));
      return;
    }
    auto command = std::move(found->second);
    // Erased before the reply is sent, so a second line with the same id finds nobody waiting.
    pending.erase(found);
    command.reply.send(outcome_of(std::move(reply)));
  }

  // Frees the slot when a command is taken, not when it is answered, so kQueueCapacity bounds the
  // commands in the queue and not those in flight. With 64 queued a 65th caller waits; taking one
  // leaves 63 and wakes it.
  void took_one() {
    {
      std::lock_guard lock(room_->mutex);
      if (room_->queued > 0) --room_->queued;
    }
    // Waiters look only for a change, not at the number; it is raised after the lock is released,
    // and they then check the room again under it.
    room_->taken.set(room_->taken.get() + 1);
  }

  // Commands still queued, callers waiting for room and later callers all
  // learn the task is gone: a query that came in while the helper was
  // exiting gets the same answer as one just after.
  void close_queue() {
    // The queue closes before the room is marked closed. A caller that reserves a slot in between
    // has its send refused, and search() handles that case.
    for (auto& rest : events_.close())
      if (auto* command = std::get_if<SearchCommand>(&rest)) command->reply.send(search_failure(kNotRunning));
    {
      std::lock_guard lock(room_->mutex);
      // Both run() and the destructor come through here, and only the first closes the room and
      // wakes the waiters.
      if (room_->closed) return;
      room_->closed = true;
    }
    room_->taken.set(room_->taken.get() + 1);
  }

  // The queue's one consumer. It ends as Cancelled on a stop, as Exited when the handle goes or
  // the output ends, and by throwing when a pipe fails; on each of these paths it first fails what
  // is pending and closes the reader.
  asio::awaitable<sv::BridgeExit> drive(transport::LineReader& reader, transport::LineWriter& writer) {
    co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
    // A stop must still answer every caller: it is looked for, not thrown.
    co_await asio::this_coro::throw_if_cancelled(false);
    const auto state = co_await asio::this_coro::cancellation_state;
    // Touched by this coroutine only; read_output reaches it through queued events, so it needs no
    // lock.
    Pending pending;
    // Ids run search_1, search_2 and so on and are not reused within a run, so a late reply cannot
    // be taken for the answer to a newer request.
    std::uint64_t counter = 1;
    const auto stopped = [&] {
      fail_pending(pending, "search provider runtime stopped");
      reader.close();
      return sv::BridgeExit::Cancelled;
    };
    for (;;) {
      std::optional<detail::BridgeEvent> event;
      try {
        event = co_await events_.recv();
      } catch (const boost::system::system_error&) {
        // Only a stop ends the wait without a message.
      }
      if (cancelled(state)) co_return stopped();
      if (!event) {
        fail_pending(pending, "search provider request channel closed");
        reader.close();
        co_return sv::BridgeExit::Exited;
      }
      if (auto* command = std::get_if<SearchCommand>(&*event)) {
        took_one();
        const std::string id = "search_" + std::to_string(counter++);
        std::string line;
        try {
          line = request_line(id, command->request);
        } catch (const Error& e) {
          command->reply.send(search_failure("failed to encode search request: " + std::string(e.what())));
          // Costs only this caller its search. The number is spent all the same: if search_4
          // cannot be encoded, the next request is search_5.
          continue;
        }
        line.pop_back();  // the writer ends the line itself
        std::exception_ptr write_error;
        std::string write_text;
        try {
          co_await writer.write(std::move(line));
        } catch (const std::exception& e) {
          write_error = std::current_exception();
          write_text = e.what();
        }
        // Looked at before the write error, because a stop can itself make the write throw and
        // callers should then hear of the stop.
        if (cancelled(state)) {
          command->reply.send(search_failure("search provider runtime stopped"));
          co_return stopped();
        }
        if (write_error) {
          // This command has not joined the pending requests yet, so it needs an answer of its own
          // beside fail_pending.
          command->reply.send(search_failure("failed to write search request: " + write_text));
          fail_pending(pending, "search provider stdin closed");
          reader.close();
          throw Error("search provider stdin closed", write_error);
        }
        forget_abandoned(pending);
        // Joining after the write loses no quick reply: the output line waits in the queue until
        // this loop comes round again.
        pending.emplace(id, std::move(*command));
        continue;
      }
      // Commands were dealt with above, where the write can be awaited, which these plain lambdas
      // cannot do; their branch is here only because the visit must cover every alternative.
      const bool go_on = std::visit(overloaded{
                                        [&](SearchCommand&) { return true; },
                                        [&](detail::QueueClosed&) {
                                          fail_pending(pending, "search provider request channel closed");
                                          return false;
                                        },
                                        [&](detail::OutputLine& got) {
                                          handle_line(pending, got.line);
                                          return true;
                                        },
                                        [&](detail::OutputEnded&) {
                                          fail_pending(pending, "search provider stdout closed");
                                          return false;
                                        },
                                        [&](detail::OutputFailed&) {
                                          fail_pending(pending, "failed to read search provider stdout");
                                          return false;
                                        },
                                    },
                                    *event);
      if (go_on) continue;
      // Without this read_output could stay in its wait for the next line, and run() would not get
      // past the join.
      reader.close();
      if (auto* read_failure = std::get_if<detail::OutputFailed>(&*event))
        throw Error("failed to read search provider stdout",
                    std::make_exception_ptr(Error(std::move(read_failure->error))));
      co_return sv::BridgeExit::Exited;
    }
  }

  // Ends at the output's end, at a read failure, or when the task closes the
  // reader; whatever it met goes to the task's queue.
  static asio::awaitable<void> read_output(transport::LineReader& reader, sync::Sender<detail::BridgeEvent> events) {
    co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
    co_await asio::this_coro::throw_if_cancelled(false);
    const auto state = co_await asio::this_coro::cancellation_state;
    for (;;) {
      std::optional<std::string> line;
      std::optional<std::string> error;
      try {
        line = co_await reader.next();
      } catch (const std::exception& e) {
        error = e.what();
      }
      // On a stop nothing is queued, as drive sees the stop for itself and answers the callers.
      if (cancelled(state)) co_return;
      if (error) {
        // Also when the task closed the reader itself: then nobody reads it.
        events.send(detail::OutputFailed{std::move(*error)});
        co_return;
      }
      if (!line) {
        events.send(detail::OutputEnded{});
        co_return;
      }
      // Harsher than a line that is merely no valid reply: bytes that are not UTF-8 count as a
      // failed read and end the whole bridge.
      if (!unicode::is_valid_utf8(*line)) {
        events.send(detail::OutputFailed{"stream did not contain valid UTF-8"});
        co_return;
      }
      // Output lines take no slot in the room, so a full command queue cannot hold up the replies.
      // The send is refused once the queue is closed, and reading ends with it.
      if (!events.send(detail::OutputLine{std::move(*line)})) co_return;
    }
  }

  std::optional<sync::ReplySender<Ready>> ready_;
  sync::Receiver<detail::BridgeEvent> events_;
  // A sender on the bridge's own queue, for read_output. As it lives as long as the bridge, the
  // handle's departure has to be announced by a QueueClosed event.
  sync::Sender<detail::BridgeEvent> own_;
  std::shared_ptr<detail::Room> room_;
};

}  // namespace

asio::awaitable<std::shared_ptr<SearchToolRuntime>> SearchToolRuntime::spawn_if_enabled(
    config::SearchToolConfig config, std::shared_ptr<sv::Supervisor> supervisor, RuntimeLimits limits) {
  if (!config.has_enabled_sources()) {
    search_runtime_logger()->info("host web search fallback unavailable; no search sources enabled");
    co_return nullptr;
  }
  // Plug-in discovery reads the disk. The job has its own copy: a cancelled
  // start leaves this frame while the job still runs.
  auto find = [config] { return search_tool_launch(config); };
  auto launch = co_await blocking::run(find);
  if (!launch) {
    search_runtime_logger()->warn("hm-search-tool executable not found; host web search requests will fail");
    co_return nullptr;
  }
  auto [queue, events] = sync::channel<detail::BridgeEvent>();
  auto [ready_sender, ready] = sync::reply<Ready>();
  auto room = std::make_shared<detail::Room>();
  // The bridge can only be moved, so it sits behind a shared pointer to let the factory lambda be
  // copied; the first call moves it out and leaves null for the check to catch.
  auto bridge = std::make_shared<std::unique_ptr<SearchToolBridge>>(
      std::make_unique<SearchToolBridge>(std::move(ready_sender), std::move(events), queue, room));
  sv::BridgeFactory factory = [bridge]() -> std::unique_ptr<sv::ProcessBridge> {
    HM_CHECK(*bridge, "SearchToolBridge factory called more than once; RestartPolicy::Never is used");
    return std::move(*bridge);
  };
  sv::SpawnSpec spec(launch->program);
  spec.add_args(launch->args);
  for (auto& [name, value] : search_tool_env(config)) spec.add_env(std::move(name), std::move(value));
  // Leaves the factory as the bridge's only owner. If the factory is dropped uncalled, the bridge
  // and its ready sender go too and the wait below ends early; a share kept here would hold it
  // until the limit.
  bridge.reset();
  const auto id = co_await supervisor->register_process("hm-search-tool", sv::ProcessKind::SearchProvider,
                                                        std::move(spec), sv::Never{}, std::move(factory));
  auto waiting = serially(ready_within(ready, limits.ready));
  const bool in_time = co_await std::move(waiting);
  // The caller gets no handle in this case and could not stop the process later, so it is stopped
  // here.
  if (!in_time) {
    try {
      co_await supervisor->force_stop(id);
    } catch (const std::exception&) {
      // Gone already: it could not start.
    }
    search_runtime_logger()->warn("hm-search-tool did not become ready; host web search requests will fail");
    co_return nullptr;
  }
  search_runtime_logger()->info(
      "{}", logging::with_fields("hm-search-tool runtime ready", {display("process_id", sv::to_string(id))}));
  // The constructor is private, which rules out make_shared.
  co_return std::shared_ptr<SearchToolRuntime>(
      new SearchToolRuntime(std::move(queue), std::move(room), id, std::move(supervisor), limits));
}

SearchToolRuntime::~SearchToolRuntime() { queue_.send(detail::QueueClosed{}); }

// Failures come back as a SearchError in the outcome. The wait for room has no time limit of its
// own; limits_.search starts to count once the command is queued.
asio::awaitable<SearchOutcome> SearchToolRuntime::search(WebSearchRequest request) {
  for (;;) {
    // Subscribed before the count is read, so that a slot freed between the check and the wait
    // still counts as a change.
    auto taken = room_->taken.subscribe();
    bool room = false;
    {
      std::lock_guard lock(room_->mutex);
      if (room_->closed) co_return search_failure(kNotRunning);
      if (room_->queued < kQueueCapacity) {
        ++room_->queued;
        room = true;
      }
    }
    if (room) break;
    // A wake-up promises nothing, since another caller may have taken the slot first, so the loop
    // checks again.
    auto changed = co_await taken.changed();
    if (!changed) co_return search_failure(kNotRunning);
  }
  auto [sender, reply] = sync::reply<SearchOutcome>();
  auto abandoned = std::make_shared<std::atomic<bool>>(false);
  // Refused when the bridge closed the queue after the slot was reserved; the slot is then given
  // back.
  if (!queue_.send(SearchCommand{std::move(request), std::move(sender), abandoned})) {
    std::lock_guard lock(room_->mutex);
    if (room_->queued > 0) --room_->queued;
    co_return search_failure(kNotRunning);
  }
  auto waiting = serially(outcome_within(reply, limits_.search));
  auto got = co_await std::move(waiting);
  if (!got) {
    // The command may still be queued or pending. The flag lets the drive loop drop its entry when
    // the next request joins or a late answer arrives.
    abandoned->store(true);
    co_return search_failure("search provider request timed out");
  }
  if (!got->outcome) co_return search_failure("search provider dropped the response");
  co_return std::move(*got->outcome);
}

asio::awaitable<void> SearchToolRuntime::shutdown() {
  // Held weakly, so this handle does not keep the supervisor alive; once it is gone there is
  // nothing left to ask.
  auto supervisor = supervisor_.lock();
  if (!supervisor) co_return;
  std::optional<std::string> error;
  try {
    co_await supervisor->force_stop(id_);
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (error)
    search_runtime_logger()->warn(
        "{}", logging::with_fields("failed to stop hm-search-tool runtime", {display("error", *error)}));
}

}  // namespace common::search
