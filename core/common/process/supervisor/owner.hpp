#pragma once

// The owner task of one supervised process: it alone holds the process's
// working state, applies the restart policy, the back-off and the watchdog,
// and publishes every change of its state.

#include "common/process/supervisor.hpp"
#include "common/process/supervisor/generation.hpp"
#include "common/process/supervisor/messages.hpp"
#include "common/task_group.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace common::process::supervisor::owner {

using messages::Answer;
using messages::ManagerCommand;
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
  // The owner's own strand: its reader tasks run there too, its generation
  // tasks (each running its bridge) on another strand of the process's own.
  boost::asio::strand<boost::asio::any_io_executor> strand;
  // Where its spawned children come back from the blocking pool.
  std::shared_ptr<generation::SpawnDesk> spawns;
};

class ProcessOwner {
 public:
  explicit ProcessOwner(OwnerSetup setup);

  // The task body: spawns at once, then serves commands until the process is
  // removed, a Never process has stopped or the supervisor stops. Every
  // command left in its queue is answered before it ends, and no task of its
  // own outlives it. Cancelled hard, it kills its child at once.
  static boost::asio::awaitable<void> run(std::unique_ptr<ProcessOwner> owner);

 private:
  using C = ProcessCommand;

  boost::asio::awaitable<void> serve();
  // Each returns false when the owner must end.
  boost::asio::awaitable<bool> handle(ProcessCommand& command);
  boost::asio::awaitable<bool> on(C::Touch& c);
  boost::asio::awaitable<bool> on(C::Tick& c);
  boost::asio::awaitable<bool> on(C::Start& c);
  boost::asio::awaitable<bool> on(C::Stop& c);
  boost::asio::awaitable<bool> on(C::Remove& c);
  boost::asio::awaitable<bool> on(C::Restart& c);
  boost::asio::awaitable<bool> on(C::BridgeExited& c);
  boost::asio::awaitable<bool> on(C::Shutdown& c);
  // The answers an ended owner gives to what is still queued.
  void answer_queued();
  // Answers a caller through the manager's queue.
  void answer(std::optional<messages::AnswerSender>& reply, Answer answer);

  void set_state(ProcessPhase phase, std::string reason);
  boost::asio::awaitable<void> stop(const std::string& reason);
  boost::asio::awaitable<Answer> restart(bool watchdog);
  void remove_if_terminal();

  boost::asio::awaitable<Answer> spawn_generation();
  Answer spawn_failed(ProcessError error);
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
  boost::asio::strand<boost::asio::any_io_executor> strand_;
  boost::asio::strand<boost::asio::any_io_executor> bridge_strand_;
  std::shared_ptr<generation::SpawnDesk> spawns_;
  generation::EventLog log_;
  // The active generation's task, and the standard-error readers of every
  // generation (each ends at the end of its pipe).
  TaskGroup generation_tasks_;
  TaskGroup readers_;

  std::uint64_t last_activity_;
  std::uint64_t next_restart_at_ = 0;  // 0: not scheduled
  std::uint64_t next_generation_ = 1;
  std::optional<generation::ActiveGeneration> active_;
  std::uint64_t last_registry_entry_ = 0;  // of the latest generation
  // The latest generation's last standard-error line, its reader's to write.
  std::shared_ptr<std::string> last_words_;
  std::uint32_t restart_count_ = 0;
};

}  // namespace common::process::supervisor::owner
