#pragma once

// The one object through which the service owns its chat channels: the
// plug-in host, the channel monitor, the conversation ingress handle and the
// single input queue between the chat sockets, the plug-ins' callbacks and
// the ingress. It registers the built-in "web" and "tui" channels and the
// configured plug-ins, brings the running plug-ins in line with the
// settings on request, and shuts the channel side down in order. Everything
// that changes lives behind owner tasks, so nothing here takes a lock.

#include "common/channels/ingress.hpp"
#include "common/channels/monitor.hpp"
#include "common/channels/plugin_host.hpp"
#include "common/channels/transport_websocket.hpp"
#include "common/channels/types.hpp"
#include "common/config/view.hpp"
#include "common/json.hpp"
#include "common/plugins.hpp"
#include "common/process/supervisor.hpp"
#include "common/result.hpp"
#include "common/sync.hpp"
#include "common/task_group.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace common::channels {

// What a sync did, each list of instance ids sorted. Nothing is ever
// started by a sync alone: `started` stays empty.
struct ChannelSyncReport {
  std::vector<std::string> registered;
  std::vector<std::string> restarted;
  std::vector<std::string> started;
  std::vector<std::string> stopped;
  std::vector<std::string> missing;

  // The five keys in the order above, each an array of strings.
  Json to_json() const;
};

// The ingress is built over the plug-in host, which exists only inside
// create(); the service says which ingress that is.
using IngressFactory =
    std::function<ingress::ConversationIngress(TaskGroup& tasks, const plugin_host::PluginHost& host)>;

class ChannelManager {
 public:
  struct Created;

  // Starts the host, the monitor and whatever the ingress factory starts in
  // a task group of the manager's own. Inside the runtime.
  static Created create(boost::asio::any_io_executor executor,
                        std::shared_ptr<process::supervisor::Supervisor> supervisor,
                        const IngressFactory& make_ingress);
  ~ChannelManager();
  ChannelManager(const ChannelManager&) = delete;
  ChannelManager& operator=(const ChannelManager&) = delete;

  const plugin_host::PluginHost& plugin_host() const { return host_; }
  const ingress::ConversationIngress& ingress() const { return ingress_; }
  const std::shared_ptr<monitor::ChannelMonitor>& monitor() const { return monitor_; }

  // A built-in channel whose outputs leave through `sink`; never supervised.
  void start_internal_plugin(const std::string& name, transport_websocket::OutputSink sink) const;
  // True once the monitor accepted and started the instance; false when the
  // settings do not configure it, or the monitor refused or is gone.
  boost::asio::awaitable<bool> register_plugin(std::string kind, plugins::DiscoveredPlugin plugin,
                                               const config::Config& settings) const;
  // Reloads the settings, then restarts every configured plug-in that is
  // registered (so that it gets the new settings), registers the configured
  // ones that are not, and stops the ones no longer configured or installed.
  // Never fails.
  boost::asio::awaitable<ChannelSyncReport> sync_configured_plugins() const;

  // Dropped silently once the input loop is gone.
  void handle_input(types::ChannelInput input) const;
  void send_output(types::ChannelOutput output) const;
  boost::asio::awaitable<Result<void>> respond_permission(std::string channel_key, std::string request_id,
                                                          Json response) const;

  // The ingress, then every plug-in process, then the host, each awaited.
  boost::asio::awaitable<void> shutdown_all() const;
  // Ends the manager's tasks (after shutdown_all): what is still running
  // after `grace` is cancelled hard. Requests afterwards find the owners gone.
  boost::asio::awaitable<void> stop(std::chrono::milliseconds grace) const;

 private:
  ChannelManager(std::shared_ptr<TaskGroup> tasks, plugin_host::PluginHost host,
                 sync::Sender<types::ChannelInput> input, ingress::ConversationIngress ingress,
                 std::shared_ptr<monitor::ChannelMonitor> monitor)
      : tasks_(std::move(tasks)),
        host_(std::move(host)),
        input_(std::move(input)),
        ingress_(std::move(ingress)),
        monitor_(std::move(monitor)) {}

  std::shared_ptr<TaskGroup> tasks_;
  plugin_host::PluginHost host_;
  sync::Sender<types::ChannelInput> input_;
  ingress::ConversationIngress ingress_;
  std::shared_ptr<monitor::ChannelMonitor> monitor_;
};

struct ChannelManager::Created {
  std::shared_ptr<ChannelManager> manager;
  // For the one consumer, the service's input loop.
  sync::Receiver<types::ChannelInput> inputs;
};

// The service's input loop: each input in turn to the ingress, until the
// queue closes or the task is cancelled (total cancellation is its stop).
boost::asio::awaitable<void> run_input_loop(sync::Receiver<types::ChannelInput> inputs,
                                            ingress::ConversationIngress ingress);

}  // namespace common::channels
