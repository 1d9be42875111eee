/*
 * Runs the registry of supervised plug-in instances as an actor. Each call on the handle packs a
 * command with a reply slot, queues it and awaits the answer. One owner task takes the commands in
 * turn, asks the supervisor to do the process work, and is the sole reader and writer of the
 * registry. A second task turns supervisor events into change notices on the broadcast that the
 * owner also uses. The queue closes when the last handle goes, so nothing that outlives the handle
 * may hold it strongly.
 */
#include "common/channels/monitor.hpp"

#include "common/channels/plugin_paths.hpp"
#include "common/check.hpp"
#include "common/logging.hpp"
#include "common/owner_strand.hpp"
#include "common/routing.hpp"
#include "common/sync_reply.hpp"
#include "common/unicode.hpp"

#include <spdlog/logger.h>

#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <unordered_map>

namespace common::channels::monitor {

namespace asio = boost::asio;
namespace sv = process::supervisor;
using logging::display;

namespace {

auto channel_monitor_logger() { return logging::get("common::channels::monitor"); }

// Failures travel to the caller as a value, so a refused request does not throw out of the owner
// loop and end it.
LifecycleResult refused(std::string text) { return failure(Error(std::move(text))); }

bool reserved_channel_name(std::string_view name) {
  return name == routing::kWebChannel || name == routing::kTuiChannel;
}

// The members are touched from the task that runs run() alone, which is why none of them is
// guarded. Code added here must not hand references to registrations_ to another task.
class Owner {
 public:
  Owner(std::shared_ptr<Supervisor> supervisor, RunnerParts parts, std::shared_ptr<ChangeBroadcast> changes,
        std::weak_ptr<const ChannelMonitor> self)
      : supervisor_(std::move(supervisor)),
        parts_(std::move(parts)),
        changes_(std::move(changes)),
        self_(std::move(self)) {}

  asio::awaitable<void> run(sync::Receiver<MonitorCommand> commands) {
    // A coroutine started by Asio reacts by default to terminal cancellation alone. Without this
    // line a total cancellation would leave the loop waiting in recv.
    co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
    const auto executor = co_await asio::this_coro::executor;
    for (;;) {
      std::optional<MonitorCommand> command = co_await commands.recv();
      // Empty means the queue is closed: the last handle is gone and no command can follow.
      if (!command) co_return;
      HM_CHECK(on_own_strand(executor), "the channel monitor runs on its own strand");
      // Awaited to the end before the next receive, so two commands never interleave, even where a
      // handler suspends in the supervisor. The checks in the handlers rely on this. The price is
      // that a slow registration or stop holds back every command queued behind it.
      co_await handle(*command);
    }
  }

 private:
  // One overload per command, so a new one that nobody handles does not compile.
  asio::awaitable<void> handle(MonitorCommand& command) {
    // The handlers take the command by reference, so it has to stay alive until this await ends;
    // it is a local of run(). std::visit needs the same return type from each overload, so even
    // handlers that wait for nothing are coroutines.
    co_await std::visit([this](auto& c) { return on(c); }, command);
  }

