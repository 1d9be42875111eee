#include "common/channels/plugin_runner.hpp"

#include "common/check.hpp"
#include "common/unicode.hpp"

#include <boost/asio/this_coro.hpp>

namespace common::channels::plugin_runner {

namespace asio = boost::asio;
namespace sv = process::supervisor;
using transport_stdio::bridge::PluginAgentHandler;

std::optional<ChannelPluginManifest> ChannelPluginManifest::from_discovered(const std::string& name,
                                                                            const plugins::DiscoveredPlugin& plugin,
                                                                            const config::Config& settings) {
  std::optional<Json> config = settings.channel_raw_config(name);
  if (!config) return std::nullopt;
  ChannelPluginManifest manifest;
  manifest.kind = name;
  manifest.instance_id = name;
  manifest.actor_id = name;
  manifest.version = plugin.installed_version();
  manifest.runtime = plugin.manifest.runtime;
  manifest.plugin_dir = plugin.dir;
  manifest.entry = plugin.entry_path();
  manifest.config = std::move(*config);
  manifest.topic_scope = plugin.manifest.capabilities.topic_scope;
  return manifest;
}

sv::SpawnSpec plugin_spawn_spec(const ChannelPluginManifest& manifest, const plugin_paths::PluginRuntimeDirs& dirs) {
  sv::SpawnSpec spec("node");
  spec.add_args({unicode::from_utf8_lossy(manifest.entry.native())});
  spec.add_env(std::string(kStateDirVariable), unicode::from_utf8_lossy(dirs.state_dir.native()));
  spec.cwd = manifest.plugin_dir;
  spec.bridge_stderr = false;
  // A plug-in that gives up (a refused token) says why on its last line,
  // which the Remote page then shows beside the exit.
  spec.reason_from_stderr = true;
  return spec;
}

ChannelPluginRunnerFactory::ChannelPluginRunnerFactory(ChannelPluginManifest manifest,
                                                       sync::Sender<types::ChannelInput> input,
                                                       ingress::ConversationIngress ingress,
                                                       plugin_host::PluginHost host,
                                                       std::function<void(const std::string&)> touch)
    : manifest_(std::move(manifest)),
      input_(std::move(input)),
      ingress_(std::move(ingress)),
      host_(std::move(host)),
      touch_(std::move(touch)) {}

std::unique_ptr<ChannelPluginRunner> ChannelPluginRunnerFactory::make_runner() const {
  auto [runtime, queue] = transport_stdio::runtime::StdioPluginRuntime::create(manifest_.instance_id);
  host_.replace_stdio_runtime(manifest_.instance_id, runtime);
  auto handler = std::make_shared<const PluginAgentHandler>(
      PluginAgentHandler{manifest_.kind, manifest_.instance_id, manifest_.actor_id, manifest_.config, input_, ingress_,
                         host_, std::move(runtime), manifest_.topic_scope, touch_});
  return std::make_unique<ChannelPluginRunner>(std::move(handler), std::move(queue));
}

sv::BridgeFactory ChannelPluginRunnerFactory::into_bridge_factory() && {
  auto factory = std::make_shared<const ChannelPluginRunnerFactory>(std::move(*this));
  return [factory]() -> std::unique_ptr<sv::ProcessBridge> { return factory->make_runner(); };
}

asio::awaitable<sv::BridgeExit> ChannelPluginRunner::run(sv::ChildStdio stdio) {
  HM_CHECK(queue_.has_value(), "a plug-in runner runs once");
  stdio.err.reset();
  auto ex = co_await asio::this_coro::executor;
  auto notifying = process::acp_transport::notifying_stdio_transport(ex, std::move(stdio.in), std::move(stdio.out));
  auto queue = std::move(*queue_);
  queue_.reset();
  auto bridge =
      transport_stdio::bridge::run_acp_plugin_bridge(std::move(notifying.transport), handler_, std::move(queue));
  sv::BridgeExit exit = co_await std::move(bridge);
  co_return exit;
}

}  // namespace common::channels::plugin_runner
