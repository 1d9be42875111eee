/*
 * Builds the input queue, the plug-in host, the ingress and the monitor on one task group, and
 * passes calls on to them. Inputs from the manager and from the parts given the sending end meet
 * in that queue; its receiving end is handed to the creator, and the input loop carries inputs
 * from such a queue to an ingress. A sync brings the registered plug-ins in line with freshly read
 * settings. For the end, the parts are first asked to shut down in turn, and then the tasks are
 * stopped.
 */
#include "common/channels/manager.hpp"

#include "common/blocking.hpp"
#include "common/channels/plugin_runner.hpp"
#include "common/config/store.hpp"
#include "common/logging.hpp"
#include "common/plugins/channel.hpp"

#include <spdlog/logger.h>

#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <map>
#include <set>

namespace common::channels {

namespace asio = boost::asio;
using logging::display;

namespace {

auto channel_manager_logger() { return logging::get("common::channels::manager"); }

Json id_array(const std::vector<std::string>& ids) {
  Json out = Json::array();
  for (const auto& id : ids) out.push_back(id);
  return out;
}

// Settings and plug-ins travel together so that one blocking call reads both, and a sync works
// from a single reading throughout.
struct Reloaded {
  config::ConfigHandle settings;
  plugins::PluginMap plugins;
};

}  // namespace

Json ChannelSyncReport::to_json() const {
  Json out = Json::object();
  out["registered"] = id_array(registered);
  out["restarted"] = id_array(restarted);
  out["started"] = id_array(started);
  out["stopped"] = id_array(stopped);
  out["missing"] = id_array(missing);
  return out;
}

ChannelManager::Created ChannelManager::create(asio::any_io_executor executor,
                                               std::shared_ptr<process::supervisor::Supervisor> supervisor,
                                               const IngressFactory& make_ingress) {
  auto tasks = std::make_shared<TaskGroup>(asio::make_strand(executor), "channels");
  auto [input_tx, input_rx] = sync::channel<types::ChannelInput>();
  // The order follows the needs: the host takes the sending end, the ingress factory takes the
  // host, and the monitor takes all three. The sending end is copied until the manager receives
  // the last one by move.
  auto host = plugin_host::PluginHost::create(*tasks, input_tx);
  ingress::ConversationIngress ingress = make_ingress(*tasks, host);
  // Created without a receiver kept: a notice nobody waits for is dropped.
  auto changes = std::make_shared<monitor::ChangeBroadcast>(monitor::kChangeCapacity);
  auto monitor = monitor::ChannelMonitor::create(*tasks, std::move(supervisor),
                                                 monitor::RunnerParts{ingress, input_tx, host}, std::move(changes));
  std::shared_ptr<ChannelManager> manager(new ChannelManager(std::move(tasks), std::move(host), std::move(input_tx),
                                                             std::move(ingress), std::move(monitor)));
  return Created{std::move(manager), std::move(input_rx)};
}

ChannelManager::~ChannelManager() = default;

// Goes straight to the host and not through the monitor, whose instance ids are what a sync
// compares with the settings.
void ChannelManager::start_internal_plugin(const std::string& name, transport_websocket::OutputSink sink) const {
  host_.register_websocket_plugin(name, std::move(sink));
  channel_manager_logger()->info(
      "{}", logging::with_fields("channel registered",
                                 {display("kind", "channel_plugin"), logging::debug("label", std::string_view(name)),
                                  display("event", "registered_internal")}));
}

asio::awaitable<bool> ChannelManager::register_plugin(std::string kind, plugins::DiscoveredPlugin plugin,
                                                      const config::Config& settings) const {
  auto manifest = plugin_runner::ChannelPluginManifest::from_discovered(kind, plugin, settings);
  // Without a manifest the result is false, just as when the monitor turns the plug-in down; the
  // caller cannot tell the two apart, only the log line does.
  if (!manifest) {
    channel_manager_logger()->info("[{}] config=missing channels.{} \u2014 plugin disabled", kind, kind);
    co_return false;
  }
  bool accepted = co_await monitor_->register_instance(std::move(*manifest));
  co_return accepted;
}

asio::awaitable<ChannelSyncReport> ChannelManager::sync_configured_plugins() const {
  auto reload = [] { return Reloaded{config::reload(), plugins::channel::discover()}; };
  // Reading settings and discovering plug-ins is handed to the blocking helper, so that this
  // coroutine is suspended meanwhile.
  Reloaded now = co_await blocking::run(reload);
  const std::vector<std::string> names = now.settings->channel_names();
  // As a set, a name listed twice in the settings is handled once, and the loop below runs in
  // sorted order.
  const std::set<std::string> configured(names.begin(), names.end());
  const std::vector<std::string> registered = co_await monitor_->instance_ids();
  // Taken before anything changes, since the second loop must know what ran when the sync began.
  // With a and b running, b and c configured and every call succeeding, a is stopped, b restarted
  // and c registered.
  const std::set<std::string> running(registered.begin(), registered.end());

  ChannelSyncReport report;
  for (const auto& id : registered) {
    if (configured.contains(id)) continue;
    auto result = co_await monitor_->unregister(id);
    if (result.ok()) report.stopped.push_back(id);
  }
  // A running plug-in is restarted whatever changed: a new generation is the
  // only way it sees its new settings.
  for (const auto& name : configured) {
    auto plugin = now.plugins.find(name);
    // Configured but not discovered: the name is reported as missing and, if it was running and
    // could be taken down, as stopped too, so it may stand in two lists.
    if (plugin == now.plugins.end()) {
      if (running.contains(name)) {
        auto result = co_await monitor_->unregister(name);
        if (result.ok()) report.stopped.push_back(name);
      }
      report.missing.push_back(name);
      continue;
    }
    if (running.contains(name)) {
      auto result = co_await monitor_->unregister(name);
      // The new generation is registered only once the old one is gone; if taking it down fails,
      // the name is passed over and appears in no list.
      if (!result.ok()) continue;
      bool again = co_await register_plugin(name, plugin->second, *now.settings);
      if (again) report.restarted.push_back(name);
    } else {
      bool added = co_await register_plugin(name, plugin->second, *now.settings);
      if (added) report.registered.push_back(name);
    }
  }
  // Both loops add to `stopped`, so without sorting the order would depend on which loop added a
  // name and on how the monitor lists its ids.
  for (auto* list : {&report.registered, &report.restarted, &report.started, &report.stopped, &report.missing})
    std::sort(list->begin(), list->end());
  co_return report;
}

void ChannelManager::handle_input(types::ChannelInput input) const { input_.send(std::move(input)); }

void ChannelManager::send_output(types::ChannelOutput output) const { host_.send_output(std::move(output)); }

asio::awaitable<Result<void>> ChannelManager::respond_permission(std::string channel_key, std::string request_id,
                                                                 Json response) const {
  auto answer = co_await host_.respond_permission(std::move(channel_key), std::move(request_id), std::move(response));
  co_return answer;
}

// Each step is awaited before the next. The ingress goes first, while the plug-ins and the host
// are still there to take its output; the host goes last because the others were built to use it.
asio::awaitable<void> ChannelManager::shutdown_all() const {
  co_await ingress_.shutdown();
  co_await monitor_->shutdown_all();
  co_await host_.shutdown_all();
}

// Ends the task group on which the parts were created, so `shutdown_all`, which waits for their
// answers, belongs before it.
asio::awaitable<void> ChannelManager::stop(std::chrono::milliseconds grace) const { co_await tasks_->stop(grace); }

asio::awaitable<void> run_input_loop(sync::Receiver<types::ChannelInput> inputs, ingress::ConversationIngress ingress) {
  // Lets every kind of cancellation reach the wait below, not only the terminal kind.
  co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
  for (;;) {
    std::optional<types::ChannelInput> input = co_await inputs.recv();
    if (!input) co_return;
    // Dispatch only queues the input and does not wait for a turn, so a slow conversation does not
    // hold up the inputs behind it, and they reach the ingress in the order they were received.
    ingress.dispatch(std::move(*input));
  }
}

}  // namespace common::channels
