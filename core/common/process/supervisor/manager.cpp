#include "common/process/supervisor/manager.hpp"

#include "common/check.hpp"
#include "common/process/supervisor/owner.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>

namespace common::process::supervisor::manager {

namespace asio = boost::asio;
using common::overloaded;
using messages::Answer;
using messages::AnswerSender;
using messages::ProcessCommand;

namespace {

// A turn's most commands: then the list is published and the answers go.
constexpr std::size_t kTurn = 64;

// Passes an owner's answer on; the owner sent it through the manager's queue.
// On the manager's strand, which never blocks: the caller may resume on this
// thread.
asio::awaitable<void> relay(ProcessId id, sync::Reply<Answer> from_owner, AnswerSender reply) {
  Answer answer = co_await messages::answer_of(from_owner, id);
  reply.send_deferred(std::move(answer));
}

}  // namespace

ProcessManager::ProcessManager(ManagerSetup setup)
    : registry_(std::move(setup.registry)),
      own_sender_(std::move(setup.own_sender)),
      commands_(std::move(setup.commands)),
      snapshots_(std::move(setup.snapshots)),
      events_(std::move(setup.events)),
      clock_(std::move(setup.clock)),
      supervisor_tasks_(std::move(setup.tasks)),
      strand_(std::move(setup.strand)),
      owners_(strand_.get_inner_executor(), "supervisor owners") {}

asio::awaitable<void> ProcessManager::run(std::unique_ptr<ProcessManager> manager) {
  std::exception_ptr error;
  // On a strand of its own: the children it hands on never wait for the
  // manager's turn.
  manager->owners_.spawn(asio::make_strand(manager->strand_.get_inner_executor()),
                         generation::SpawnDesk::serve(manager->spawns_));
  try {
    co_await manager->serve();
  } catch (...) {
    error = std::current_exception();
  }
  // No owner outlives the manager: each got Shutdown and stops its child
  // within the grace period; cancelled hard, they are cancelled hard too, and
  // the manager still waits for them.
  co_await asio::this_coro::throw_if_cancelled(false);
  co_await messages::stop_tasks(manager->owners_, manager->shutdown_grace_, error);
  // The supervisor's group goes outside this task, which is one of its own.
  asio::post(manager->strand_, [tasks = std::move(manager->supervisor_tasks_)] {});
  if (error) std::rethrow_exception(error);
}

asio::awaitable<void> ProcessManager::serve() {
  for (;;) {
    auto command = co_await commands_.recv();
    if (!command) co_return;
    bool more = handle(*command);
    // What was queued meanwhile is handled in the same turn, for one publish
    // and no wait per report: each child's start and stop brings five or six.
    while (more) {
      auto ready = commands_.take_ready(kTurn);
      if (ready.empty()) break;
      for (auto& next : ready)
        if (!(more = handle(next))) break;
    }
    flush();
    if (!more) co_return;
  }
}

void ProcessManager::flush() {
  if (list_changed_) {
    list_changed_ = false;
    publish_snapshots();
  }
  for (auto& e : held_events_) events_->send(e);
  held_events_.clear();
  // The callers suspended at once for their answers: each may run on this
  // thread once the turn is over, instead of another thread being woken for it.
  auto held = std::exchange(held_answers_, {});
  for (auto& a : held) std::visit([](auto& pair) { pair.first.send_deferred(std::move(pair.second)); }, a);
}

template <class T>
void ProcessManager::answer(sync::ReplySender<T>& reply, std::type_identity_t<T> value) {
  held_answers_.emplace_back(std::pair<sync::ReplySender<T>, T>(std::move(reply), std::move(value)));
}

void ProcessManager::event(ProcessEvent e) { held_events_.push_back(e); }

std::shared_ptr<SupervisedProcess> ProcessManager::find(ProcessId id) const {
  auto it = table_.find(id);
  return it == table_.end() ? nullptr : it->second;
}

bool ProcessManager::deliver(ProcessId id, ProcessCommand command, AnswerSender& reply) {
  auto process = find(id);
  if (process && process->commands.send_deferred(std::move(command))) return true;
  // Not registered, or its owner has ended.
  answer(reply, failure(unknown_process(id)));
  return false;
}

void ProcessManager::deliver_answered(ProcessId id, ProcessCommand command) {
  if (auto process = find(id)) {
    const bool sent = process->commands.send_deferred(std::move(command));
    (void)sent;
  }
}

void ProcessManager::relay_to(ProcessId id, sync::Reply<Answer> from_owner, AnswerSender reply) {
  owners_.spawn(strand_, relay(id, std::move(from_owner), std::move(reply)));
}

bool ProcessManager::is_current(const std::shared_ptr<SupervisedProcess>& process) const {
  return find(process->id) == process;
}

bool ProcessManager::handle(ManagerCommand& command) {
  HM_CHECK(strand_.running_in_this_thread(), "the process manager runs on its own strand");
  return std::visit(
      overloaded{
          [this](C::Register& c) {
            answer(c.reply, register_process(c));
            return true;
          },
          [this](C::Touch& c) {
            if (auto process = find(c.id)) process->commands.send_deferred(ProcessCommand{ProcessCommand::Touch{}});
            return true;
          },
          // The owner answers the caller itself, through this queue.
          [this](C::ForceStop& c) {
            deliver_answered(c.id, ProcessCommand{ProcessCommand::Stop{c.reason, std::move(c.reply)}});
            return true;
          },
          [this](C::Unregister& c) {
            auto process = find(c.id);
            if (!process) {
              answer(c.reply, failure(unknown_process(c.id)));
              return true;
            }
            table_.erase(c.id);
            drop_row(*process);
            auto [tx, rx] = sync::reply<Answer>();
            // An owner that has ended has stopped its child: done already.
            if (process->commands.send_deferred(ProcessCommand{ProcessCommand::Remove{"unregistered", std::move(tx)}}))
              relay_to(c.id, std::move(rx), std::move(c.reply));
            else answer(c.reply, Answer::success());
            return true;
          },
          [this](C::Restart& c) {
            deliver_answered(c.id, ProcessCommand{ProcessCommand::Restart{c.watchdog, std::move(c.reply)}});
            return true;
          },
          [this](C::Start& c) {
            if (deliver(c.id, ProcessCommand{ProcessCommand::Start{}}, c.reply)) answer(c.reply, Answer::success());
            return true;
          },
          [this](C::Tick& c) {
            for (const auto& [id, process] : table_)
              process->commands.send_deferred(ProcessCommand{ProcessCommand::Tick{c.now}});
            answer(c.reply, messages::Ack{});
            return true;
          },
          [this](C::StateChanged& c) {
            // The event carries the phase current now; the list published at
            // the end of the turn shows it, or a later one.
            if (is_current(c.process)) {
              list_changed_ = true;
              event(ProcessEvent{c.process->id, c.process->kind, c.process->phase()});
            }
            return true;
          },
          [this](C::RemoveTerminal& c) {
            if (is_current(c.process)) {
              table_.erase(c.process->id);
              drop_row(*c.process);
              ends_.emplace_back(c.process->id, c.process->reason());
              if (ends_.size() > kEndsKept) ends_.pop_front();
            }
            return true;
          },
          [this](C::AskEnd& c) {
            messages::EndOf end;
            if (auto process = find(c.id)) {
              end.known = true;
              const ProcessState state = process->state.get();
              if (state.phase == ProcessPhase::Stopped || state.phase == ProcessPhase::Backoff)
                end.reason = state.reason;
            } else {
              for (const auto& [id, reason] : ends_)
                if (id == c.id) end = {true, reason};
            }
            answer(c.reply, std::move(end));
            return true;
          },
          [this](C::Relay& c) {
            answer(c.reply, std::move(c.answer));
            return true;
          },
          [this](C::Shutdown& c) {
            for (const auto& [id, process] : table_)
              process->commands.send_deferred(ProcessCommand{ProcessCommand::Shutdown{}});
            table_.clear();
            list_ = {};
            list_changed_ = true;
            shutdown_grace_ = c.grace;
            // Later requests fail at once; those still queued are dropped,
            // which their callers hear as UnknownProcess.
            auto dropped = commands_.close();
            return false;
          },
      },
      command.body);
}

ProcessId ProcessManager::register_process(C::Register& command) {
  const ProcessId id{next_id_++};
  auto [owner_tx, owner_rx] = sync::channel<ProcessCommand>();
  auto process = std::make_shared<SupervisedProcess>(command.label, id, command.kind, owner_tx, changes_);
  table_.emplace(id, process);
  list_ = list_.with(row_of(*process));
  list_changed_ = true;
  event(ProcessEvent{id, command.kind, ProcessPhase::Pending});

  // Each owner on a strand of its own: an owner's handlers wait on the
  // runtime's lock whenever they wake another thread (a cancellation handed
  // over, a timer cancelled), and on one strand shared by every owner those
  // waits added up to a limit on how many children a second the supervisor
  // could start and stop, whatever the machine had to spare. The reports,
  // commands and answers between an owner and the manager pass deferred.
  auto strand = asio::make_strand(strand_.get_inner_executor());
  owner::OwnerSetup setup{
      std::move(command.spec), std::move(command.policy), own_sender_, process,  registry_, std::move(command.factory),
      std::move(owner_tx),     std::move(owner_rx),       clock_,      clock_(), strand,    spawns_};
  auto owner = std::make_unique<owner::ProcessOwner>(std::move(setup));
  owners_.spawn(strand, owner::ProcessOwner::run(std::move(owner)));
  return id;
}

ProcessSnapshot ProcessManager::row_of(const SupervisedProcess& process) {
  ProcessState state = process.state.get();
  return ProcessSnapshot{process.label, std::move(state.reason), process.id, process.kind, state.phase};
}

void ProcessManager::drop_row(const SupervisedProcess& process) {
  list_ = list_.without(process.label, process.id);
  list_changed_ = true;
}

void ProcessManager::publish_snapshots() {
  // Every other row already shows its record as it was at the last publish.
  changes_->take(changed_);
  for (const auto& weak : changed_) {
    auto process = weak.lock();
    if (process && is_current(process)) list_ = list_.with(row_of(*process));
  }
  changed_.clear();
  snapshots_->set(list_);
}

}  // namespace common::process::supervisor::manager
