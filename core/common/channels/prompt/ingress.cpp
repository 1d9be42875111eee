#include "common/channels/prompt/ingress.hpp"

#include "common/channels/commands.hpp"
#include "common/channels/overload.hpp"
#include "common/channels/prompt/content.hpp"
#include "common/channels/prompt/system_text.hpp"
#include "common/check.hpp"
#include "common/clock.hpp"
#include "common/logging.hpp"
#include "common/owner_strand.hpp"
#include "common/sync_reply.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace common::channels::prompt::ingress {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using channels::ingress::IngressCommand;
using process::json_rpc::RpcError;
namespace cmd = channels::ingress::commands;

namespace {

constexpr std::string_view kPromptIngressTarget = "common::channels::prompt::ingress";

// Commands taken at once once a task is awake: no receive per command.
constexpr std::size_t kReadyBatch = 64;

auto prompt_ingress_logger() { return logging::get(kPromptIngressTarget); }

using LaneCommand = std::variant<OrderedInput, cmd::Prompt>;

struct QueuedCommand {
  // Boxed: a command moves several times on its way to the lane.
  std::unique_ptr<LaneCommand> command;
  // The lane's cancellation as it was when the command was queued: a cancel
  // reaches everything queued before it and nothing after.
  Cancellation cancel;
  std::uint64_t sequence = 0;
};

namespace events {
// Every copy of the handle is gone.
struct HandlesGone {};
struct LaneCompleted {
  std::uint64_t lane = 0;
  std::uint64_t sequence = 0;
};
struct LaneExited {
  std::uint64_t lane = 0;
};
struct ShutdownOverdue {};
}  // namespace events

using OwnerEvent =
    std::variant<events::HandlesGone, events::LaneCompleted, events::LaneExited, events::ShutdownOverdue>;

struct Shared {
  TaskGroup& tasks;
  // The owner's strand: the owner's events run there, between its receives.
  asio::strand<asio::any_io_executor> strand;
  plugin_host::PluginHost host;
  std::shared_ptr<LaneWork> work;
  IngressOptions options;
};

const types::ChannelEnvelope& envelope_of(const OrderedInput& input) {
  return std::visit([](const auto& i) -> const types::ChannelEnvelope& { return i.envelope; }, input);
}

// Whether a command is a cancel word rather than work: a chat message's own
// text, a plug-in prompt's first text block; a button's data is never one.
bool is_cancel_word(const LaneCommand& command) {
  return std::visit(Overload{
                        [](const OrderedInput& input) {
                          const auto* message = std::get_if<types::input::Message>(&input);
                          return message && handler::is_cancel_command(message->envelope.text);
                        },
                        [](const cmd::Prompt& prompt) { return handler::is_cancel_command(first_text(prompt.blocks)); },
                    },
                    command);
}

const RouteKey& route_of(const LaneCommand& command) {
  return std::visit(Overload{
                        [](const OrderedInput& input) -> const RouteKey& { return envelope_of(input).route; },
                        [](const cmd::Prompt& prompt) -> const RouteKey& { return prompt.route; },
                    },
                    command);
}

asio::awaitable<void> cancel_in_background(std::shared_ptr<LaneWork> work, RouteKey route) {
  co_await work->cancel_route(std::move(route));
}

class Owner;

// How lanes and timers reach the owner: each event is run on the owner's
// strand, so the owner reads its command queue with no second queue to
// forward through. An event for an owner that has ended is dropped.
class OwnerLink {
 public:
  OwnerLink(std::weak_ptr<Owner> owner, asio::strand<asio::any_io_executor> strand)
      : owner_(std::move(owner)), strand_(std::move(strand)) {}
  void send(OwnerEvent event) const;

