#include "common/process/supervisor/generation.hpp"

#include "common/blocking.hpp"
#include "common/process/env.hpp"
#include "common/process/kill.hpp"
#include "common/quote.hpp"
#include "common/unicode.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>

namespace common::process::supervisor::generation {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using messages::BridgeOutcome;
using messages::ProcessCommand;

// Beside the bridge, on the generation's strand: both tasks and the owner's
// stop touch it.
struct ExitWatch {
  ExitWatch(const asio::any_io_executor& ex, spawn::Fd pidfd) : exited(ex, pidfd.release()), drain(ex) {}
  asio::posix::stream_descriptor exited;
  asio::steady_timer drain;
  // Ends the watch's own wait for the exit alone: cancelling the descriptor
  // would also abort a stop's wait on it, which would then start again.
  asio::cancellation_signal stop_watching;
  bool over = false;  // the bridge has ended: so does the watch
  bool cut = false;   // the watch ended the bridge
  // Called when the bridge has ended.
  void end() {
    over = true;
    stop_watching.emit(asio::cancellation_type::terminal);
    drain.cancel();
  }
};

namespace {

// Looked up once: a logger lives as long as the program, and each lookup
// takes the logging's one lock.
const std::shared_ptr<spdlog::logger>& supervisor_logger() {
  static const auto log = logging::get("common::process::supervisor");
  return log;
}

constexpr std::chrono::milliseconds kExitWait{50};

asio::awaitable<void> sleep_for(Clock::duration limit) {
  auto ex = co_await asio::this_coro::executor;
  Timer timer(ex, limit);
  co_await timer.async_wait(asio::use_awaitable);
}

// The child's exit status if it ends within `limit`; none once the limit has
// passed first. Two plain operations in a group, the loser cancelled by it:
// a race of two coroutines would cost two more tasks and an exception in the
// one that loses, for every child stopped. `exited` is the child's pidfd,
// which the generation's watch shares: the group cancels only its own wait,
// and the watch's end, which cancels every wait on it, is waited out.
asio::awaitable<std::optional<spawn::ExitStatus>> exit_within(spawn::Child& child,
                                                              asio::posix::stream_descriptor& exited,
                                                              std::chrono::milliseconds limit) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  const auto deadline = asio::steady_timer::clock_type::now() + limit;
  for (;;) {
    timer.expires_at(deadline);
    auto race = asio::experimental::make_parallel_group(
                    exited.async_wait(asio::posix::descriptor_base::wait_read, asio::deferred),
                    timer.async_wait(asio::deferred))
                    .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    auto [order, exit_error, timer_error] = co_await std::move(race);
    if (auto done = child.ended()) co_return *done;
    if (order[0] == 0 && !exit_error) continue;
    if (order[0] == 0 && exit_error == asio::error::operation_aborted) {
      const auto state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() == asio::cancellation_type::none) continue;
    }
    if (order[0] == 1 && !timer_error) co_return std::nullopt;
    throw boost::system::system_error(order[0] == 0 ? exit_error : timer_error);
  }
}

// As above, on the generation's watch when there is one, otherwise on a
// pidfd of its own. Safe by the process id: the child is not reaped while the
// caller holds it unwaited. An ended child is left unreaped, so that its group
// can still be ended by its id.
asio::awaitable<std::optional<spawn::ExitStatus>> exit_within(spawn::Child& child, pid_t pid, ExitWatch* watch,
                                                              std::chrono::milliseconds limit) {
  if (auto done = child.ended()) co_return *done;
  if (watch) {
    auto status = co_await exit_within(child, watch->exited, limit);
    co_return status;
  }
  auto ex = co_await asio::this_coro::executor;
  spawn::Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!pidfd) throw OsError(errno);
  asio::posix::stream_descriptor exited(ex, pidfd.release());
  auto status = co_await exit_within(child, exited, limit);
  co_return status;
}

void kill_group(pid_t pgid) {
  if (pgid > 0) ::kill(-pgid, SIGKILL);
}

