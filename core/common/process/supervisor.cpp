#include "common/process/supervisor.hpp"

#include "common/process/supervisor/manager.hpp"
#include "common/process/supervisor/messages.hpp"
#include "common/process/supervisor/process_list.hpp"
#include "common/sync_reply.hpp"
#include "common/time.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace common::process::supervisor {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using messages::Ack;
using messages::Answer;
using messages::ManagerCommand;

namespace {

// The two waits of the tick loop take a stop's total cancellation too: `||`
// hands on only the first cancellation it gets, so a wait that let it pass
// would hear neither the end of the other wait nor the hard cancellation.

// Returns once the supervisor's list is closed: its handle and manager are gone.
asio::awaitable<void> until_closed(sync::WatchReceiver<process_list::ProcessList>& list) {
  co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
  for (;;) {
    auto rows = co_await list.changed();
    if (!rows) co_return;
  }
}

asio::awaitable<void> sleep_until(Clock::time_point when) {
  co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
  auto ex = co_await asio::this_coro::executor;
  Timer timer(ex, when);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> tick_loop(std::weak_ptr<Supervisor> weak, sync::WatchReceiver<process_list::ProcessList> list,
                                Clock::duration interval) {
  // Nothing to finish: a stop ends it at once.
  co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
  auto next = Clock::now();
  for (;;) {
    {
      auto supervisor = weak.lock();
      if (!supervisor) co_return;
      co_await supervisor->tick();
    }
    next += interval;
    const auto now = Clock::now();
    // Ticks missed while late are skipped, not caught up in a burst.
    if (next <= now) next += ((now - next) / interval + 1) * interval;
    try {
      auto woke = co_await (sleep_until(next) || until_closed(list));
      if (woke.index() == 1) co_return;
    } catch (const asio::multiple_exceptions&) {
      co_return;  // both waits cancelled: the supervisor stops
    }
  }
}

// The caller's side of an operation on `id`.
asio::awaitable<void> expect_success(sync::Reply<Answer>& reply, ProcessId id) {
  Answer answer = co_await messages::answer_of(reply, id);
  answer.value();
}

}  // namespace

std::string to_string(ProcessId id) { return std::to_string(id.value); }
std::string debug(ProcessId id) { return "ProcessId(" + std::to_string(id.value) + ")"; }

SpawnSpec::SpawnSpec(std::string program_) : program(std::move(program_)) {}

SpawnSpec& SpawnSpec::add_env(std::string name, std::string value) {
  env.emplace_back(std::move(name), std::move(value));
  return *this;
}

SpawnSpec& SpawnSpec::add_args(std::vector<std::string> values) {
  for (auto& v : values) args.push_back(std::move(v));
  return *this;
}

std::chrono::nanoseconds backoff_delay(std::chrono::nanoseconds base, std::uint32_t restarts) {
  using std::chrono::nanoseconds;
  const nanoseconds cap = kMaxBackoff;
  if (base <= nanoseconds::zero()) return nanoseconds::zero();
  const unsigned shift = std::min<std::uint32_t>(restarts, 16);
  // base << shift, exactly, unless it would pass the cap (or overflow).
  if (base.count() > (cap.count() >> shift)) return cap;
  return nanoseconds(base.count() << shift);
}

ProcessError ProcessError::spawn(const std::string& program, const std::string& os_error) {
  return ProcessError(Kind::Spawn, "failed to spawn " + program + ": " + os_error);
}

ProcessError ProcessError::stdio_unavailable(std::string_view stream) {
  return ProcessError(Kind::StdioUnavailable, "child stdio unavailable: " + std::string(stream));
}

ProcessError ProcessError::bridge(const std::string& message) {
  return ProcessError(Kind::Bridge, "bridge protocol error: " + message);
}

ProcessError unknown_process(ProcessId id) {
  return ProcessError(ProcessError::Kind::UnknownProcess, "process #" + to_string(id) + " is not registered");
}

std::uint64_t system_unix_seconds() { return common::time::unix_seconds_now(); }

std::shared_ptr<Supervisor> Supervisor::create(asio::any_io_executor executor, std::shared_ptr<ChildRegistry> registry,
                                               Options options) {
  auto [tx, rx] = sync::channel<ManagerCommand>();
  std::shared_ptr<Supervisor> supervisor(new Supervisor());
  supervisor->tasks_ = std::make_shared<TaskGroup>(executor, "supervisor");
  supervisor->commands_ = std::make_unique<sync::Sender<ManagerCommand>>(tx);
  supervisor->snapshots_ = std::make_shared<sync::Watch<process_list::ProcessList>>(process_list::ProcessList{});
  supervisor->events_ = std::make_shared<sync::Broadcast<ProcessEvent>>(kEventCapacity);
  supervisor->clock_ = options.clock ? std::move(options.clock) : UnixClock(system_unix_seconds);
  supervisor->executor_ = executor;

  auto strand = asio::make_strand(executor);
  auto manager = std::make_unique<manager::ProcessManager>(
      manager::ManagerSetup{std::move(registry), std::move(tx), std::move(rx), supervisor->snapshots_,
                            supervisor->events_, supervisor->clock_, supervisor->tasks_, strand});
  supervisor->tasks_->spawn(strand, manager::ProcessManager::run(std::move(manager)));
  return supervisor;
}

std::shared_ptr<Supervisor> Supervisor::global(asio::any_io_executor executor) {
  // Kept for the life of the process; its children are killed at exit by the
  // registry's kill_all.
  static std::shared_ptr<Supervisor>* instance = [&] {
    auto* made = new std::shared_ptr<Supervisor>(create(executor, ChildRegistry::global()));
    spawn_tick_loop(*made);
    return made;
  }();
  return *instance;
}

void Supervisor::spawn_tick_loop(const std::shared_ptr<Supervisor>& supervisor, Clock::duration interval) {
  supervisor->tasks_->spawn(asio::make_strand(supervisor->executor_),
                            tick_loop(supervisor, supervisor->snapshots_->subscribe(), interval));
}

Supervisor::~Supervisor() {
  if (commands_) commands_->send(ManagerCommand{ManagerCommand::Shutdown{kStopGrace}});
}

bool Supervisor::send(ManagerCommand command) const { return commands_->send(std::move(command)); }

bool Supervisor::send_awaited(ManagerCommand command) const {
  // The caller is a coroutine that suspends at once for the answer: the
  // manager may run on this thread next, instead of another thread being
  // woken for it.
  return commands_->send_deferred(std::move(command));
}

asio::awaitable<ProcessId> Supervisor::register_process(std::string label, ProcessKind kind, SpawnSpec spec,
                                                        RestartPolicy policy, BridgeFactory factory) {
  auto [tx, rx] = sync::reply<ProcessId>();
  if (!send_awaited(ManagerCommand{ManagerCommand::Register{std::move(label), kind, std::move(spec), std::move(policy),
                                                            std::move(factory), std::move(tx)}}))
    throw Error("process manager must outlive its supervisor");
  std::optional<ProcessId> id = co_await sync::reply_if_sent(rx);
  if (!id) throw Error("process manager must assign an id");
  co_return *id;
}

asio::awaitable<void> Supervisor::unregister(ProcessId id) {
  auto [tx, rx] = sync::reply<Answer>();
  send_awaited(ManagerCommand{ManagerCommand::Unregister{id, std::move(tx)}});
  co_await expect_success(rx, id);
}

asio::awaitable<void> Supervisor::force_stop(ProcessId id) {
  auto [tx, rx] = sync::reply<Answer>();
  send_awaited(ManagerCommand{ManagerCommand::ForceStop{id, "stopped by user", std::move(tx)}});
  co_await expect_success(rx, id);
}

asio::awaitable<void> Supervisor::restart(ProcessId id, bool watchdog) {
  auto [tx, rx] = sync::reply<Answer>();
  send_awaited(ManagerCommand{ManagerCommand::Restart{id, watchdog, std::move(tx)}});
  co_await expect_success(rx, id);
}

asio::awaitable<void> Supervisor::force_restart(ProcessId id) { co_await restart(id, false); }

asio::awaitable<void> Supervisor::start(ProcessId id) {
  auto [tx, rx] = sync::reply<Answer>();
  send_awaited(ManagerCommand{ManagerCommand::Start{id, std::move(tx)}});
  co_await expect_success(rx, id);
}

asio::awaitable<std::optional<std::string>> Supervisor::end_reason(ProcessId id, std::chrono::milliseconds within) {
  // Asked again at a short period: this is asked once for a child that went
  // away, never on a hot path, and an event would not carry the reason.
  constexpr std::chrono::milliseconds kAskPeriod{50};
  const auto deadline = std::chrono::steady_clock::now() + within;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  for (;;) {
    auto [tx, rx] = sync::reply<messages::EndOf>();
    if (!send_awaited(ManagerCommand{ManagerCommand::AskEnd{id, std::move(tx)}})) co_return std::nullopt;
    std::optional<messages::EndOf> end = co_await sync::reply_if_sent(rx);
    if (!end || !end->known) co_return std::nullopt;
    if (end->reason) co_return end->reason;
    if (std::chrono::steady_clock::now() >= deadline) co_return std::nullopt;
    timer.expires_after(kAskPeriod);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

void Supervisor::touch(ProcessId id) { send(ManagerCommand{ManagerCommand::Touch{id}}); }

std::vector<ProcessSnapshot> Supervisor::snapshots() const { return snapshots_->get().rows(); }

sync::BroadcastReceiver<ProcessEvent> Supervisor::subscribe() const { return events_->subscribe(); }

asio::awaitable<void> Supervisor::tick() {
  auto [tx, rx] = sync::reply<Ack>();
  send_awaited(ManagerCommand{ManagerCommand::Tick{clock_(), std::move(tx)}});
  co_await sync::reply_if_sent(rx);
}

bool Supervisor::spawn_task(asio::awaitable<void> task) {
  return tasks_->spawn(asio::make_strand(executor_), std::move(task));
}

asio::awaitable<void> Supervisor::stop(std::chrono::milliseconds grace) {
  // Graceful: the manager has every owner stop its child and end. The
  // group's own total cancellation ends the tick loop; after `grace` the
  // rest is cancelled hard.
  send(ManagerCommand{ManagerCommand::Shutdown{grace}});
  co_await tasks_->stop(grace);
}

}  // namespace common::process::supervisor