 private:
  std::weak_ptr<Owner> owner_;
  asio::strand<asio::any_io_executor> strand_;
};

// --- Lanes -----------------------------------------------------------------

// The cancel of a running turn comes from the owner, which asks the thread
// to stop as it raises the signal; the lane only ever waits for its work.
asio::awaitable<void> execute(Shared& shared, const RouteKey& route, QueuedCommand queued) {
  auto* prompt = std::get_if<cmd::Prompt>(queued.command.get());
  if (queued.cancel.requested()) {
    if (prompt) prompt->reply.send(stop_reason("cancelled"));
    co_return;
  }
  std::optional<std::string> failure;
  try {
    if (prompt) {
      routing::ChannelTarget target{route, prompt->platform_message_id};
      auto running = shared.work->run_prompt(std::move(target), std::move(prompt->blocks), queued.cancel);
      PromptOutcome outcome = co_await std::move(running);
      prompt->reply.send(std::move(outcome));
    } else {
      auto running = shared.work->handle_input(std::move(std::get<OrderedInput>(*queued.command)), queued.cancel);
      co_await std::move(running);
    }
  } catch (const std::exception& e) {
    failure = e.what();
    // The turn's own failures are answered inside the work; what escapes is
    // ours, and a waiting plug-in still gets an answer.
    if (prompt) prompt->reply.send(common::failure(handler::internal_error(e)));
  }
  if (failure) {
    prompt_ingress_logger()->warn(
        logging::with_fields("conversation lane work failed",
                             {logging::display("route", route.display_key()), logging::display("error", *failure)}));
  }
  // The chat's next command waits until this answer is on its way.
  if (prompt && prompt->answered) co_await sync::reply_if_sent(*prompt->answered);
}

asio::awaitable<void> run_one(Shared& shared, const RouteKey& route, QueuedCommand queued, const OwnerLink& owner,
                              std::uint64_t lane) {
  const std::uint64_t sequence = queued.sequence;
  auto executing = execute(shared, route, std::move(queued));
  co_await std::move(executing);
  owner.send(events::LaneCompleted{lane, sequence});
}

asio::awaitable<void> run_lane(std::shared_ptr<Shared> shared, RouteKey route, sync::Receiver<QueuedCommand> queue,
                               OwnerLink owner, std::uint64_t lane) {
  co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
  for (;;) {
    std::optional<QueuedCommand> next = co_await queue.recv();
    if (!next) break;
    co_await run_one(*shared, route, std::move(*next), owner, lane);
    // What waits already is run without a receive frame each.
    for (auto& ready : queue.take_ready(kReadyBatch)) co_await run_one(*shared, route, std::move(ready), owner, lane);
  }
  owner.send(events::LaneExited{lane});
}

asio::awaitable<void> settle(sync::Reply<std::monostate> done) { co_await sync::reply_if_sent(done); }

// Answers a shutdown when the last lane has ended or when the limit is up,
// whichever is first.
asio::awaitable<void> watch_shutdown(sync::Reply<std::monostate> done, sync::ReplySender<std::monostate> ack,
                                     OwnerLink owner, std::chrono::milliseconds limit) {
  co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
  auto executor = co_await asio::this_coro::executor;
  Timer timer(executor, limit);
  auto ended = settle(std::move(done));
  auto expired = timer.async_wait(asio::use_awaitable);
  auto raced = co_await (std::move(ended) || std::move(expired));
  if (raced.index() == 1) owner.send(events::ShutdownOverdue{});
  ack.send(std::monostate{});
}

// --- Owner -----------------------------------------------------------------

struct RouteLane {
  sync::Sender<QueuedCommand> queue;
  Cancellation cancel;
  std::uint64_t id = 0;
  std::uint64_t last_sequence = 0;
  std::uint64_t completed_sequence = 0;
};

class Owner : public std::enable_shared_from_this<Owner> {
 public:
  Owner(std::shared_ptr<Shared> shared, sync::ReplySender<std::monostate> finished)
      : shared_(std::move(shared)), finished_(std::move(finished)) {}

  void handle(OwnerEvent event) {
    std::visit(Overload{
                   [this](events::HandlesGone&) { handles_gone_ = true; },
                   [this](events::LaneCompleted& e) { lane_completed(e.lane, e.sequence); },
                   [this](events::LaneExited& e) { lane_exited(e.lane); },
                   [this](events::ShutdownOverdue&) { log_overdue(); },
               },
               event);
    if (handles_gone_ && live_.empty() && finished_) std::exchange(finished_, std::nullopt)->send(std::monostate{});
  }

  // A command of the ingress handle, straight from its queue.
  void command(IngressCommand&& command) {
    std::visit(Overload{
                   [this](cmd::Prompt& p) { admit(std::make_unique<LaneCommand>(std::move(p))); },
                   [this](cmd::Dispatch& d) { dispatch(std::move(d.input)); },
                   [this](cmd::Cancel& c) { cancel(c.route); },
                   [this](cmd::Shutdown& s) { shutdown(std::move(s.ack)); },
               },
               command);
  }

