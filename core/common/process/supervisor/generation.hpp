#pragma once

// One generation of a supervised process: its child spawned from the recipe
// and held by the child registry, and the task that runs a bridge over the
// child's pipes. The owner starts and ends its generations with these.

#include "common/logging.hpp"
#include "common/process/supervisor.hpp"
#include "common/process/supervisor/messages.hpp"
#include "common/task_group.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace common::process::supervisor::generation {

// The structured log events of one process: kind, label and event first,
// then the event's own fields; no free text.
class EventLog {
 public:
  EventLog(ProcessKind kind, std::string label) : kind_(kind), label_(std::move(label)) {}
  void info(std::string_view event, std::initializer_list<logging::Field> fields = {}) const;
  void warn(std::string_view event, std::initializer_list<logging::Field> fields = {}) const;
  void error(std::string_view event, std::initializer_list<logging::Field> fields = {}) const;

 private:
  void write(logging::Level level, std::string_view event, std::initializer_list<logging::Field> fields) const;
  ProcessKind kind_;
  std::string label_;
};

// The command for a recipe over the child environment `base`: a cleared
// environment with `base` and then the recipe's pairs, every stream piped,
// and the child leading a process group of its own.
spawn::Command build_command(const SpawnSpec& spec, const spawn::EnvMap& base);

struct SpawnedChild {
  spawn::Child child;
  pid_t pid;
  ChildStdio stdio;  // all three pipes
};

// Where the blocking pool leaves the children it has spawned for their
// owners. A pool thread that resumed an owner itself would wake a runtime
// thread through the runtime's one lock and condition variable, which the
// supervisor's own traffic keeps busy: that wait held the thread for twice as
// long as the spawn, and the pool's four threads then bounded how fast
// children start. Here the pool thread queues the child and at most writes to
// an eventfd that the reactor watches; one task, on a runtime thread, hands
// the children on to their owners deferred.
class SpawnDesk {
 public:
  using Outcome = std::variant<std::exception_ptr, spawn::Child>;
  using Sender = sync::ReplySender<Outcome>;

  SpawnDesk();
  SpawnDesk(const SpawnDesk&) = delete;
  SpawnDesk& operator=(const SpawnDesk&) = delete;

  // The task that hands the children on; it ends at its first cancellation,
  // after which every pool thread answers its owner itself.
  static boost::asio::awaitable<void> serve(std::shared_ptr<SpawnDesk> desk);
  // From a pool thread. False once the desk has closed: `outcome` is then
  // left to the caller.
  bool hand_over(std::shared_ptr<Sender>& reply, Outcome& outcome);

 private:
  struct Delivery {
    std::shared_ptr<Sender> reply;
    Outcome outcome;
  };
  // Takes what is queued and, with `close`, refuses what comes later.
  std::vector<Delivery> take(bool close);

  std::mutex mutex_;
  std::vector<Delivery> queued_;  // under mutex_
  bool signalled_ = false;        // under mutex_: the eventfd was written since the last take
  bool closed_ = false;           // under mutex_
  spawn::Fd wake_;                // kept while any pool thread may still write to it
};

// Builds the child environment and spawns the recipe's child on the blocking
// pool, whose result comes through `desk`. Throws ProcessError (Spawn, or
// StdioUnavailable, in which case the child has been killed).
boost::asio::awaitable<SpawnedChild> spawn_child(const SpawnSpec& spec, const std::shared_ptr<SpawnDesk>& desk);

// The child's pidfd as the reactor watches it, registered once for the
// generation: the watch beside the bridge and the stop's wait for the exit
// both wait on it.
struct ExitWatch;

// The owner's record of its running generation; its task is the one task
// of the owner's generation group.
struct ActiveGeneration {
  std::uint64_t number;
  std::uint64_t registry_entry;
  std::shared_ptr<ExitWatch> exit_watch;  // empty when no pidfd could be had
};

// Starts the generation task in `tasks` (the owner's generation group, whose
// cancellations reach the task on its own executor, serialised with it) on
// `bridge_executor` (the process's own strand): it runs the bridge, drops it
// and sends BridgeExited to `owner`. With `factory_error` set no bridge runs
// and that error is the outcome.
// `exit_watch`, a pidfd of the child, ends a bridge still running
// kExitDrain after the child itself has ended.
ActiveGeneration start_generation(TaskGroup& tasks, std::unique_ptr<ProcessBridge> bridge,
                                  std::exception_ptr factory_error, ChildStdio stdio, spawn::Fd exit_watch,
                                  sync::Sender<messages::ProcessCommand> owner, std::uint64_t number,
                                  std::uint64_t registry_entry, boost::asio::any_io_executor bridge_executor);

// How long a bridge may still read a child's output once the child has ended.
inline constexpr std::chrono::seconds kExitDrain{2};

// The most of one standard-error line that is logged; the rest is dropped and
// counted in the event's "dropped_bytes".
inline constexpr std::size_t kMaxStderrLine = 64 * 1024;

// Logs each line of the child's standard error as a "stderr" event (bytes
// that are not UTF-8 as U+FFFD) until the end of the stream or a read error,
// in `tasks` (the owner's reader group). Only terminal cancellation stops it
// sooner: a stop of the generation leaves it the lines written before the kill.
// `last_line`, when given, holds the last line that was not blank (its first
// kMaxLastLine bytes), written on the executor of `tasks`.
void start_stderr_logger(TaskGroup& tasks, spawn::Fd err, EventLog log,
                         std::shared_ptr<std::string> last_line = nullptr);

// The most of a child's last standard-error line that a reason carries.
inline constexpr std::size_t kMaxLastLine = 400;
// How long an exit's reason waits for the readers to reach the end of the
// ended child's standard error, where its last words may still be.
inline constexpr std::chrono::milliseconds kLastWordsWait{1000};

// Returns once every reader of `readers` has ended, or kLastWordsWait later;
// awaited on the executor of `readers`.
boost::asio::awaitable<void> drain_readers(TaskGroup& readers);

// Takes the child back from the registry, keeps its exit status if it ends
// within 50 ms, and terminates its process tree in every case (cancelled
// half-way, it kills the tree at once). None when the registry no longer
// holds it or the child is still running. `watch`, the generation's (the
// caller keeps it), may be null: a pidfd is then opened for the wait.
boost::asio::awaitable<std::optional<spawn::ExitStatus>> terminate_and_reap(ChildRegistry& registry,
                                                                            std::uint64_t entry, const EventLog& log,
                                                                            ExitWatch* watch);

// Ends a generation taken from its owner: asks its task to end (total
// cancellation), terminates the child and waits up to kBridgeShutdownLimit
// for the task, cancelling it hard after that.
boost::asio::awaitable<void> stop_generation(TaskGroup& tasks, const ActiveGeneration& generation,
                                             ChildRegistry& registry, const EventLog& log);

// Kills the process group of the child `entry` names at once, when the
// registry still holds it (a hard stop, which has no time to wait).
void kill_at_once(ChildRegistry& registry, std::uint64_t entry);

// Why a generation ended and whether that counts as a failure.
struct GenerationEnd {
  std::string reason;
  bool failure;
};
GenerationEnd generation_end(const messages::BridgeOutcome& outcome, const std::optional<spawn::ExitStatus>& status);
// A failed exit's reason with the child's own last words before it:
// "<last line> (process exited with exit status: 78)".
std::string with_last_words(const std::string& reason, std::string_view last_line);

}  // namespace common::process::supervisor::generation