  asio::awaitable<void> on(commands::Register& c) {
    bool accepted = co_await register_instance(std::move(c.manifest));
    c.reply.send(accepted);
  }
  // Has no reply: an id that is not registered is ignored.
  asio::awaitable<void> on(commands::Touch& c) {
    touch(c.instance_id);
    co_return;
  }
  // The registry entry stays after a stop, so a later start or restart still finds the process.
  // Removing it is the work of Unregister.
  asio::awaitable<void> on(commands::Stop& c) {
    auto result = co_await on_process(c.instance_id, [this](ProcessId id) { return supervisor_->force_stop(id); });
    c.reply.send(std::move(result));
  }
  asio::awaitable<void> on(commands::Unregister& c) {
    auto result = co_await unregister(c.instance_id);
    c.reply.send(std::move(result));
  }
  asio::awaitable<void> on(commands::Restart& c) {
    auto result = co_await on_process(c.instance_id, [this](ProcessId id) { return supervisor_->restart(id, false); });
    c.reply.send(std::move(result));
  }
  asio::awaitable<void> on(commands::Start& c) {
    auto result = co_await on_process(c.instance_id, [this](ProcessId id) { return supervisor_->start(id); });
    c.reply.send(std::move(result));
  }
  asio::awaitable<void> on(commands::Snapshot& c) {
    c.reply.send(snapshot());
    co_return;
  }
  asio::awaitable<void> on(commands::ListInstances& c) {
    std::vector<std::string> ids;
    for (const auto& [id, registration] : registrations_) ids.push_back(id);
    // The map has no order of its own, so the ids are sorted to give callers a stable list.
    std::sort(ids.begin(), ids.end());
    c.reply.send(std::move(ids));
    co_return;
  }
  asio::awaitable<void> on(commands::ShutdownAll& c) {
    // The reply goes out after the last process has been dealt with, so the caller's await covers
    // the whole shutdown.
    co_await shutdown_all();
    c.reply.send(std::monostate{});
  }

  // Used for changes of the registry itself; changes of a process reach the same subscribers
  // through forward_events.
  void notify() const { changes_->send(ChannelsChanged{}); }

  // Returns the id by value, so callers hold no iterator into the map while they await the
  // supervisor.
  std::optional<ProcessId> process_id(const std::string& instance_id) const {
    auto found = registrations_.find(instance_id);
    if (found == registrations_.end()) return std::nullopt;
    return found->second.process_id;
  }

  // Each refusal returns false before the registry is touched, so an entry exists only for a
  // process the supervisor has accepted. The duplicate check and the insertion lie on either side
  // of an await; they stay consistent because no other command runs in between.
  asio::awaitable<bool> register_instance(ChannelPluginManifest manifest) {
    const std::string id = manifest.instance_id;
    // A plug-in under a built-in channel's name would take over that
    // channel's output and, once removed, leave it with none.
    if (reserved_channel_name(id) || reserved_channel_name(manifest.kind)) {
      channel_monitor_logger()->warn(
          "{}", logging::with_fields("refusing channel plugin: its name is reserved for a built-in channel",
                                     {logging::debug("channel_instance", std::string_view(id)),
                                      logging::debug("channel_kind", std::string_view(manifest.kind))}));
      co_return false;
    }
    if (registrations_.contains(id)) {
      channel_monitor_logger()->warn(
          "{}", logging::with_fields("refusing duplicate channel instance registration",
                                     {display("channel_instance", id), display("channel_kind", manifest.kind)}));
      co_return false;
    }
    // Must come before the spawn spec, which is built from these directories.
    auto dirs = plugin_paths::prepare_plugin_runtime_dirs(id);
    if (!dirs.ok()) {
      channel_monitor_logger()->error(
          "{}", logging::with_fields("failed to prepare private plugin runtime directories",
                                     {display("channel_instance", id), display("error", dirs.error().what())}));
      co_return false;
    }
    auto spec = plugin_runner::plugin_spawn_spec(manifest, *dirs);
    // The callback below captures this weak handle and not the owner. A strong one would keep the
    // command queue open for as long as the callback exists, and the owner would not end with the
    // last outside handle.
    std::weak_ptr<const ChannelMonitor> self = self_;
    // The manifest and the parts are passed without a move: the manifest is read again for the
    // registry entry, and the parts serve every later registration too.
    plugin_runner::ChannelPluginRunnerFactory factory(
        manifest, parts_.input, parts_.ingress, parts_.host,
        [self](const std::string& instance_id) { touch_weak(self, instance_id); });
    std::optional<ProcessId> registered;
    try {
      // The instance id becomes the process label, which is the key snapshot() uses to find its
      // way back to the registry.
      registered = co_await supervisor_->register_process(id, sv::ProcessKind::ChannelPlugin, std::move(spec),
                                                          sv::Backoff{kBackoffBase, kWatchdogTimeout},
                                                          std::move(factory).into_bridge_factory());
    } catch (const Error& e) {
      channel_monitor_logger()->warn(
          "{}", logging::with_fields("failed to register channel plugin",
                                     {display("channel_instance", id), display("error", e.what())}));
    }
    if (!registered) co_return false;
    registrations_.emplace(id, ChannelRegistration{manifest.kind, manifest.version, manifest.plugin_dir, *registered});
    // Sent after the insertion, so a subscriber that reads the list on this notice finds the new
    // instance.
    notify();
    co_return true;
  }

