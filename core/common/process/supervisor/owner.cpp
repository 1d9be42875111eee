#include "common/process/supervisor/owner.hpp"

#include "common/quote.hpp"

#include <chrono>
#include <limits>

namespace common::process::supervisor::owner {

namespace asio = boost::asio;
using logging::debug;
using logging::display;

namespace {

std::uint64_t whole_seconds(std::chrono::nanoseconds d) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

}  // namespace

ProcessOwner::ProcessOwner(OwnerSetup setup)
    : spec_(std::move(setup.spec)),
      policy_(std::move(setup.policy)),
      manager_(std::move(setup.manager)),
      process_(std::move(setup.process)),
      registry_(std::move(setup.registry)),
      factory_(std::move(setup.factory)),
      own_sender_(std::move(setup.own_sender)),
      own_commands_(std::move(setup.own_commands)),
      clock_(std::move(setup.clock)),
      executor_(std::move(setup.executor)),
      log_(process_->kind, process_->label),
      last_activity_(setup.last_activity) {}

asio::awaitable<void> ProcessOwner::run(std::unique_ptr<ProcessOwner> owner) { co_await owner->serve(); }

asio::awaitable<void> ProcessOwner::serve() {
  // A failed spawn is already logged and recorded in the state.
  auto first = co_await spawn_generation();
  (void)first;
  for (;;) {
    if (never() && state_.phase == ProcessPhase::Stopped) {
      co_await stop_active();
      co_return;
    }
    auto command = co_await own_commands_.recv();
    if (!command) co_return;
    bool more = co_await handle(*command);
    if (!more) co_return;
  }
}

asio::awaitable<bool> ProcessOwner::handle(ProcessCommand& command) {
  auto& body = command.body;
  if (std::holds_alternative<ProcessCommand::Touch>(body)) {
    last_activity_ = now();
    restart_count_ = 0;
  } else if (auto* tick = std::get_if<ProcessCommand::Tick>(&body)) {
    co_await on_tick(tick->now);
  } else if (std::holds_alternative<ProcessCommand::Start>(body)) {
    if (!active_ && state_.phase != ProcessPhase::Spawning && state_.phase != ProcessPhase::Running) {
      restart_count_ = 0;
      next_restart_at_ = 0;
      set_state(ProcessPhase::Backoff, "started by user");
      auto result = co_await spawn_generation();
      (void)result;
    }
  } else if (auto* stop_cmd = std::get_if<ProcessCommand::Stop>(&body)) {
    co_await stop(stop_cmd->reason);
    if (stop_cmd->ack) stop_cmd->ack->send({});
  } else if (auto* remove = std::get_if<ProcessCommand::Remove>(&body)) {
    co_await stop(remove->reason);
    if (remove->ack) remove->ack->send({});
    co_await stop_active();
    co_return false;
  } else if (auto* restart_cmd = std::get_if<ProcessCommand::Restart>(&body)) {
    auto result = co_await restart(restart_cmd->watchdog);
    if (restart_cmd->reply) restart_cmd->reply->send(std::move(result));
  } else if (auto* exited = std::get_if<ProcessCommand::BridgeExited>(&body)) {
    co_await on_bridge_exited(*exited);
  } else if (std::holds_alternative<ProcessCommand::Shutdown>(body)) {
    co_await stop_active();
    co_return false;
  }
  co_return true;
}

asio::awaitable<void> ProcessOwner::on_tick(std::uint64_t now) {
  switch (state_.phase) {
    case ProcessPhase::Pending: {
      auto result = co_await spawn_generation();
      (void)result;
      break;
    }
    case ProcessPhase::Running: {
      const Backoff* rule = backoff();
      if (!rule || !rule->watchdog) break;
      const std::uint64_t age = now > last_activity_ ? now - last_activity_ : 0;
      if (age > whole_seconds(*rule->watchdog)) {
        log_.info("watchdog_fired", {display("heartbeat_age_secs", std::to_string(age))});
        auto result = co_await restart(true);
        (void)result;
      }
      break;
    }
    case ProcessPhase::Backoff:
      if (next_restart_at_ != 0 && now >= next_restart_at_) {
        auto result = co_await spawn_generation();
        (void)result;
      }
      break;
    case ProcessPhase::Spawning:
    case ProcessPhase::Stopped:
      break;
  }
}

asio::awaitable<void> ProcessOwner::on_bridge_exited(ProcessCommand::BridgeExited& exited) {
  // A generation stopped by the owner itself is no crash.
  if (!active_ || active_->number != exited.generation) co_return;
  active_.reset();
  auto status = co_await generation::terminate_and_reap(*registry_, exited.registry_entry, log_);
  auto end = generation::generation_end(exited.outcome, status);
  if (never()) {
    next_restart_at_ = 0;
    set_state(ProcessPhase::Stopped, end.reason);
    log_.info(end.failure ? "exited_no_restart" : "exited", {debug("reason", std::string_view(end.reason))});
    remove_if_terminal();
    co_return;
  }
  // Nothing is spawned here, even after a zero delay: the next tick does it.
  auto delay = next_backoff_delay();
  next_restart_at_ = now() + whole_seconds(delay);
  set_state(ProcessPhase::Backoff, end.reason);
  log_.warn("crashed", {debug("reason", std::string_view(end.reason)), display("respawn_in_secs", std::to_string(whole_seconds(delay)))});
}

void ProcessOwner::set_state(ProcessPhase phase, std::string reason) {
  state_ = ProcessState{phase, std::move(reason)};
  process_->state.set(state_);
  manager_.send(ManagerCommand{ManagerCommand::StateChanged{process_}});
}

asio::awaitable<void> ProcessOwner::stop(const std::string& reason) {
  next_restart_at_ = 0;
  // Readers see Stopped while the child is being stopped.
  set_state(ProcessPhase::Stopped, reason);
  co_await stop_active();
  remove_if_terminal();
}

asio::awaitable<OpResult> ProcessOwner::restart(bool watchdog) {
  if (state_.phase == ProcessPhase::Stopped && never()) co_return std::nullopt;
  co_await stop_active();
  std::chrono::nanoseconds delay{0};
  if (!watchdog) {
    restart_count_ = 0;
  } else if (backoff()) {
    delay = next_backoff_delay();
  }
  next_restart_at_ = now() + whole_seconds(delay);
  set_state(ProcessPhase::Backoff, watchdog ? "watchdog restart requested" : "restart requested");
  if (delay != std::chrono::nanoseconds::zero()) co_return std::nullopt;
  auto result = co_await spawn_generation();
  co_return result;
}

void ProcessOwner::remove_if_terminal() {
  if (never() && state_.phase == ProcessPhase::Stopped)
    manager_.send(ManagerCommand{ManagerCommand::RemoveTerminal{process_}});
}

asio::awaitable<OpResult> ProcessOwner::spawn_generation() {
  if (active_ || (state_.phase != ProcessPhase::Pending && state_.phase != ProcessPhase::Backoff))
    co_return std::nullopt;
  next_restart_at_ = 0;
  set_state(ProcessPhase::Spawning, "spawning");

  std::optional<generation::SpawnedChild> spawned;
  std::optional<ProcessError> failure;
  try {
    generation::SpawnedChild child = co_await generation::spawn_child(spec_);
    spawned.emplace(std::move(child));
  } catch (const ProcessError& e) {
    failure = e;
  }
  if (failure) co_return spawn_failed(std::move(*failure));

  const pid_t pid = spawned->pid;
  const std::uint64_t entry = registry_->register_child(process_->kind, process_->label, std::move(spawned->child));
  const std::uint64_t number = next_generation_++;
  log_.info("spawned", {display("pid", std::to_string(pid)), debug("program", std::string_view(spec_.program))});

  ChildStdio stdio = std::move(spawned->stdio);
  if (!spec_.bridge_stderr) generation::start_stderr_logger(executor_, std::move(stdio.err), log_);

  std::unique_ptr<ProcessBridge> bridge;
  std::exception_ptr factory_error;
  try {
    bridge = factory_();
    if (!bridge) throw Error("the bridge factory gave no bridge");
  } catch (...) {
    factory_error = std::current_exception();
  }
  active_.emplace(generation::start_generation(executor_, std::move(bridge), factory_error, std::move(stdio),
                                               own_sender_, number, entry));
  last_activity_ = now();
  set_state(ProcessPhase::Running, "");
  log_.info("running");
  co_return std::nullopt;
}

OpResult ProcessOwner::spawn_failed(ProcessError error) {
  std::string text = std::string("spawn failed: ") + error.what();
  log_.error("spawn_failed", {debug("error", std::string_view(text))});
  if (never()) {
    next_restart_at_ = 0;
    set_state(ProcessPhase::Stopped, std::move(text));
    remove_if_terminal();
  } else {
    auto delay = next_backoff_delay();
    next_restart_at_ = now() + whole_seconds(delay);
    set_state(ProcessPhase::Backoff, std::move(text));
  }
  return error;
}

asio::awaitable<void> ProcessOwner::stop_active() {
  if (!active_) co_return;
  generation::ActiveGeneration generation = std::move(*active_);
  active_.reset();
  co_await generation::stop_generation(generation, *registry_, log_);
}

std::chrono::nanoseconds ProcessOwner::next_backoff_delay() {
  const std::uint32_t n = restart_count_;
  if (restart_count_ < std::numeric_limits<std::uint32_t>::max()) ++restart_count_;
  const Backoff* rule = backoff();
  return rule ? backoff_delay(rule->base, n) : std::chrono::nanoseconds::zero();
}

}  // namespace common::process::supervisor::owner
