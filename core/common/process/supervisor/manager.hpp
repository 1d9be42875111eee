#pragma once

// The one task that owns the table of supervised processes: it serves the
// handle's requests, starts an owner task per process, passes commands on,
// and keeps the snapshot list and the event broadcast up to date from the
// owners' reports. It never waits for an owner; a caller that must hear of an
// owner's work is answered by a small waiter task.

#include "common/process/supervisor.hpp"
#include "common/process/supervisor/messages.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <map>
#include <memory>
#include <vector>

namespace common::process::supervisor::manager {

using messages::ManagerCommand;
using messages::SupervisedProcess;

struct ManagerSetup {
  std::shared_ptr<ChildRegistry> registry;
  sync::Sender<ManagerCommand> own_sender;  // copied into every owner
  sync::Receiver<ManagerCommand> commands;
  std::shared_ptr<sync::Watch<std::vector<ProcessSnapshot>>> snapshots;
  std::shared_ptr<sync::Broadcast<ProcessEvent>> events;
  UnixClock clock;
  // Owners and waiters are started on strands of it.
  boost::asio::any_io_executor executor;
};

class ProcessManager {
 public:
  explicit ProcessManager(ManagerSetup setup);

  // The task body; ends only on Shutdown.
  static boost::asio::awaitable<void> run(std::unique_ptr<ProcessManager> manager);

  ProcessId register_process(ManagerCommand::Register& command);
  void publish_snapshots();

 private:
  boost::asio::awaitable<void> serve();
  // Returns false on Shutdown.
  bool handle(ManagerCommand& command);
  std::shared_ptr<SupervisedProcess> find(ProcessId id) const;
  // Sends `command` to the owner of `id`; otherwise answers UnknownProcess.
  bool deliver(ProcessId id, messages::ProcessCommand command, sync::ReplySender<messages::OpResult>& reply);
  bool is_current(const std::shared_ptr<SupervisedProcess>& process) const;

  std::shared_ptr<ChildRegistry> registry_;
  std::map<ProcessId, std::shared_ptr<SupervisedProcess>> table_;
  sync::Sender<ManagerCommand> own_sender_;
  sync::Receiver<ManagerCommand> commands_;
  std::shared_ptr<sync::Watch<std::vector<ProcessSnapshot>>> snapshots_;
  std::shared_ptr<sync::Broadcast<ProcessEvent>> events_;
  UnixClock clock_;
  boost::asio::any_io_executor executor_;
  std::uint64_t next_id_ = 1;
};

}  // namespace common::process::supervisor::manager
