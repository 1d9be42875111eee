#pragma once

// What the supervisor is given for one chat plug-in instance: the child's
// launch description, and a factory that makes, for every child generation,
// a fresh output runtime registered with the plug-in host and the process
// bridge that runs the generation's protocol connection over it.

#include "common/channels/ingress.hpp"
#include "common/channels/plugin_host.hpp"
#include "common/channels/plugin_paths.hpp"
#include "common/channels/transport_stdio/bridge.hpp"
#include "common/config/view.hpp"
#include "common/json.hpp"
#include "common/plugins.hpp"
#include "common/process/supervisor.hpp"
#include "common/sync.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace common::channels::plugin_runner {

inline constexpr std::string_view kStateDirVariable = "HOLLOWMERE_PLUGIN_STATE_DIR";

struct ChannelPluginManifest {
  std::string kind;  // the channel's name in the settings and the plug-in id
  std::string instance_id;
  std::string actor_id;
  std::string version;
  std::string runtime;
  std::filesystem::path plugin_dir;
  std::filesystem::path entry;  // absolute
  Json config;                  // `channels.<kind>`, any JSON value
  plugins::TopicConversationScope topic_scope = plugins::TopicConversationScope::Topic;

  // Instance `name` of an installed plug-in; none when the settings do not
  // configure it.
  static std::optional<ChannelPluginManifest> from_discovered(const std::string& name,
                                                              const plugins::DiscoveredPlugin& plugin,
                                                              const config::Config& settings);
};

// `node <entry>` in the plug-in folder, with the child environment and the
// state folder on top; standard error stays with the supervisor.
process::supervisor::SpawnSpec plugin_spawn_spec(const ChannelPluginManifest& manifest,
                                                 const plugin_paths::PluginRuntimeDirs& dirs);

class ChannelPluginRunner;

class ChannelPluginRunnerFactory {
 public:
  ChannelPluginRunnerFactory(ChannelPluginManifest manifest, sync::Sender<types::ChannelInput> input,
                             ingress::ConversationIngress ingress, plugin_host::PluginHost host,
                             std::function<void(const std::string&)> touch = {});

  // One generation: its runtime replaces the previous one in the host at
  // once, so outputs sent from now on go to it.
  std::unique_ptr<ChannelPluginRunner> make_runner() const;
  // For Supervisor::register_process: make_runner on every call.
  process::supervisor::BridgeFactory into_bridge_factory() &&;

 private:
  ChannelPluginManifest manifest_;
  sync::Sender<types::ChannelInput> input_;
  ingress::ConversationIngress ingress_;
  plugin_host::PluginHost host_;
  std::function<void(const std::string&)> touch_;
};

class ChannelPluginRunner : public process::supervisor::ProcessBridge {
 public:
  ChannelPluginRunner(std::shared_ptr<const transport_stdio::bridge::PluginAgentHandler> handler,
                      sync::Receiver<transport_stdio::bridge::StdioBridgeMessage> queue)
      : handler_(std::move(handler)), queue_(std::move(queue)) {}

  const std::shared_ptr<transport_stdio::bridge::StdioPluginRuntime>& runtime() const { return handler_->runtime; }
  boost::asio::awaitable<process::supervisor::BridgeExit> run(process::supervisor::ChildStdio stdio) override;

 private:
  std::shared_ptr<const transport_stdio::bridge::PluginAgentHandler> handler_;
  std::optional<sync::Receiver<transport_stdio::bridge::StdioBridgeMessage>> queue_;
};

}  // namespace common::channels::plugin_runner
