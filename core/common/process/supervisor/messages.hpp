#pragma once

// What the manager task and the owner tasks of the supervisor tell each
// other, and the record of one process that they share.

#include "common/overloaded.hpp"
#include "common/process/supervisor.hpp"
#include "common/result.hpp"
#include "common/sync.hpp"
#include "common/task_group.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace common::process::supervisor::messages {

// The answer to an operation on a process: success, or the error its caller gets.
using Answer = Result<void>;
using AnswerSender = sync::ReplySender<Answer>;
// A bare acknowledgement.
using Ack = std::monostate;
// How a bridge ended: by itself or by a stop, or with the error it threw.
using BridgeOutcome = std::variant<BridgeExit, std::exception_ptr>;

// Waits for the answer to an operation on `id`. Everyone who answers does
// so before going away, so a reply dropped unanswered means the process, or
// the whole supervisor, is gone: UnknownProcess.
boost::asio::awaitable<Answer> answer_of(sync::Reply<Answer>& reply, ProcessId id);

// Ends every task of `group`, gracefully within `grace`, and at once when
// `hard` (the error a hard cancellation left the caller with) is set or such a
// cancellation comes meanwhile, which then sets it.
boost::asio::awaitable<void> stop_tasks(TaskGroup& group, std::chrono::milliseconds grace, std::exception_ptr& hard);

// The commands of one owner task. A reply goes back through the manager's
// queue, as ManagerCommand::Relay.
struct ProcessCommand {
  struct Touch {};
  struct Tick {
    std::uint64_t now;
  };
  struct Start {};
  struct Stop {
    std::string reason;
    std::optional<AnswerSender> reply;
  };
  // Stop, then end the owner.
  struct Remove {
    std::string reason;
    std::optional<AnswerSender> reply;
  };
  struct Restart {
    bool watchdog;
    std::optional<AnswerSender> reply;
  };
  // From the owner's own generation task.
  struct BridgeExited {
    std::uint64_t generation;
    std::uint64_t registry_entry;
    BridgeOutcome outcome;
  };
  // The supervisor is stopping: stop the child, publish nothing, end.
  struct Shutdown {};

  std::variant<Touch, Tick, Start, Stop, Remove, Restart, BridgeExited, Shutdown> body;
};

struct SupervisedProcess;

// The records whose state has been written since the manager last published:
// a publish shows every listed process in its state as written then, as one
// built from the whole table would, while it rebuilds only their rows.
class StateChanges {
 public:
  void add(std::weak_ptr<SupervisedProcess> process);
  // Leaves the records added since the last take in `out` (emptied first),
  // whose room the list keeps for the next: no allocation a change.
  void take(std::vector<std::weak_ptr<SupervisedProcess>>& out);

 private:
  std::mutex mutex_;
  // Weak, so that a record written after the manager's last publish does not
  // keep itself alive through this list.
  std::vector<std::weak_ptr<SupervisedProcess>> changed_;
};

// The manager's record of one process, shared with its owner (which alone
// writes the state) and read for the snapshots.
struct SupervisedProcess : std::enable_shared_from_this<SupervisedProcess> {
  SupervisedProcess(std::string label_, ProcessId id_, ProcessKind kind_, sync::Sender<ProcessCommand> commands_,
                    std::shared_ptr<StateChanges> changes_)
      : label(std::move(label_)),
        id(id_),
        kind(kind_),
        commands(std::move(commands_)),
        state(ProcessState{}),
        changes(std::move(changes_)) {}

  std::string label;
  ProcessId id;
  ProcessKind kind;
  sync::Sender<ProcessCommand> commands;
  sync::Watch<ProcessState> state;
  std::shared_ptr<StateChanges> changes;

  std::string reason() const { return state.get().reason; }
  ProcessPhase phase() const { return state.get().phase; }
  // The owner's write: the next publish shows it.
  void set_state(ProcessState next) {
    state.set(std::move(next));
    changes->add(weak_from_this());
  }
};

// What the manager knows of a process's end: nothing when the id is neither
// listed nor among the recently removed; else why it stopped, once it has.
struct EndOf {
  bool known = false;
  std::optional<std::string> reason;
};

struct ManagerCommand {
  struct Register {
    std::string label;
    ProcessKind kind;
    SpawnSpec spec;
    RestartPolicy policy;
    BridgeFactory factory;
    sync::ReplySender<ProcessId> reply;
  };
  struct Touch {
    ProcessId id;
  };
  struct ForceStop {
    ProcessId id;
    std::string reason;
    AnswerSender reply;
  };
  struct Unregister {
    ProcessId id;
    AnswerSender reply;
  };
  struct Restart {
    ProcessId id;
    bool watchdog;
    AnswerSender reply;
  };
  struct Start {
    ProcessId id;
    AnswerSender reply;
  };
  struct Tick {
    std::uint64_t now;
    sync::ReplySender<Ack> reply;
  };
  struct StateChanged {
    std::shared_ptr<SupervisedProcess> process;
  };
  struct RemoveTerminal {
    std::shared_ptr<SupervisedProcess> process;
  };
  struct AskEnd {
    ProcessId id;
    sync::ReplySender<EndOf> reply;
  };
  // An owner's answer, passed back through the queue so that the caller hears
  // it only after every report the owner queued before it (a Never process's
  // removal, the new state) has been handled and published.
  struct Relay {
    AnswerSender reply;
    Answer answer;
  };
  // The last handle is gone, or the supervisor is being stopped: the owners
  // get `grace` to stop their children before they are cancelled hard.
  struct Shutdown {
    std::chrono::milliseconds grace;
  };

  std::variant<Register, Touch, ForceStop, Unregister, Restart, Start, Tick, StateChanged, RemoveTerminal, AskEnd,
               Relay, Shutdown>
      body;
};

}  // namespace common::process::supervisor::messages