  void touch(const std::string& instance_id) const {
    if (auto id = process_id(instance_id)) supervisor_->touch(*id);
  }

  // Shared path of stop, start, restart and unregister: finds the process id, runs the request and
  // turns a thrown Error into a failed result with its text. An unknown instance fails without a
  // call to the supervisor. Exceptions of other types pass through.
  template <class F>
  asio::awaitable<LifecycleResult> on_process(const std::string& instance_id, F request) {
    auto id = process_id(instance_id);
    if (!id) co_return refused(unknown_instance(instance_id));
    std::optional<std::string> error;
    try {
      co_await request(*id);
    } catch (const Error& e) {
      error = e.what();
    }
    if (error) co_return refused(std::move(*error));
    co_return LifecycleResult::success();
  }

  asio::awaitable<LifecycleResult> unregister(const std::string& instance_id) {
    auto result = co_await on_process(instance_id, [this](ProcessId id) { return supervisor_->unregister(id); });
    // When the supervisor fails, the entry stays, so the instance remains listed and the request
    // can be repeated.
    if (result.ok()) {
      registrations_.erase(instance_id);
      notify();
    }
    co_return result;
  }

  std::vector<ChannelStatusSnapshot> snapshot() const {
    std::vector<ChannelStatusSnapshot> rows;
    for (const auto& process : supervisor_->snapshots()) {
      // The supervisor's list holds processes of other kinds too, and they do not belong in the
      // channel list.
      if (process.kind != sv::ProcessKind::ChannelPlugin) continue;
      auto found = registrations_.find(process.label);
      // Another supervised plug-in of the same label is not ours.
      if (found == registrations_.end() || found->second.process_id != process.id) continue;
      const ChannelRegistration& r = found->second;
      // Phase and reason are the supervisor's current values; kind, version and directory are
      // those recorded at registration.
      rows.push_back(ChannelStatusSnapshot{process.label, r.kind, process.reason, r.version, r.plugin_dir,
                                           status_of(process.phase)});
    }
    return rows;
  }

  asio::awaitable<void> shutdown_all() {
    // The registry is emptied before the first await, so it ends up empty even when some of the
    // processes fail to stop.
    auto all = std::exchange(registrations_, {});
    for (const auto& [id, registration] : all) {
      std::optional<std::string> error;
      try {
        co_await supervisor_->unregister(registration.process_id);
      } catch (const Error& e) {
        error = e.what();
      }
      // One failure is logged and the loop goes on, so it does not keep the remaining plug-ins
      // from being stopped.
      if (error)
        channel_monitor_logger()->warn(
            "{}", logging::with_fields("failed to stop channel plugin",
                                       {display("channel_instance", id), display("error", *error)}));
    }
  }

