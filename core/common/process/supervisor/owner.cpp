#include "common/process/supervisor/owner.hpp"

#include "common/check.hpp"
#include "common/quote.hpp"

#include <boost/asio/this_coro.hpp>

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>

namespace common::process::supervisor::owner {

namespace asio = boost::asio;
using common::overloaded;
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
      strand_(std::move(setup.strand)),
      bridge_strand_(asio::make_strand(strand_.get_inner_executor())),
      spawns_(std::move(setup.spawns)),
      log_(process_->kind, process_->label),
      generation_tasks_(strand_, "supervisor generation"),
      readers_(strand_, "supervisor stderr"),
      last_activity_(setup.last_activity) {}

asio::awaitable<void> ProcessOwner::run(std::unique_ptr<ProcessOwner> owner) {
  std::exception_ptr error;
  try {
    co_await owner->serve();
  } catch (...) {
    error = std::current_exception();
  }
  owner->answer_queued();
  // Cancelled hard, the clean-up still waits for the groups: without this
  // the next co_await would throw at once and leave their tasks running.
  co_await asio::this_coro::throw_if_cancelled(false);
  // Readers end at the end of their pipes; a child that handed its standard
  // error on keeps one open, so they too get a bounded time.
  co_await messages::stop_tasks(owner->generation_tasks_, kBridgeShutdownLimit, error);
  co_await messages::stop_tasks(owner->readers_, kBridgeShutdownLimit, error);
  if (!error) co_return;
  // Cancelled hard: no time for the tree kill's grace period.
  generation::kill_at_once(*owner->registry_, owner->last_registry_entry_);
  std::rethrow_exception(error);
}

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
  HM_CHECK(strand_.running_in_this_thread(), "a process owner runs on its own strand");
  // One `on` per command: a command without one does not compile. (Coroutine
  // lambdas would outlive their captures here, so the handlers are members.)
  auto step = std::visit([this](auto& c) { return on(c); }, command.body);
  bool more = co_await std::move(step);
  co_return more;
}

asio::awaitable<bool> ProcessOwner::on(C::Touch&) {
  last_activity_ = now();
  restart_count_ = 0;
  co_return true;
}

asio::awaitable<bool> ProcessOwner::on(C::Tick& tick) {
  switch (state_.phase) {
    case ProcessPhase::Pending: {
      auto result = co_await spawn_generation();
      (void)result;
      break;
    }
    case ProcessPhase::Running: {
      const Backoff* rule = backoff();
      if (!rule || !rule->watchdog) break;
      const std::uint64_t age = tick.now > last_activity_ ? tick.now - last_activity_ : 0;
      if (age > whole_seconds(*rule->watchdog)) {
        log_.info("watchdog_fired", {display("heartbeat_age_secs", std::to_string(age))});
        auto result = co_await restart(true);
        (void)result;
      }
      break;
    }
    case ProcessPhase::Backoff:
      if (next_restart_at_ != 0 && tick.now >= next_restart_at_) {
        auto result = co_await spawn_generation();
        (void)result;
      }
      break;
    case ProcessPhase::Spawning:
    case ProcessPhase::Stopped:
      break;
  }
  co_return true;
}

asio::awaitable<bool> ProcessOwner::on(C::Start&) {
  if (!active_ && state_.phase != ProcessPhase::Spawning && state_.phase != ProcessPhase::Running) {
    restart_count_ = 0;
    next_restart_at_ = 0;
    set_state(ProcessPhase::Backoff, "started by user");
    auto result = co_await spawn_generation();
    (void)result;
  }
  co_return true;
}

asio::awaitable<bool> ProcessOwner::on(C::Stop& c) {
  co_await stop(c.reason);
  answer(c.reply, Answer::success());
  co_return true;
}

asio::awaitable<bool> ProcessOwner::on(C::Remove& c) {
  co_await stop(c.reason);
  answer(c.reply, Answer::success());
  co_await stop_active();
  co_return false;
}

asio::awaitable<bool> ProcessOwner::on(C::Restart& c) {
  auto result = co_await restart(c.watchdog);
  answer(c.reply, std::move(result));
  co_return true;
}

asio::awaitable<bool> ProcessOwner::on(C::BridgeExited& exited) {
  // A generation stopped by the owner itself is no crash.
  if (!active_ || active_->number != exited.generation) co_return true;
  const std::shared_ptr<generation::ExitWatch> watch = active_->exit_watch;
  active_.reset();
  // Its task ends right after the report: one generation task at a time.
  co_await generation_tasks_.wait_empty();
  auto status = co_await generation::terminate_and_reap(*registry_, exited.registry_entry, log_, watch.get());
  auto end = generation::generation_end(exited.outcome, status);
  if (end.failure && status && last_words_) {
    co_await generation::drain_readers(readers_);
    end.reason = generation::with_last_words(end.reason, *last_words_);
  }
  if (never()) {
    next_restart_at_ = 0;
    set_state(ProcessPhase::Stopped, end.reason);
    log_.info(end.failure ? "exited_no_restart" : "exited", {debug("reason", std::string_view(end.reason))});
    remove_if_terminal();
    co_return true;
  }
  // Nothing is spawned here, even after a zero delay: the next tick does it.
  auto delay = next_backoff_delay();
  next_restart_at_ = now() + whole_seconds(delay);
  set_state(ProcessPhase::Backoff, end.reason);
  log_.warn("crashed", {debug("reason", std::string_view(end.reason)),
                        display("respawn_in_secs", std::to_string(whole_seconds(delay)))});
  co_return true;
}