// The top message of an error, without the causes under it.
std::string outer_message(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const Error& e) {
    return e.message();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

// The system's text for a failed spawn: the cause under "spawn <program>".
std::string spawn_error_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const Error& e) {
    return e.cause() ? describe(e.cause()) : e.message();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

// Waits for the child itself to end, then kExitDrain more, and then ends
// the generation's bridge hard. The child's output normally ends with it,
// and the bridge with the output; a process the child started may hold the
// output open for as long as it lives, and the bridge would wait for it.
// Real time: the drain is of a pipe.
asio::awaitable<void> cut_after_exit(std::shared_ptr<ExitWatch> watch, TaskGroup& generation, std::uint64_t number) {
  auto [exit_ec] = co_await watch->exited.async_wait(
      asio::posix::descriptor_base::wait_read,
      asio::bind_cancellation_slot(watch->stop_watching.slot(), asio::as_tuple(asio::use_awaitable)));
  if (exit_ec || watch->over) co_return;
  watch->drain.expires_after(kExitDrain);
  auto [drain_ec] = co_await watch->drain.async_wait(asio::as_tuple(asio::use_awaitable));
  if (drain_ec || watch->over) co_return;
  watch->cut = true;
  supervisor_logger()->warn("{}", logging::with_fields("process exited with its output still open; its link is ended",
                                                       {logging::display("generation", std::to_string(number))}));
  generation.cancel(asio::cancellation_type::terminal);
}

// Runs on the process's own strand: one process's traffic never waits for
// another's, nor for the supervisor. The group that owns it hands its
// cancellations over to that strand (an operation spawned onto another
// executor from here could be handed a cancellation after it had ended).
// The exit watch belongs to the owner's strand, so its end is posted there.
asio::awaitable<void> run_generation(std::unique_ptr<ProcessBridge> bridge, std::exception_ptr factory_error,
                                     ChildStdio stdio, std::shared_ptr<ExitWatch> watch,
                                     sync::Sender<ProcessCommand> owner, std::uint64_t number,
                                     std::uint64_t registry_entry, asio::any_io_executor watch_executor) {
  // A stop asks with total cancellation, which the bridge's waits must see.
  co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
  BridgeOutcome outcome{factory_error};
  if (!factory_error) {
    std::exception_ptr error;
    try {
      auto session = bridge->run(std::move(stdio));
      BridgeExit exit = co_await std::move(session);
      outcome = exit;
    } catch (...) {
      error = std::current_exception();
    }
    // An operation the stop aborted is how a bridge ends when asked to.
    if (error) {
      const auto state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none) outcome = BridgeExit::Cancelled;
      else outcome = error;
    }
    // Ended after its child: the owner reports the child's exit. The watch
    // set `cut` before its cancellation was handed here.
    if (watch && watch->cut) outcome = BridgeExit::Exited;
  }
  if (watch) asio::post(watch_executor, [watch] { watch->end(); });
  bridge.reset();
  owner.send_deferred(ProcessCommand{ProcessCommand::BridgeExited{number, registry_entry, std::move(outcome)}});
}

// Splits standard error into lines, keeping at most kMaxStderrLine bytes of
// each: a child that writes without line feeds must hold neither the
// logger's memory nor one log record without bound.
class StderrLines {
 public:
  StderrLines(const EventLog& log, std::shared_ptr<std::string> last_line)
      : log_(log), last_line_(std::move(last_line)) {}

  void feed(std::string_view bytes) {
    while (!bytes.empty()) {
      const auto end = bytes.find('\n');
      take(bytes.substr(0, end));
      if (end == std::string_view::npos) return;
      emit();
      bytes.remove_prefix(end + 1);
    }
  }

  // The last line, when the stream ended without its line feed.
  void finish() {
    if (!line_.empty() || dropped_ != 0) emit();
  }

 private:
  void take(std::string_view part) {
    const std::size_t room = kMaxStderrLine - line_.size();
    if (part.size() <= room && dropped_ == 0) {
      line_.append(part);
      return;
    }
    if (dropped_ == 0) {
      line_.append(part.substr(0, room));
      // A character cut in two would be logged as a replacement character.
      const std::size_t kept = whole_characters(line_);
      dropped_ += line_.size() - kept;
      line_.resize(kept);
      part.remove_prefix(room);
    }
    dropped_ += part.size();
  }