 private:
  void dispatch(types::ChannelInput&& input) {
    std::visit(
        Overload{
            [this](types::input::Message& m) { admit(std::make_unique<LaneCommand>(OrderedInput(std::move(m)))); },
            [this](types::input::Callback& c) { admit(std::make_unique<LaneCommand>(OrderedInput(std::move(c)))); },
            [this](types::input::Cancel& c) { cancel(c.route); },
            [](types::input::Log& l) { channels::ingress::log_channel_input(l); },
        },
        input);
  }

  // The one way onto a lane for a chat message and a plug-in's prompt alike:
  // a cancel word cancels the route at once instead of waiting behind the
  // work it cancels; only a prompt has somebody waiting for an answer.
  void admit(std::unique_ptr<LaneCommand> command) {
    if (is_cancel_word(*command)) {
      cancel(route_of(*command));
      if (auto* prompt = std::get_if<cmd::Prompt>(command.get())) prompt->reply.send(stop_reason("end_turn"));
      return;
    }
    enqueue(std::move(command));
  }

  void enqueue(std::unique_ptr<LaneCommand> command) {
    const RouteKey& route = route_of(*command);
    if (shutting_down_) {
      reject(route, *command, true);
      return;
    }
    auto found = lanes_.find(route);
    const bool created = found == lanes_.end();
    if (created) found = open_lane(route);
    HM_CHECK(found != lanes_.end(), "lane was just created");
    RouteLane& lane = found->second;
    // The running command and the waiting ones: finished commands leave the
    // count as soon as their lane reports them.
    if (lane.last_sequence - lane.completed_sequence > kLaneWaitingLimit) {
      reject(route, *command, false);
      return;
    }
    const std::uint64_t sequence = lane.last_sequence + 1;
    // Once sent, the command and its route belong to the lane: the route
    // used here on is the lane's own key.
    const RouteKey& lane_route = found->first;
    if (lane.queue.send(QueuedCommand{std::move(command), lane.cancel, sequence})) {
      lane.last_sequence = sequence;
      if (created) turn_status(lane_route, true);
      return;
    }
    // The lane's task is gone (its group is stopping); the command went with
    // the queue, so a waiting prompt sees its reply dropped.
    RouteKey gone = lane_route;
    lanes_.erase(found);
    turn_status(gone, false);
  }

  std::unordered_map<RouteKey, RouteLane>::iterator open_lane(const RouteKey& route) {
    const std::uint64_t id = next_lane_id_++;
    auto [queue_tx, queue_rx] = sync::channel<QueuedCommand>();
    auto [it, inserted] = lanes_.emplace(route, RouteLane{std::move(queue_tx), Cancellation(), id});
    live_.emplace(id, route);
    auto strand = asio::make_strand(shared_->tasks.executor());
    if (!shared_->tasks.spawn(strand, run_lane(shared_, route, std::move(queue_rx), link(), id))) live_.erase(id);
    return it;
  }

  void reject(const RouteKey& route, LaneCommand& command, bool stopped) {
    std::visit(Overload{
                   [&](OrderedInput& input) {
                     if (stopped) return;
                     const auto& envelope = envelope_of(input);
                     std::optional<std::string> reply_to;
                     if (!envelope.message_id.empty()) reply_to = envelope.message_id;
                     send_system_text_to_target(shared_->host, routing::ChannelTarget{route, std::move(reply_to)},
                                                std::string(channels::ingress::kRouteBusy));
                   },
                   [&](cmd::Prompt& p) {
                     p.reply.send(failure(RpcError(
                         channels::ingress::kRouteRefused,
                         std::string(stopped ? channels::ingress::kRouteStopped : channels::ingress::kRouteBusy))));
                   },
               },
               command);
  }

  void cancel(const RouteKey& route) {
    auto found = lanes_.find(route);
    if (found == lanes_.end()) {
      // Nothing of ours runs there, but a turn started some other way may.
      shared_->tasks.spawn(cancel_in_background(shared_->work, route));
      return;
    }
    // What was queued before now sees the cancellation and is skipped; what
    // comes later gets a fresh one.
    found->second.cancel.cancel();
    found->second.cancel = Cancellation();
    // The lane exists, so something runs or is about to be skipped; a turn
    // that ended just now makes this a cancel of nothing.
    shared_->tasks.spawn(cancel_in_background(shared_->work, route));
  }

  void lane_completed(std::uint64_t id, std::uint64_t sequence) {
    auto live = live_.find(id);
    if (live == live_.end()) return;
    const RouteKey& route = live->second;
    auto found = lanes_.find(route);
    // A report of an older lane of the same route changes nothing.
    if (found == lanes_.end() || found->second.id != id) return;
    found->second.completed_sequence = sequence;
    if (found->second.last_sequence != sequence) return;
    lanes_.erase(found);
    turn_status(route, false);
  }