asio::awaitable<bool> ProcessOwner::on(C::Shutdown&) {
  co_await stop_active();
  co_return false;
}

void ProcessOwner::answer_queued() {
  // The queue refuses further commands from here on (the manager then
  // answers UnknownProcess itself).
  for (auto& command : own_commands_.close()) {
    std::visit(overloaded{
                   // Its child is stopped: what a stop asks for is done.
                   [this](C::Stop& c) { answer(c.reply, Answer::success()); },
                   [this](C::Remove& c) { answer(c.reply, Answer::success()); },
                   [this](C::Restart& c) { answer(c.reply, failure(unknown_process(process_->id))); },
                   [](C::Touch&) {},
                   [](C::Tick&) {},
                   [](C::Start&) {},
                   [](C::BridgeExited&) {},
                   [](C::Shutdown&) {},
               },
               command.body);
  }
}

void ProcessOwner::answer(std::optional<messages::AnswerSender>& reply, Answer answer) {
  // Behind the reports sent before it in the manager's queue, so that the
  // caller hears it once they are handled and published. A manager that is
  // gone drops it, which the caller hears as UnknownProcess.
  if (reply) manager_.send_deferred(ManagerCommand{ManagerCommand::Relay{std::move(*reply), std::move(answer)}});
  reply.reset();
}

void ProcessOwner::set_state(ProcessPhase phase, std::string reason) {
  state_ = ProcessState{phase, std::move(reason)};
  process_->set_state(state_);
  manager_.send_deferred(ManagerCommand{ManagerCommand::StateChanged{process_}});
}

asio::awaitable<void> ProcessOwner::stop(const std::string& reason) {
  next_restart_at_ = 0;
  // Readers see Stopped while the child is being stopped.
  set_state(ProcessPhase::Stopped, reason);
  co_await stop_active();
  remove_if_terminal();
}

asio::awaitable<Answer> ProcessOwner::restart(bool watchdog) {
  if (state_.phase == ProcessPhase::Stopped && never()) co_return Answer::success();
  co_await stop_active();
  std::chrono::nanoseconds delay{0};
  if (!watchdog) {
    restart_count_ = 0;
  } else if (backoff()) {
    delay = next_backoff_delay();
  }
  next_restart_at_ = now() + whole_seconds(delay);
  set_state(ProcessPhase::Backoff, watchdog ? "watchdog restart requested" : "restart requested");
  if (delay != std::chrono::nanoseconds::zero()) co_return Answer::success();
  Answer result = co_await spawn_generation();
  co_return result;
}

void ProcessOwner::remove_if_terminal() {
  if (never() && state_.phase == ProcessPhase::Stopped)
    manager_.send_deferred(ManagerCommand{ManagerCommand::RemoveTerminal{process_}});
}

asio::awaitable<Answer> ProcessOwner::spawn_generation() {
  if (active_ || (state_.phase != ProcessPhase::Pending && state_.phase != ProcessPhase::Backoff))
    co_return Answer::success();
  next_restart_at_ = 0;
  set_state(ProcessPhase::Spawning, "spawning");

  std::optional<generation::SpawnedChild> spawned;
  std::optional<ProcessError> failure;
  try {
    generation::SpawnedChild child = co_await generation::spawn_child(spec_, spawns_);
    spawned.emplace(std::move(child));
  } catch (const ProcessError& e) {
    failure = e;
  }
  if (failure) co_return spawn_failed(std::move(*failure));

  const pid_t pid = spawned->pid;
  // Safe by the process id: the child is not reaped while the registry has it.
  spawn::Fd exit_watch(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!exit_watch) log_.warn("exit_watch_failed", {debug("error", std::string_view(std::strerror(errno)))});
  const std::uint64_t entry = registry_->register_child(process_->kind, process_->label, std::move(spawned->child));
  last_registry_entry_ = entry;
  const std::uint64_t number = next_generation_++;
  log_.info("spawned", {display("pid", std::to_string(pid)), debug("program", std::string_view(spec_.program))});

  ChildStdio stdio = std::move(spawned->stdio);
  last_words_ = spec_.reason_from_stderr && !spec_.bridge_stderr ? std::make_shared<std::string>() : nullptr;
  if (!spec_.bridge_stderr) generation::start_stderr_logger(readers_, std::move(stdio.err), log_, last_words_);

  std::unique_ptr<ProcessBridge> bridge;
  std::exception_ptr factory_error;
  try {
    bridge = factory_();
    if (!bridge) throw Error("the bridge factory gave no bridge");
  } catch (...) {
    factory_error = std::current_exception();
  }
  active_.emplace(generation::start_generation(generation_tasks_, std::move(bridge), factory_error, std::move(stdio),
                                               std::move(exit_watch), own_sender_, number, entry, bridge_strand_));
  last_activity_ = now();
  set_state(ProcessPhase::Running, "");
  log_.info("running");
  co_return Answer::success();
}

Answer ProcessOwner::spawn_failed(ProcessError error) {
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
  return failure(std::move(error));
}

asio::awaitable<void> ProcessOwner::stop_active() {
  if (!active_) co_return;
  const generation::ActiveGeneration current = *active_;
  active_.reset();
  co_await generation::stop_generation(generation_tasks_, current, *registry_, log_);
}

std::chrono::nanoseconds ProcessOwner::next_backoff_delay() {
  const std::uint32_t n = restart_count_;
  if (restart_count_ < std::numeric_limits<std::uint32_t>::max()) ++restart_count_;
  const Backoff* rule = backoff();
  return rule ? backoff_delay(rule->base, n) : std::chrono::nanoseconds::zero();
}

}  // namespace common::process::supervisor::owner