  void emit() {
    if (dropped_ == 0 && !line_.empty() && line_.back() == '\r') line_.pop_back();
    // Bytes that are not UTF-8 (a Latin-1 message, say) are shown, not a
    // reason to stop reading: a closed pipe would kill the child's next write.
    const std::string text = unicode::from_utf8_lossy(line_);
    if (last_line_ && text.find_first_not_of(" \t\r") != std::string::npos) {
      *last_line_ = text.substr(0, kMaxLastLine);
      last_line_->resize(whole_characters(*last_line_));
    }
    if (dropped_ == 0) log_.info("stderr", {logging::debug("line", std::string_view(text))});
    else
      log_.info("stderr", {logging::debug("line", std::string_view(text)),
                           logging::display("dropped_bytes", std::to_string(dropped_))});
    line_.clear();
    dropped_ = 0;
  }

  // The length of `text` without a UTF-8 sequence left incomplete at its end.
  static std::size_t whole_characters(std::string_view text) {
    std::size_t start = text.size();
    for (int back = 0; back < 3 && start > 0; ++back) {
      const auto byte = static_cast<unsigned char>(text[start - 1]);
      if ((byte & 0xC0) != 0x80) break;
      --start;
    }
    if (start == 0) return text.size();
    const auto lead = static_cast<unsigned char>(text[start - 1]);
    const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    return start - 1 + length > text.size() ? start - 1 : text.size();
  }

  const EventLog& log_;
  std::shared_ptr<std::string> last_line_;
  std::string line_;
  std::uint64_t dropped_ = 0;
};

asio::awaitable<void> log_stderr(spawn::Fd err, EventLog log, std::shared_ptr<std::string> last_line) {
  auto ex = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor pipe(ex, err.release());
  StderrLines lines(log, std::move(last_line));
  std::array<char, 8192> chunk;
  for (;;) {
    auto [ec, n] = co_await pipe.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    lines.feed(std::string_view(chunk.data(), n));
    if (ec) break;
  }
  lines.finish();
}

}  // namespace

void EventLog::info(std::string_view event, std::initializer_list<logging::Field> fields) const {
  write(logging::Level::info, event, fields);
}
void EventLog::warn(std::string_view event, std::initializer_list<logging::Field> fields) const {
  write(logging::Level::warn, event, fields);
}
void EventLog::error(std::string_view event, std::initializer_list<logging::Field> fields) const {
  write(logging::Level::err, event, fields);
}

void EventLog::write(logging::Level level, std::string_view event, std::initializer_list<logging::Field> fields) const {
  const auto& log = supervisor_logger();
  if (!log->should_log(level)) return;
  std::string line =
      "kind=" + std::string(registry::label(kind_)) + " label=" + quoted(label_) + " event=" + std::string(event);
  for (const auto& f : fields) line.append(" ").append(f.name).append("=").append(f.value);
  log->log(level, line);
}

spawn::Command build_command(const SpawnSpec& spec, const spawn::EnvMap& base) {
  spawn::Command cmd(spec.program);
  cmd.env_clear().envs(base).args(spec.args);
  cmd.set_stdin(spawn::Stdio::Pipe).set_stdout(spawn::Stdio::Pipe).set_stderr(spawn::Stdio::Pipe);
  if (spec.cwd) cmd.current_dir(*spec.cwd);
  for (const auto& [name, value] : spec.env) cmd.env(name, value);
  cmd.process_group(0);
  return cmd;
}

// Without its eventfd the desk is closed from the start.
SpawnDesk::SpawnDesk() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) { closed_ = !wake_; }

bool SpawnDesk::hand_over(std::shared_ptr<Sender>& reply, Outcome& outcome) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    queued_.push_back(Delivery{std::move(reply), std::move(outcome)});
    wake = !std::exchange(signalled_, true);
  }
  if (wake) {
    const std::uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
  }
  return true;
}

std::vector<SpawnDesk::Delivery> SpawnDesk::take(bool close) {
  std::lock_guard lock(mutex_);
  signalled_ = false;
  closed_ = closed_ || close;
  return std::exchange(queued_, {});
}

