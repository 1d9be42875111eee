#pragma once

// The owner task of one supervised process: it alone holds the process's
// working state, applies the restart policy, the back-off and the watchdog,
// and publishes every change of its state.

#include "common/process/supervisor.hpp"
#include "common/process/supervisor/generation.hpp"
#include "common/process/supervisor/messages.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace common::process::supervisor::owner {

using messages::ManagerCommand;
using messages::OpResult;
using messages::ProcessCommand;
using messages::SupervisedProcess;

// What the manager hands a new owner.
struct OwnerSetup {
  SpawnSpec spec;
  RestartPolicy policy;
  sync::Sender<ManagerCommand> manager;
  std::shared_ptr<SupervisedProcess> process;
  std::shared_ptr<ChildRegistry> registry;
  BridgeFactory factory;
  sync::Sender<ProcessCommand> own_sender;  // handed to the generation tasks
  sync::Receiver<ProcessCommand> own_commands;
  UnixClock clock;
  std::uint64_t last_activity;
  // The owner's executor; its generation tasks run there too.
  boost::asio::any_io_executor executor;
};

class ProcessOwner {
 public:
  explicit ProcessOwner(OwnerSetup setup);

  // The task body: spawns at once, then serves commands until the process is
  // removed or a Never process has stopped.
  static boost::asio::awaitable<void> run(std::unique_ptr<ProcessOwner> owner);

 private:
  boost::asio::awaitable<void> serve();
  // Returns false when the owner must end.
  boost::asio::awaitable<bool> handle(ProcessCommand& command);
  boost::asio::awaitable<void> on_tick(std::uint64_t now);
  boost::asio::awaitable<void> on_bridge_exited(ProcessCommand::BridgeExited& exited);

  void set_state(ProcessPhase phase, std::string reason);
  boost::asio::awaitable<void> stop(const std::string& reason);
  boost::asio::awaitable<OpResult> restart(bool watchdog);
  void remove_if_terminal();

  boost::asio::awaitable<OpResult> spawn_generation();
  OpResult spawn_failed(ProcessError error);
  boost::asio::awaitable<void> stop_active();

  // The next back-off delay (the restart counter grows).
  std::chrono::nanoseconds next_backoff_delay();
  const Backoff* backoff() const { return std::get_if<Backoff>(&policy_); }
  bool never() const { return std::holds_alternative<Never>(policy_); }
  std::uint64_t now() const { return clock_(); }

  SpawnSpec spec_;
  ProcessState state_;
  RestartPolicy policy_;
  sync::Sender<ManagerCommand> manager_;
  std::shared_ptr<SupervisedProcess> process_;
  std::shared_ptr<ChildRegistry> registry_;
  BridgeFactory factory_;
  sync::Sender<ProcessCommand> own_sender_;
  sync::Receiver<ProcessCommand> own_commands_;
  UnixClock clock_;
  boost::asio::any_io_executor executor_;
  generation::EventLog log_;

  std::uint64_t last_activity_;
  std::uint64_t next_restart_at_ = 0;  // 0: not scheduled
  std::uint64_t next_generation_ = 1;
  std::optional<generation::ActiveGeneration> active_;
  std::uint32_t restart_count_ = 0;
};

}  // namespace common::process::supervisor::owner
