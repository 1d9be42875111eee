#pragma once

// Keeps long-lived children running: a caller registers a label, a kind, a
// spawn recipe, a restart policy and a bridge factory; the supervisor spawns
// the child with piped standard streams, hands them to a fresh bridge, and
// respawns or retires the child by policy when the bridge ends. Every
// operation of the handle is a message to one manager task, which runs one
// owner task per process. Every task belongs to the supervisor's task group.

#include "common/clock.hpp"
#include "common/error.hpp"
#include "common/process/registry.hpp"
#include "common/process/spawn.hpp"
#include "common/sync.hpp"
#include "common/task_group.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <compare>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace common::process::supervisor {

using registry::ChildRegistry;
using registry::ProcessKind;

// Assigned 1, 2, 3, ... in registration order; never reused while the
// program runs.
struct ProcessId {
  std::uint64_t value = 0;
  friend auto operator<=>(const ProcessId&, const ProcessId&) = default;
};
// "7"
std::string to_string(ProcessId id);
// "ProcessId(7)"
std::string debug(ProcessId id);

// The recipe for one child. Its environment is exactly the child environment
// with `env` applied on top, in order (a later pair wins).
struct SpawnSpec {
  std::string program;  // a path, or a name looked up on the child's PATH
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
  std::optional<std::filesystem::path> cwd;  // absent: the supervisor's own
  // Set: the bridge gets the standard-error pipe. Clear: the supervisor logs
  // each line of it.
  bool bridge_stderr = false;
  // Set (with bridge_stderr clear): the reason of an exit that failed ends
  // with the last line the child wrote to standard error, where a child that
  // gives up says why. Only for children that mask their own secrets there.
  bool reason_from_stderr = false;

  explicit SpawnSpec(std::string program);
  SpawnSpec& add_env(std::string name, std::string value);
  SpawnSpec& add_args(std::vector<std::string> values);
};

// No respawn: the process is removed once its child has ended (or failed to
// spawn).
struct Never {};
// Respawn after a delay that doubles from `base` up to kMaxBackoff; with a
// watchdog, a running child that has shown no activity for longer than that
// is restarted.
struct Backoff {
  std::chrono::nanoseconds base;
  std::optional<std::chrono::nanoseconds> watchdog;
};
using RestartPolicy = std::variant<Never, Backoff>;

inline constexpr std::chrono::seconds kMaxBackoff{300};
inline constexpr std::chrono::seconds kTickInterval{5};
// How long a stopped generation's bridge may take to end before it is
// cancelled hard (on common::Clock).
inline constexpr std::chrono::seconds kBridgeShutdownLimit{2};
// How long Supervisor::stop waits for its owners to stop their children
// (each takes up to the tree kill's grace period and kBridgeShutdownLimit)
// before it cancels what is left hard.
inline constexpr std::chrono::seconds kStopGrace{5};

// base × 2^min(restarts, 16), or kMaxBackoff when that is more or overflows.
std::chrono::nanoseconds backoff_delay(std::chrono::nanoseconds base, std::uint32_t restarts);

enum class ProcessPhase : std::uint8_t {
  Pending = 0,   // registered, not spawned yet
  Spawning = 1,  // the child is being started
  Running = 2,   // the child and its bridge run
  Backoff = 3,   // no child; waiting for the respawn time, or about to spawn
  Stopped = 4,   // no child until started or restarted; the end of a Never process
};

struct ProcessState {
  ProcessPhase phase = ProcessPhase::Pending;
  std::string reason;  // why the phase last changed
  friend bool operator==(const ProcessState&, const ProcessState&) = default;
};

// One row of the published list, which is sorted by label.
struct ProcessSnapshot {
  std::string label;
  std::string reason;
  ProcessId id;
  ProcessKind kind;
  ProcessPhase phase;
  friend bool operator==(const ProcessSnapshot&, const ProcessSnapshot&) = default;
};

// One broadcast record: a process changed its phase (or was registered).
struct ProcessEvent {
  ProcessId id;
  ProcessKind kind;
  ProcessPhase phase;
  friend bool operator==(const ProcessEvent&, const ProcessEvent&) = default;
};

inline constexpr std::size_t kEventCapacity = 64;

class ProcessError : public Error {
 public:
  enum class Kind { Spawn, StdioUnavailable, UnknownProcess, Bridge };

  // "failed to spawn {program}: {os error}"
  static ProcessError spawn(const std::string& program, const std::string& os_error);
  // "child stdio unavailable: {stream}" ("stdin", "stdout" or "stderr")
  static ProcessError stdio_unavailable(std::string_view stream);
  // "bridge protocol error: {message}"
  static ProcessError bridge(const std::string& message);

  Kind kind() const { return kind_; }

 private:
  friend ProcessError unknown_process(ProcessId id);
  ProcessError(Kind kind, std::string text) : Error(std::move(text)), kind_(kind) {}
  Kind kind_;
};

// "process #7 is not registered"
ProcessError unknown_process(ProcessId id);

// The child's pipes as a bridge gets them; `err` is empty unless the recipe
// sets bridge_stderr.
struct ChildStdio {
  spawn::Fd in;   // writing end of the child's standard input
  spawn::Fd out;  // reading end of its standard output
  spawn::Fd err;  // reading end of its standard error
};