  void lane_exited(std::uint64_t id) {
    live_.erase(id);
    if (shutting_down_ && live_.empty()) {
      for (auto& waiter : shutdown_waiters_) waiter.send(std::monostate{});
      shutdown_waiters_.clear();
    }
  }

  void shutdown(sync::ReplySender<std::monostate> ack) {
    if (!shutting_down_) {
      shutting_down_ = true;
      for (auto& [route, lane] : lanes_) {
        lane.cancel.cancel();
        shared_->tasks.spawn(cancel_in_background(shared_->work, route));
      }
      lanes_.clear();
    }
    // One limit for every caller: a later shutdown waits no longer than the
    // first, so that stopping in several steps cannot add up the waits.
    const Clock::time_point now = Clock::now();
    if (!shutdown_deadline_) shutdown_deadline_ = now + shared_->options.shutdown_limit;
    if (live_.empty() || *shutdown_deadline_ <= now) {
      ack.send(std::monostate{});
      return;
    }
    auto [done_tx, done_rx] = sync::reply<std::monostate>();
    shutdown_waiters_.push_back(std::move(done_tx));
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*shutdown_deadline_ - now);
    shared_->tasks.spawn(watch_shutdown(std::move(done_rx), std::move(ack), link(), left));
  }

  void log_overdue() {
    if (std::exchange(overdue_logged_, true)) return;
    std::string routes;
    for (const auto& [id, route] : live_) {
      if (!routes.empty()) routes += ", ";
      routes += route.display_key();
    }
    if (routes.empty()) return;
    prompt_ingress_logger()->warn(
        logging::with_fields("conversation turns still running at shutdown", {logging::display("routes", routes)}));
  }

  void turn_status(const RouteKey& route, bool active) {
    shared_->host.send_output(types::output::TurnStatus{route, active});
  }

  OwnerLink link() { return OwnerLink(weak_from_this(), shared_->strand); }

  std::shared_ptr<Shared> shared_;
  // Answered once every handle and every lane task is gone.
  std::optional<sync::ReplySender<std::monostate>> finished_;
  std::unordered_map<RouteKey, RouteLane> lanes_;
  // Lane tasks that have not ended, with their routes (a lane may have left
  // `lanes_` while its task still finishes).
  std::map<std::uint64_t, RouteKey> live_;
  std::uint64_t next_lane_id_ = 1;
  bool shutting_down_ = false;
  std::optional<Clock::time_point> shutdown_deadline_;
  bool overdue_logged_ = false;
  bool handles_gone_ = false;
  std::vector<sync::ReplySender<std::monostate>> shutdown_waiters_;
};

void OwnerLink::send(OwnerEvent event) const {
  asio::post(strand_, [owner = owner_, event = std::move(event)]() mutable {
    if (auto alive = owner.lock()) alive->handle(std::move(event));
  });
}

asio::awaitable<void> run_owner(std::shared_ptr<Shared> shared, sync::Receiver<IngressCommand> commands) {
  co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
  auto [finished_tx, finished_rx] = sync::reply<std::monostate>();
  const auto executor = co_await asio::this_coro::executor;
  auto owner = std::make_shared<Owner>(std::move(shared), std::move(finished_tx));
  for (;;) {
    std::optional<IngressCommand> command = co_await commands.recv();
    if (!command) break;
    HM_CHECK(on_own_strand(executor), "the conversation ingress runs on its own strand");
    owner->command(std::move(*command));
    // What waits already is handled without a receive frame each.
    for (auto& ready : commands.take_ready(kReadyBatch)) owner->command(std::move(ready));
  }
  owner->handle(events::HandlesGone{});
  // Lane tasks still report their ends here; a hard stop ends the wait.
  co_await settle(std::move(finished_rx));
}

}  // namespace

ConversationIngress start_ingress(TaskGroup& tasks, plugin_host::PluginHost host, std::shared_ptr<LaneWork> work,
                                  IngressOptions options) {
  auto strand = asio::make_strand(tasks.executor());
  auto shared = std::make_shared<Shared>(Shared{tasks, strand, std::move(host), std::move(work), options});
  auto [commands_tx, commands_rx] = sync::channel<IngressCommand>();
  tasks.spawn(strand, run_owner(std::move(shared), std::move(commands_rx)));
  return ConversationIngress(std::move(commands_tx));
}

}  // namespace common::channels::prompt::ingress