asio::awaitable<void> SpawnDesk::serve(std::shared_ptr<SpawnDesk> desk) {
  // Nothing to finish: the pool answers directly once this has ended.
  co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
  const int watched = desk->wake_ ? ::fcntl(desk->wake_.get(), F_DUPFD_CLOEXEC, 0) : -1;
  if (watched < 0) {
    for (auto& d : desk->take(true)) d.reply->send_deferred(std::move(d.outcome));
    co_return;
  }
  auto ex = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor woken(ex, watched);
  std::uint64_t count = 0;
  for (;;) {
    // A read, not a wait for readiness: the reactor hears each write as an
    // edge, and one that came between two waits would be lost with the desk
    // still signalled, where a read tries the counter first.
    auto [ec, n] =
        co_await woken.async_read_some(asio::buffer(&count, sizeof count), asio::as_tuple(asio::use_awaitable));
    (void)n;
    // On a runtime thread that never blocks: each owner resumes after this
    // turn, without another thread being woken for it.
    for (auto& d : desk->take(bool(ec))) d.reply->send_deferred(std::move(d.outcome));
    if (ec) co_return;
  }
}

asio::awaitable<SpawnedChild> spawn_child(const SpawnSpec& spec, const std::shared_ptr<SpawnDesk>& desk) {
  using Outcome = SpawnDesk::Outcome;
  auto [tx, rx] = sync::reply<Outcome>();
  // The first child environment probes the login shell; no runtime thread
  // may wait for that, nor for the spawn itself.
  blocking::detail::post([spec, desk, reply = std::make_shared<SpawnDesk::Sender>(std::move(tx))]() mutable {
    Outcome outcome;
    try {
      outcome.emplace<spawn::Child>(build_command(spec, env::child_env()).spawn());
    } catch (...) {
      outcome = std::current_exception();
    }
    if (!desk->hand_over(reply, outcome)) reply->send(std::move(outcome));
  });
  // A wait cut short fails the spawn as the spawn's own failure does.
  Outcome outcome;
  try {
    Outcome got = co_await rx.get();
    outcome = std::move(got);
  } catch (...) {
    outcome = std::current_exception();
  }
  if (auto* failure = std::get_if<std::exception_ptr>(&outcome))
    throw ProcessError::spawn(spec.program, spawn_error_text(*failure));

  SpawnedChild out{std::move(std::get<spawn::Child>(outcome)), 0, {}};
  out.pid = out.child.id().value_or(0);
  out.stdio.in = out.child.take_stdin();
  out.stdio.out = out.child.take_stdout();
  out.stdio.err = out.child.take_stderr();
  const char* missing = !out.stdio.in ? "stdin" : !out.stdio.out ? "stdout" : !out.stdio.err ? "stderr" : nullptr;
  if (missing) {
    try {
      out.child.kill();
    } catch (const Error&) {
    }
    throw ProcessError::stdio_unavailable(missing);
  }
  co_return out;
}

ActiveGeneration start_generation(TaskGroup& tasks, std::unique_ptr<ProcessBridge> bridge,
                                  std::exception_ptr factory_error, ChildStdio stdio, spawn::Fd exit_watch,
                                  sync::Sender<ProcessCommand> owner, std::uint64_t number,
                                  std::uint64_t registry_entry, asio::any_io_executor bridge_executor) {
  std::shared_ptr<ExitWatch> watch;
  if (exit_watch) watch = std::make_shared<ExitWatch>(tasks.executor(), std::move(exit_watch));
  std::shared_ptr<ExitWatch> beside_bridge = factory_error ? nullptr : watch;
  if (beside_bridge) tasks.spawn(cut_after_exit(beside_bridge, tasks, number));
  tasks.spawn(std::move(bridge_executor),
              run_generation(std::move(bridge), factory_error, std::move(stdio), beside_bridge, std::move(owner),
                             number, registry_entry, tasks.executor()));
  return ActiveGeneration{number, registry_entry, std::move(watch)};
}

void start_stderr_logger(TaskGroup& tasks, spawn::Fd err, EventLog log, std::shared_ptr<std::string> last_line) {
  tasks.spawn(log_stderr(std::move(err), std::move(log), std::move(last_line)));
}

