#pragma once

// The registry of the chat plug-in instances that run as supervised
// children: it registers each with the supervisor, carries out the users'
// stop, start and restart requests, turns the supervisor's process list into
// the channel status list, and sends a payload-free notice whenever a plug-in
// process changes. One owner task holds the registry; the handle queues
// commands and awaits their replies. The built-in "web" and "tui" channels are
// not supervised and never appear here.

#include "common/channels/ingress.hpp"
#include "common/channels/plugin_host.hpp"
#include "common/channels/plugin_runner.hpp"
#include "common/channels/types.hpp"
#include "common/json.hpp"
#include "common/process/supervisor.hpp"
#include "common/result.hpp"
#include "common/sync.hpp"
#include "common/task_group.hpp"
#include "hm_records/runtime.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace common::channels::monitor {

using plugin_runner::ChannelPluginManifest;
using process::supervisor::ProcessId;
using process::supervisor::Supervisor;

// Every plug-in instance: restarted when silent for longer than this, and
// respawned after a crash from this base delay upwards.
inline constexpr std::chrono::seconds kWatchdogTimeout{90};
inline constexpr std::chrono::seconds kBackoffBase{5};
inline constexpr std::size_t kChangeCapacity = 64;
inline constexpr std::string_view kMonitorStopped = "channel monitor stopped";

// "unknown channel instance: {id}"
std::string unknown_instance(std::string_view instance_id);

// The notice carries nothing: subscribers read the list again.
struct ChannelsChanged {};
using ChangeBroadcast = sync::Broadcast<ChannelsChanged>;

using hm_records::runtime::ChannelStatus;
// "not_started", "spawning", "running", "crashed", "stopped"
std::string_view status_name(ChannelStatus status);
ChannelStatus status_of(process::supervisor::ProcessPhase phase);

struct ChannelStatusSnapshot {
  std::string instance_id;
  std::string kind;
  std::string reason;  // empty: none
  std::string version;
  std::optional<std::filesystem::path> plugin_dir;
  ChannelStatus status = ChannelStatus::NotStarted;

  // The client row (hm_records::runtime::ChannelRuntime), its reason null
  // when empty.
  Json to_json() const;
};

struct ChannelRegistration {
  std::string kind;
  std::string version;
  std::filesystem::path plugin_dir;
  ProcessId process_id;
};

// Success, or the error text for the client.
using LifecycleResult = Result<void>;

namespace commands {
struct Register {
  ChannelPluginManifest manifest;
  sync::ReplySender<bool> reply;
};
struct Touch {
  std::string instance_id;
};
struct Stop {
  std::string instance_id;
  sync::ReplySender<LifecycleResult> reply;
};
struct Unregister {
  std::string instance_id;
  sync::ReplySender<LifecycleResult> reply;
};
struct Restart {
  std::string instance_id;
  sync::ReplySender<LifecycleResult> reply;
};
struct Start {
  std::string instance_id;
  sync::ReplySender<LifecycleResult> reply;
};
struct Snapshot {
  sync::ReplySender<std::vector<ChannelStatusSnapshot>> reply;
};
struct ListInstances {
  sync::ReplySender<std::vector<std::string>> reply;
};
struct ShutdownAll {
  sync::ReplySender<std::monostate> reply;
};
}  // namespace commands

using MonitorCommand =
    std::variant<commands::Register, commands::Touch, commands::Stop, commands::Unregister, commands::Restart,
                 commands::Start, commands::Snapshot, commands::ListInstances, commands::ShutdownAll>;

// What the monitor hands on to every instance's runner.
struct RunnerParts {
  ingress::ConversationIngress ingress;
  sync::Sender<types::ChannelInput> input;
  plugin_host::PluginHost host;
};

// The handle, shared by reference count; the owner ends with the last one.
// Nothing here blocks on a lock.
class ChannelMonitor {
 public:
  // Starts the owner and the supervisor-event forwarder in `tasks`, each on a
  // strand of its executor.
  static std::shared_ptr<ChannelMonitor> create(TaskGroup& tasks, std::shared_ptr<Supervisor> supervisor,
                                                RunnerParts parts, std::shared_ptr<ChangeBroadcast> changes);

  // False when refused (a duplicate, private folders that cannot be made, a
  // supervisor that refuses) or when the monitor is gone.
  boost::asio::awaitable<bool> register_instance(ChannelPluginManifest manifest) const;
  boost::asio::awaitable<LifecycleResult> unregister(std::string instance_id) const;
  boost::asio::awaitable<LifecycleResult> force_stop(std::string instance_id) const;
  boost::asio::awaitable<LifecycleResult> restart(std::string instance_id) const;
  boost::asio::awaitable<LifecycleResult> start(std::string instance_id) const;
  // Ordered by instance id; empty when the monitor is gone.
  boost::asio::awaitable<std::vector<ChannelStatusSnapshot>> snapshot() const;
  // Sorted; empty when the monitor is gone.
  boost::asio::awaitable<std::vector<std::string>> instance_ids() const;
  // Every process of every instance stopped and the registry emptied.
  boost::asio::awaitable<void> shutdown_all() const;
  // The instance showed activity; dropped when the monitor is gone.
  void touch(std::string instance_id) const;
  sync::BroadcastReceiver<ChannelsChanged> subscribe_changes() const;

  ChannelMonitor(sync::Sender<MonitorCommand> commands, std::shared_ptr<ChangeBroadcast> changes)
      : commands_(std::move(commands)), changes_(std::move(changes)) {}

 private:
  template <class Command>
  boost::asio::awaitable<LifecycleResult> lifecycle_request(std::string instance_id) const;

  sync::Sender<MonitorCommand> commands_;
  std::shared_ptr<ChangeBroadcast> changes_;
};

// The plug-in side's way to report activity without keeping the monitor
// alive.
void touch_weak(const std::weak_ptr<const ChannelMonitor>& monitor, const std::string& instance_id);

}  // namespace common::channels::monitor