enum class BridgeExit {
  Exited,     // the session ended by itself (typically the child closed its output)
  Cancelled,  // it ended because its generation was stopped
};

// The caller's protocol session over one child's standard streams. `run` is
// called once; a failure is thrown. A stop of its generation reaches it as
// Asio per-operation cancellation: total first, which its waits see, so it
// ends promptly (returning Cancelled, or letting the aborted operation's
// error out), then terminal kBridgeShutdownLimit later. It runs on its
// process's strand; the supervisor never touches the pipes itself.
class ProcessBridge {
 public:
  virtual ~ProcessBridge() = default;
  virtual boost::asio::awaitable<BridgeExit> run(ChildStdio stdio) = 0;
};

// Called once per generation, on the process's own task, right after the
// spawn.
using BridgeFactory = std::function<std::unique_ptr<ProcessBridge>()>;

// Whole seconds since the Unix epoch; 0 for a clock before it.
using UnixClock = std::function<std::uint64_t()>;
std::uint64_t system_unix_seconds();

namespace messages {
struct ManagerCommand;
}
namespace process_list {
class ProcessList;
}

// The handle: shared, used from any task. The manager task and its owners
// live until stop() or until the last reference to the handle is gone; they
// then stop every child and end.
class Supervisor {
 public:
  struct Options {
    UnixClock clock;  // empty: system_unix_seconds
  };

  // Starts the manager task on `executor` (not the tick loop).
  static std::shared_ptr<Supervisor> create(boost::asio::any_io_executor executor,
                                            std::shared_ptr<ChildRegistry> registry, Options options = {});
  // The process-wide supervisor over ChildRegistry::global(), ticking every
  // kTickInterval. The first call creates it on `executor`; later calls
  // return the same handle.
  static std::shared_ptr<Supervisor> global(boost::asio::any_io_executor executor);
  // Ticks the supervisor at once and then every `interval` of common::Clock
  // (late ticks are skipped, not caught up) until the handle is gone.
  static void spawn_tick_loop(const std::shared_ptr<Supervisor>& supervisor, Clock::duration interval = kTickInterval);

  ~Supervisor();
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // Registers the process and returns its id; its child is spawned at once,
  // usually after this returns.
  boost::asio::awaitable<ProcessId> register_process(std::string label, ProcessKind kind, SpawnSpec spec,
                                                     RestartPolicy policy, BridgeFactory factory);
  // The process leaves the list at once; returns once its child is stopped.
  boost::asio::awaitable<void> unregister(ProcessId id);
  // Stops the child ("stopped by user"). A Never process is then removed; a
  // Backoff one stays Stopped until started, restarted or unregistered.
  boost::asio::awaitable<void> force_stop(ProcessId id);
  // Stops the current generation and spawns again. With `watchdog` clear the
  // restart counter is reset and the spawn is immediate (its error is
  // thrown); set, the restart counts as a failure and back-off applies.
  boost::asio::awaitable<void> restart(ProcessId id, bool watchdog);
  boost::asio::awaitable<void> force_restart(ProcessId id);
  // Starts a process that has no child; returns before the spawn.
  boost::asio::awaitable<void> start(ProcessId id);
  // Why the process's child ended, once it has (waiting for that at most
  // `within`): the reason its state took, "process exited with exit status
  // 1" and the like, after the child's last line of standard error when it
  // failed. Also soon after a Never process has been removed. Nothing for an
  // unknown id or a child still running by then.
  boost::asio::awaitable<std::optional<std::string>> end_reason(ProcessId id, std::chrono::milliseconds within);
  // Marks activity (resets the restart counter); unknown ids are ignored.
  void touch(ProcessId id);
  // The latest published list.
  std::vector<ProcessSnapshot> snapshots() const;
  // Events sent from now on; a receiver more than kEventCapacity behind is
  // told it lagged.
  sync::BroadcastReceiver<ProcessEvent> subscribe() const;
  // One tick at the clock's current time.
  boost::asio::awaitable<void> tick();
  // Runs `task` in the supervisor's own task group, so that it ends with the
  // supervisor: for a clean-up of its processes that must not hold up the
  // caller. False once the supervisor is stopping (the task is dropped).
  bool spawn_task(boost::asio::awaitable<void> task);
  // Stops every child and ends every task of the supervisor, as dropping the
  // last handle does, and returns once they have ended: what is still running
  // after `grace` is cancelled hard (its child killed at once). Later
  // operations fail with UnknownProcess. Not from a bridge of this supervisor.
  boost::asio::awaitable<void> stop(std::chrono::milliseconds grace = kStopGrace);

  // All of the above throw ProcessError (UnknownProcess for an id that is not
  // registered, or a failed immediate respawn of a restart).

 private:
  Supervisor() = default;
  bool send(messages::ManagerCommand command) const;
  bool send_awaited(messages::ManagerCommand command) const;

  std::shared_ptr<TaskGroup> tasks_;
  std::unique_ptr<sync::Sender<messages::ManagerCommand>> commands_;
  std::shared_ptr<sync::Watch<process_list::ProcessList>> snapshots_;
  std::shared_ptr<sync::Broadcast<ProcessEvent>> events_;
  UnixClock clock_;
  boost::asio::any_io_executor executor_;
};

}  // namespace common::process::supervisor