  std::shared_ptr<Supervisor> supervisor_;
  std::unordered_map<std::string, ChannelRegistration> registrations_;
  RunnerParts parts_;
  std::shared_ptr<ChangeBroadcast> changes_;
  std::weak_ptr<const ChannelMonitor> self_;
};

// Every change of a plug-in process reaches the change subscribers; the
// forwarder ends with the event stream or once the monitor is gone.
asio::awaitable<void> forward_events(sync::BroadcastReceiver<sv::ProcessEvent> events,
                                     std::weak_ptr<ChangeBroadcast> changes) {
  co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
  for (;;) {
    sync::Received<sv::ProcessEvent> got = co_await events.recv();
    if (std::holds_alternative<sync::Closed>(got)) co_return;
    auto* event = std::get_if<sv::ProcessEvent>(&got);
    if (!event) continue;  // lagged: the missed events are not worth a notice each
    // The strong reference lasts for this pass of the loop alone, so waiting for the next event
    // does not keep the broadcast alive.
    auto target = changes.lock();
    if (!target) co_return;
    if (event->kind == sv::ProcessKind::ChannelPlugin) target->send(ChannelsChanged{});
  }
}

// Queues the command built by make and waits for its reply. Empty means that the command could not
// be queued or that no answer came, which differs from an answer that reports failure. The sender
// is used only before the first suspension, so the handle behind the reference need not outlive
// the wait.
template <class T>
asio::awaitable<std::optional<T>> ask(const sync::Sender<MonitorCommand>& commands, auto make) {
  auto [tx, rx] = sync::reply<T>();
  if (!commands.send(make(std::move(tx)))) co_return std::nullopt;
  std::optional<T> answer = co_await sync::reply_if_sent(rx);
  co_return answer;
}

}  // namespace

std::string unknown_instance(std::string_view instance_id) {
  return "unknown channel instance: " + std::string(instance_id);
}

std::string_view status_name(ChannelStatus status) { return record::enum_name(status); }

// There is no default case, so compilers that check enum switches can point out a new phase. The
// return after the switch covers a value outside the enumerators.
ChannelStatus status_of(sv::ProcessPhase phase) {
  switch (phase) {
    case sv::ProcessPhase::Pending:
      return ChannelStatus::NotStarted;
    case sv::ProcessPhase::Spawning:
      return ChannelStatus::Spawning;
    case sv::ProcessPhase::Running:
      return ChannelStatus::Running;
    case sv::ProcessPhase::Backoff:
      // Waiting to be respawned is shown as a crash: a plug-in that died and sits out its delay
      // reads "crashed" until the phase moves on.
      return ChannelStatus::Crashed;
    case sv::ProcessPhase::Stopped:
      return ChannelStatus::Stopped;
  }
  return ChannelStatus::Stopped;
}

// A path may hold bytes that are not valid UTF-8, which JSON text cannot carry, so the directory
// is converted with loss. The result is for display and may not name the same directory when read
// back.
Json ChannelStatusSnapshot::to_json() const {
  return hm_records::runtime::write_record(hm_records::runtime::ChannelRuntime{
      instance_id, kind, version,
      plugin_dir ? std::optional<std::string>(unicode::from_utf8_lossy(plugin_dir->native())) : std::nullopt, status,
      reason.empty() ? std::nullopt : std::optional<std::string>(reason)});
}

std::shared_ptr<ChannelMonitor> ChannelMonitor::create(TaskGroup& tasks, std::shared_ptr<Supervisor> supervisor,
                                                       RunnerParts parts, std::shared_ptr<ChangeBroadcast> changes) {
  // Subscribed before the owner exists, so no instance can be registered through this monitor
  // ahead of the subscription. It also has to precede the move of the supervisor pointer below.
  auto events = supervisor->subscribe();
  tasks.spawn(asio::make_strand(tasks.executor()), forward_events(std::move(events), changes));
  auto [tx, rx] = sync::channel<MonitorCommand>();
  auto monitor = std::make_shared<ChannelMonitor>(std::move(tx), changes);
  // Weakly: the owner ends once the last handle is gone.
  const std::weak_ptr<const ChannelMonitor> self = monitor;
  auto owner = std::make_shared<Owner>(std::move(supervisor), std::move(parts), std::move(changes), self);
  // The owner is a parameter and not a capture: parameters live in the coroutine's frame, while
  // captures would die with this local lambda as soon as create() returns.
  auto run = [](std::shared_ptr<Owner> owner, sync::Receiver<MonitorCommand> commands) -> asio::awaitable<void> {
    co_await owner->run(std::move(commands));
  };
  tasks.spawn(asio::make_strand(tasks.executor()), run(std::move(owner), std::move(rx)));
  return monitor;
}

asio::awaitable<bool> ChannelMonitor::register_instance(ChannelPluginManifest manifest) const {
  auto answer = co_await ask<bool>(commands_, [&](sync::ReplySender<bool> reply) {
    return MonitorCommand(commands::Register{std::move(manifest), std::move(reply)});
  });
  // A monitor that is gone counts as a refusal, so the caller cannot tell the two apart.
  co_return answer.value_or(false);
}

// Works for commands made of an instance id followed by a LifecycleResult reply, in that order,
// because they are built by position.
template <class Command>
asio::awaitable<LifecycleResult> ChannelMonitor::lifecycle_request(std::string instance_id) const {
  auto answer = co_await ask<LifecycleResult>(commands_, [&](sync::ReplySender<LifecycleResult> reply) {
    return MonitorCommand(Command{std::move(instance_id), std::move(reply)});
  });
  if (!answer) co_return refused(std::string(kMonitorStopped));
  LifecycleResult result = std::move(*answer);
  co_return result;
}

// Like the three below, a plain function that returns the inner awaitable. The id moves into that
// coroutine's own frame, so nothing refers to this call once it has returned.
asio::awaitable<LifecycleResult> ChannelMonitor::unregister(std::string instance_id) const {
  return lifecycle_request<commands::Unregister>(std::move(instance_id));
}
asio::awaitable<LifecycleResult> ChannelMonitor::force_stop(std::string instance_id) const {
  return lifecycle_request<commands::Stop>(std::move(instance_id));
}
asio::awaitable<LifecycleResult> ChannelMonitor::restart(std::string instance_id) const {
  return lifecycle_request<commands::Restart>(std::move(instance_id));
}
asio::awaitable<LifecycleResult> ChannelMonitor::start(std::string instance_id) const {
  return lifecycle_request<commands::Start>(std::move(instance_id));
}

asio::awaitable<std::vector<ChannelStatusSnapshot>> ChannelMonitor::snapshot() const {
  auto answer = co_await ask<std::vector<ChannelStatusSnapshot>>(
      commands_, [](sync::ReplySender<std::vector<ChannelStatusSnapshot>> reply) {
        return MonitorCommand(commands::Snapshot{std::move(reply)});
      });
  co_return answer.value_or(std::vector<ChannelStatusSnapshot>{});
}

asio::awaitable<std::vector<std::string>> ChannelMonitor::instance_ids() const {
  auto answer =
      co_await ask<std::vector<std::string>>(commands_, [](sync::ReplySender<std::vector<std::string>> reply) {
        return MonitorCommand(commands::ListInstances{std::move(reply)});
      });
  co_return answer.value_or(std::vector<std::string>{});
}

// Returns normally in either case: with the owner gone there is no answer to wait for.
asio::awaitable<void> ChannelMonitor::shutdown_all() const {
  auto answer = co_await ask<std::monostate>(commands_, [](sync::ReplySender<std::monostate> reply) {
    return MonitorCommand(commands::ShutdownAll{std::move(reply)});
  });
  (void)answer;
}

void ChannelMonitor::touch(std::string instance_id) const { commands_.send(commands::Touch{std::move(instance_id)}); }

// Goes straight to the broadcast and not through the command queue, so it does not wait for the
// owner.
sync::BroadcastReceiver<ChannelsChanged> ChannelMonitor::subscribe_changes() const { return changes_->subscribe(); }

void touch_weak(const std::weak_ptr<const ChannelMonitor>& monitor, const std::string& instance_id) {
  // The lock holds the monitor for the length of this call, long enough to queue the command.
  if (auto alive = monitor.lock()) alive->touch(instance_id);
}

}  // namespace common::channels::monitor
