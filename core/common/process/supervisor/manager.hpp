#pragma once

// The one task that owns the table of supervised processes: it serves the
// handle's requests, starts an owner task per process, passes commands on,
// and keeps the snapshot list and the event broadcast up to date from the
// owners' reports. It never waits for an owner; a caller that must hear of an
// owner's work is answered by the owner through this task's queue (one who
// unregisters by a small relay task: an owner that has already ended has
// done what is asked).

#include "common/process/supervisor.hpp"
#include "common/process/supervisor/generation.hpp"
#include "common/process/supervisor/messages.hpp"
#include "common/process/supervisor/process_list.hpp"
#include "common/task_group.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace common::process::supervisor::manager {

using messages::ManagerCommand;
using messages::SupervisedProcess;

struct ManagerSetup {
  std::shared_ptr<ChildRegistry> registry;
  sync::Sender<ManagerCommand> own_sender;  // copied into every owner
  sync::Receiver<ManagerCommand> commands;
  std::shared_ptr<sync::Watch<process_list::ProcessList>> snapshots;
  std::shared_ptr<sync::Broadcast<ProcessEvent>> events;
  UnixClock clock;
  // The group the manager task runs in.
  std::shared_ptr<TaskGroup> tasks;
  // The manager's own strand.
  boost::asio::strand<boost::asio::any_io_executor> strand;
};

class ProcessManager {
 public:
  explicit ProcessManager(ManagerSetup setup);

  // The task body; ends on Shutdown.
  static boost::asio::awaitable<void> run(std::unique_ptr<ProcessManager> manager);

 private:
  using C = ManagerCommand;

  boost::asio::awaitable<void> serve();
  // Returns false on Shutdown.
  bool handle(ManagerCommand& command);
  // The end of a turn: the list published once for what the turn changed,
  // then the events of the turn, then its answers, so that whoever hears of a
  // change finds it in the list.
  void flush();
  // Held until the turn's flush.
  template <class T>
  void answer(sync::ReplySender<T>& reply, std::type_identity_t<T> value);
  void event(ProcessEvent event);
  bool on(C::Register& c);
  bool on(C::Touch& c);
  bool on(C::ForceStop& c);
  bool on(C::Unregister& c);
  bool on(C::Restart& c);
  bool on(C::Start& c);
  bool on(C::Tick& c);
  bool on(C::StateChanged& c);
  bool on(C::RemoveTerminal& c);
  bool on(C::Relay& c);
  bool on(C::Shutdown& c);

  ProcessId register_process(C::Register& command);
  // The row of `process` leaves the list at the next publish.
  void drop_row(const SupervisedProcess& process);
  // Publishes the list with the rows of the processes written since the last
  // publish made new.
  void publish_snapshots();
  static ProcessSnapshot row_of(const SupervisedProcess& process);
  std::shared_ptr<SupervisedProcess> find(ProcessId id) const;
  // Sends `command` to the owner of `id`; otherwise answers UnknownProcess.
  bool deliver(ProcessId id, messages::ProcessCommand command, messages::AnswerSender& reply);
  // Sends `command`, which carries its caller's reply, to the owner of `id`;
  // otherwise the reply goes with it, which its caller hears as
  // UnknownProcess.
  void deliver_answered(ProcessId id, messages::ProcessCommand command);
  // The owner's answer reaches `reply` through this task's queue.
  void relay_to(ProcessId id, sync::Reply<messages::Answer> from_owner, messages::AnswerSender reply);
  bool is_current(const std::shared_ptr<SupervisedProcess>& process) const;

  std::shared_ptr<ChildRegistry> registry_;
  std::map<ProcessId, std::shared_ptr<SupervisedProcess>> table_;
  sync::Sender<ManagerCommand> own_sender_;
  sync::Receiver<ManagerCommand> commands_;
  std::shared_ptr<sync::Watch<process_list::ProcessList>> snapshots_;
  // The list as last published, and the records written since.
  process_list::ProcessList list_;
  std::shared_ptr<messages::StateChanges> changes_ = std::make_shared<messages::StateChanges>();
  std::vector<std::weak_ptr<SupervisedProcess>> changed_;
  bool list_changed_ = false;
  std::vector<ProcessEvent> held_events_;
  using HeldAnswer = std::variant<std::pair<sync::ReplySender<ProcessId>, ProcessId>,
                                  std::pair<messages::AnswerSender, messages::Answer>,
                                  std::pair<sync::ReplySender<messages::Ack>, messages::Ack>,
                                  std::pair<sync::ReplySender<messages::EndOf>, messages::EndOf>>;
  std::vector<HeldAnswer> held_answers_;
  std::shared_ptr<sync::Broadcast<ProcessEvent>> events_;
  UnixClock clock_;
  // Held so that the group the manager runs in outlives the handle while the
  // owners stop; released once they have.
  std::shared_ptr<TaskGroup> supervisor_tasks_;
  boost::asio::strand<boost::asio::any_io_executor> strand_;
  // The owners, the relays of their answers and the spawn desk's task.
  TaskGroup owners_;
  std::shared_ptr<generation::SpawnDesk> spawns_ = std::make_shared<generation::SpawnDesk>();
  std::chrono::milliseconds shutdown_grace_{kStopGrace};
  std::uint64_t next_id_ = 1;
  // Why the last processes that ended on their own ended, for a caller that
  // asks after their removal: the newest kEndsKept.
  static constexpr std::size_t kEndsKept = 64;
  std::deque<std::pair<ProcessId, std::string>> ends_;
};

}  // namespace common::process::supervisor::manager
