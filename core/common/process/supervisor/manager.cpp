#include "common/process/supervisor/manager.hpp"

#include "common/process/supervisor/owner.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>

namespace common::process::supervisor::manager {

namespace asio = boost::asio;
using messages::Ack;
using messages::OpResult;
using messages::ProcessCommand;

namespace {

// Answers the caller once the owner has acknowledged its work (or dropped the
// acknowledgement), through the manager's queue.
asio::awaitable<void> answer_after_ack(sync::Reply<Ack> ack, sync::ReplySender<OpResult> reply,
                                       sync::Sender<ManagerCommand> manager) {
  try {
    co_await ack.get();
  } catch (const sync::ReplyDropped&) {
  }
  manager.send(ManagerCommand{ManagerCommand::Answer{std::move(reply), std::nullopt}});
}

// Passes the owner's result of a restart on; an owner that dropped it is gone.
asio::awaitable<void> answer_with_result(ProcessId id, sync::Reply<OpResult> result,
                                         sync::ReplySender<OpResult> reply, sync::Sender<ManagerCommand> manager) {
  OpResult answer = unknown_process(id);
  try {
    OpResult got = co_await result.get();
    answer = std::move(got);
  } catch (const sync::ReplyDropped&) {
  }
  manager.send(ManagerCommand{ManagerCommand::Answer{std::move(reply), std::move(answer)}});
}

}  // namespace

ProcessManager::ProcessManager(ManagerSetup setup)
    : registry_(std::move(setup.registry)),
      own_sender_(std::move(setup.own_sender)),
      commands_(std::move(setup.commands)),
      snapshots_(std::move(setup.snapshots)),
      events_(std::move(setup.events)),
      clock_(std::move(setup.clock)),
      executor_(std::move(setup.executor)) {}

asio::awaitable<void> ProcessManager::run(std::unique_ptr<ProcessManager> manager) { co_await manager->serve(); }

asio::awaitable<void> ProcessManager::serve() {
  for (;;) {
    auto command = co_await commands_.recv();
    if (!command || !handle(*command)) co_return;
  }
}

std::shared_ptr<SupervisedProcess> ProcessManager::find(ProcessId id) const {
  auto it = table_.find(id);
  return it == table_.end() ? nullptr : it->second;
}

bool ProcessManager::deliver(ProcessId id, ProcessCommand command, sync::ReplySender<OpResult>& reply) {
  auto process = find(id);
  if (process && process->commands.send(std::move(command))) return true;
  // Not registered, or its owner has ended.
  reply.send(unknown_process(id));
  return false;
}

bool ProcessManager::is_current(const std::shared_ptr<SupervisedProcess>& process) const {
  return find(process->id) == process;
}

bool ProcessManager::handle(ManagerCommand& command) {
  using C = ManagerCommand;
  auto& body = command.body;
  if (auto* c = std::get_if<C::Register>(&body)) {
    ProcessId id = register_process(*c);
    c->reply.send(id);
  } else if (auto* c = std::get_if<C::Touch>(&body)) {
    if (auto process = find(c->id)) process->commands.send(ProcessCommand{ProcessCommand::Touch{}});
  } else if (auto* c = std::get_if<C::ForceStop>(&body)) {
    auto [ack_tx, ack_rx] = sync::reply<Ack>();
    if (deliver(c->id, ProcessCommand{ProcessCommand::Stop{c->reason, std::move(ack_tx)}}, c->reply))
      asio::co_spawn(executor_, answer_after_ack(std::move(ack_rx), std::move(c->reply), own_sender_),
                     asio::detached);
  } else if (auto* c = std::get_if<C::Unregister>(&body)) {
    auto process = find(c->id);
    if (!process) {
      c->reply.send(unknown_process(c->id));
      return true;
    }
    table_.erase(c->id);
    publish_snapshots();
    auto [ack_tx, ack_rx] = sync::reply<Ack>();
    // An owner that has ended already drops the acknowledgement: still success.
    process->commands.send(ProcessCommand{ProcessCommand::Remove{"unregistered", std::move(ack_tx)}});
    asio::co_spawn(executor_, answer_after_ack(std::move(ack_rx), std::move(c->reply), own_sender_), asio::detached);
  } else if (auto* c = std::get_if<C::Restart>(&body)) {
    auto [result_tx, result_rx] = sync::reply<OpResult>();
    if (deliver(c->id, ProcessCommand{ProcessCommand::Restart{c->watchdog, std::move(result_tx)}}, c->reply))
      asio::co_spawn(executor_, answer_with_result(c->id, std::move(result_rx), std::move(c->reply), own_sender_),
                     asio::detached);
  } else if (auto* c = std::get_if<C::Start>(&body)) {
    if (deliver(c->id, ProcessCommand{ProcessCommand::Start{}}, c->reply)) c->reply.send({});
  } else if (auto* c = std::get_if<C::Tick>(&body)) {
    for (const auto& [id, process] : table_) process->commands.send(ProcessCommand{ProcessCommand::Tick{c->now}});
    c->reply.send({});
  } else if (auto* c = std::get_if<C::StateChanged>(&body)) {
    if (is_current(c->process)) {
      events_->send(ProcessEvent{c->process->id, c->process->kind, c->process->phase()});
      publish_snapshots();
    }
  } else if (auto* c = std::get_if<C::RemoveTerminal>(&body)) {
    if (is_current(c->process)) {
      table_.erase(c->process->id);
      publish_snapshots();
    }
  } else if (auto* c = std::get_if<C::Answer>(&body)) {
    c->reply.send(std::move(c->result));
  } else if (std::holds_alternative<C::Shutdown>(body)) {
    for (const auto& [id, process] : table_) process->commands.send(ProcessCommand{ProcessCommand::Shutdown{}});
    table_.clear();
    return false;
  }
  return true;
}

ProcessId ProcessManager::register_process(ManagerCommand::Register& command) {
  const ProcessId id{next_id_++};
  auto [owner_tx, owner_rx] = sync::channel<ProcessCommand>();
  auto process = std::make_shared<SupervisedProcess>(
      SupervisedProcess{command.label, id, command.kind, owner_tx, sync::Watch<ProcessState>(ProcessState{})});
  table_.emplace(id, process);
  events_->send(ProcessEvent{id, command.kind, ProcessPhase::Pending});
  publish_snapshots();

  asio::any_io_executor strand = asio::make_strand(executor_);
  owner::OwnerSetup setup{std::move(command.spec),
                          std::move(command.policy),
                          own_sender_,
                          process,
                          registry_,
                          std::move(command.factory),
                          std::move(owner_tx),
                          std::move(owner_rx),
                          clock_,
                          clock_(),
                          strand};
  auto owner = std::make_unique<owner::ProcessOwner>(std::move(setup));
  asio::co_spawn(strand, owner::ProcessOwner::run(std::move(owner)), asio::detached);
  return id;
}

void ProcessManager::publish_snapshots() {
  std::vector<ProcessSnapshot> rows;
  rows.reserve(table_.size());
  for (const auto& [id, process] : table_) {
    ProcessState state = process->state.get();
    rows.push_back(ProcessSnapshot{process->label, std::move(state.reason), id, process->kind, state.phase});
  }
  std::stable_sort(rows.begin(), rows.end(),
                   [](const ProcessSnapshot& a, const ProcessSnapshot& b) { return a.label < b.label; });
  snapshots_->set(std::move(rows));
}

}  // namespace common::process::supervisor::manager