void kill_at_once(ChildRegistry& registry, std::uint64_t entry) {
  std::optional<spawn::Child> child = registry.remove(entry);
  // Dropped still running, it goes to the reaper once the signal has ended it.
  if (child) kill_group(child->id().value_or(0));
}

asio::awaitable<std::optional<spawn::ExitStatus>> terminate_and_reap(ChildRegistry& registry, std::uint64_t entry,
                                                                     const EventLog& log, ExitWatch* watch) {
  std::optional<spawn::Child> child = registry.remove(entry);
  if (!child) co_return std::nullopt;
  const std::optional<pid_t> pid = child->id();
  // Cancelled half-way (a hard stop), the tree is killed before the child
  // handle goes: no child outlives its generation. Only while the child is
  // unreaped: after that its id may be another group's.
  struct KillUnlessDone {
    spawn::Child& child;
    bool done = false;
    ~KillUnlessDone() {
      if (!done) kill_group(child.id().value_or(0));
    }
  } guard{*child};
  std::optional<spawn::ExitStatus> status;
  try {
    auto exited = co_await exit_within(*child, pid.value_or(0), watch, kExitWait);
    status = exited;
  } catch (const std::exception& e) {
    log.warn("child_status_read_failed", {logging::debug("error", std::string_view(e.what()))});
  }
  // Also when the child has exited: its own children must not outlive it.
  bool terminated = true;
  try {
    co_await kill::terminate_child_tree(*child, pid);
  } catch (const std::exception& e) {
    log.warn("child_tree_terminate_failed", {logging::debug("error", std::string_view(e.what()))});
    terminated = false;
  }
  if (!terminated) {
    try {
      child->kill();
    } catch (const Error&) {
    }
    try {
      co_await child->async_wait();
    } catch (const std::exception&) {
    }
  }
  // The waits above swallow their errors, a cancellation's too.
  const auto state = co_await asio::this_coro::cancellation_state;
  guard.done = state.cancelled() == asio::cancellation_type::none;
  co_return status;
}

asio::awaitable<void> stop_generation(TaskGroup& tasks, const ActiveGeneration& generation, ChildRegistry& registry,
                                      const EventLog& log) {
  tasks.cancel(asio::cancellation_type::total);
  auto status = co_await terminate_and_reap(registry, generation.registry_entry, log, generation.exit_watch.get());
  (void)status;
  // Often over by now (a bridge ends with its child's output): no race, no
  // timer.
  if (tasks.size() == 0) co_return;
  auto first = co_await (tasks.wait_empty() || sleep_for(kBridgeShutdownLimit));
  if (first.index() == 1) {
    log.warn("bridge_shutdown_timeout", {logging::display("generation", std::to_string(generation.number))});
    tasks.cancel(asio::cancellation_type::terminal);
    co_await tasks.wait_empty();
  }
}

asio::awaitable<void> drain_readers(TaskGroup& readers) {
  if (readers.size() == 0) co_return;
  auto first = co_await (readers.wait_empty() || sleep_for(kLastWordsWait));
  (void)first;
}

GenerationEnd generation_end(const BridgeOutcome& outcome, const std::optional<spawn::ExitStatus>& status) {
  if (const auto* error = std::get_if<std::exception_ptr>(&outcome))
    return {"protocol error: " + outer_message(*error), true};
  if (std::get<BridgeExit>(outcome) == BridgeExit::Cancelled) return {"cancelled", false};
  if (!status) return {"clean bridge exit", false};
  if (!status->success()) return {"process exited with " + status->describe(), true};
  return {"process exited successfully (" + status->describe() + ")", false};
}

std::string with_last_words(const std::string& reason, std::string_view last_line) {
  const auto start = last_line.find_first_not_of(" \t");
  if (start == std::string_view::npos) return reason;
  last_line.remove_prefix(start);
  while (!last_line.empty() && (last_line.back() == ' ' || last_line.back() == '\t')) last_line.remove_suffix(1);
  return std::string(last_line) + " (" + reason + ")";
}

}  // namespace common::process::supervisor::generation
