#pragma once

// What the manager task and the owner tasks of the supervisor tell each
// other, and the record of one process that they share.

#include "common/process/supervisor.hpp"
#include "common/sync.hpp"

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace common::process::supervisor::messages {

// Success, or the error a caller gets.
using OpResult = std::optional<ProcessError>;
// A bare acknowledgement.
using Ack = std::monostate;
// How a bridge ended: by itself or by the stop signal, or with the error it threw.
using BridgeOutcome = std::variant<BridgeExit, std::exception_ptr>;

// The commands of one owner task.
struct ProcessCommand {
  struct Touch {};
  struct Tick {
    std::uint64_t now;
  };
  struct Start {};
  struct Stop {
    std::string reason;
    std::optional<sync::ReplySender<Ack>> ack;
  };
  // Stop, then end the owner.
  struct Remove {
    std::string reason;
    std::optional<sync::ReplySender<Ack>> ack;
  };
  struct Restart {
    bool watchdog;
    std::optional<sync::ReplySender<OpResult>> reply;
  };
  // From the owner's own generation task.
  struct BridgeExited {
    std::uint64_t generation;
    std::uint64_t registry_entry;
    BridgeOutcome outcome;
  };
  // The supervisor is gone: stop the child, publish nothing, end.
  struct Shutdown {};

  std::variant<Touch, Tick, Start, Stop, Remove, Restart, BridgeExited, Shutdown> body;
};

// The manager's record of one process, shared with its owner (which alone
// writes the state) and read for the snapshots.
struct SupervisedProcess {
  std::string label;
  ProcessId id;
  ProcessKind kind;
  sync::Sender<ProcessCommand> commands;
  sync::Watch<ProcessState> state;

  std::string reason() const { return state.get().reason; }
  ProcessPhase phase() const { return state.get().phase; }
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
    sync::ReplySender<OpResult> reply;
  };
  struct Unregister {
    ProcessId id;
    sync::ReplySender<OpResult> reply;
  };
  struct Restart {
    ProcessId id;
    bool watchdog;
    sync::ReplySender<OpResult> reply;
  };
  struct Start {
    ProcessId id;
    sync::ReplySender<OpResult> reply;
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
  // A waiter task's answer, passed back through the queue so that the caller
  // hears it only after every report the owner queued before it (a Never
  // process's removal, the new state) has been handled and published.
  struct Answer {
    sync::ReplySender<OpResult> reply;
    OpResult result;
  };
  // The last handle is gone.
  struct Shutdown {};

  std::variant<Register, Touch, ForceStop, Unregister, Restart, Start, Tick, StateChanged, RemoveTerminal, Answer,
               Shutdown>
      body;
};

}  // namespace common::process::supervisor::messages
