#pragma once

// The switch between everything that produces channel output and the channel
// instances that show it: per instance key the runtime that delivers to it,
// and the permission requests waiting for a channel's answer. One owner task
// holds both; the handle only queues commands.

#include "common/channels/plugin_runtime.hpp"
#include "common/channels/types.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "common/sync.hpp"
#include "common/task_group.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <set>
#include <string>
#include <variant>

namespace common::channels::plugin_host {

using plugin_runtime::PluginRuntime;
using plugin_runtime::StdioPluginRuntime;
using types::ChannelInput;
using types::ChannelOutput;

// One request waiting for a channel's answer.
struct PendingPermission {
  // Instance keys allowed to answer.
  std::set<std::string> surfaces;
  sync::ReplySender<Json> responder;
  // The runtime the request was last handed to, so that the end of one plug-in
  // generation withdraws only what that generation was showing.
  std::weak_ptr<const void> delivered_through;
};

namespace commands {
struct RegisterRuntime {
  std::string key;
  PluginRuntime runtime;
};
struct RemoveStdioRuntimeIfCurrent {
  std::string key;
  std::shared_ptr<StdioPluginRuntime> runtime;
};
struct OutputBarrier {
  std::string key;
  std::shared_ptr<StdioPluginRuntime> runtime;
  sync::ReplySender<Result<void>> reply;
};
struct SendOutput {
  ChannelOutput output;
};
struct RegisterPendingPermission {
  std::string request_id;
  PendingPermission pending;
};
struct RemovePendingPermission {
  std::string request_id;
};
// Without a runtime: withdraws the key from every request. With one: only
// from the requests that were delivered through it.
struct CancelChannelPermissions {
  std::string key;
  std::shared_ptr<StdioPluginRuntime> delivered_through;
};
struct RespondPermission {
  std::string channel_key;
  std::string request_id;
  Json response;
  sync::ReplySender<Result<void>> reply;
};
struct Shutdown {
  sync::ReplySender<std::monostate> reply;
};
}  // namespace commands

using HostCommand =
    std::variant<commands::RegisterRuntime, commands::RemoveStdioRuntimeIfCurrent, commands::OutputBarrier,
                 commands::SendOutput, commands::RegisterPendingPermission, commands::RemovePendingPermission,
                 commands::CancelChannelPermissions, commands::RespondPermission, commands::Shutdown>;

// The handle; copies share the owner, which ends with the last copy. Every
// operation but the three that wait returns at once, and a command for an
// owner that is gone is dropped.
class PluginHost {
 public:
  // Starts the owner in `tasks`, on a strand of its executor.
  static PluginHost create(TaskGroup& tasks, sync::Sender<ChannelInput> input);

  const sync::Sender<ChannelInput>& input() const noexcept { return input_; }

  void register_websocket_plugin(std::string key, transport_websocket::OutputSink output_sink) const;
  void replace_stdio_runtime(std::string key, std::shared_ptr<StdioPluginRuntime> runtime) const;
  void remove_stdio_runtime_if_current(std::string key, std::shared_ptr<StdioPluginRuntime> runtime) const;
  // Where every channel output enters.
  void send_output(ChannelOutput output) const;
  void remove_pending_permission(std::string request_id) const;
  void cancel_channel_permissions(std::string key) const;
  void cancel_channel_permissions_delivered_through(std::string key, std::shared_ptr<StdioPluginRuntime> runtime) const;
  void register_pending_permission(std::string request_id, PendingPermission pending) const;

  // Empties both maps; the owner goes on taking commands.
  boost::asio::awaitable<void> shutdown_all() const;
  boost::asio::awaitable<Result<void>> respond_permission(std::string channel_key, std::string request_id,
                                                          Json response) const;
  // Once everything queued before it for that generation has been written.
  boost::asio::awaitable<Result<void>> wait_for_stdio_output(std::string key,
                                                             std::shared_ptr<StdioPluginRuntime> runtime) const;

 private:
  PluginHost(sync::Sender<HostCommand> commands, sync::Sender<ChannelInput> input)
      : commands_(std::move(commands)), input_(std::move(input)) {}
  sync::Sender<HostCommand> commands_;
  sync::Sender<ChannelInput> input_;
};

// Owned by the side that waits for the answer; going away always removes
// the request.
class [[nodiscard]] PendingPermissionRegistration {
 public:
  static PendingPermissionRegistration register_request(const PluginHost& host, std::string request_id,
                                                        std::string channel_key, sync::ReplySender<Json> responder);
  PendingPermissionRegistration(PendingPermissionRegistration&& other) noexcept;
  PendingPermissionRegistration& operator=(PendingPermissionRegistration&&) = delete;
  ~PendingPermissionRegistration();

  const std::string& request_id() const noexcept { return request_id_; }

 private:
  PendingPermissionRegistration(std::string request_id, PluginHost host)
      : request_id_(std::move(request_id)), host_(std::move(host)) {}
  std::string request_id_;
  std::optional<PluginHost> host_;
};

// Held by a plug-in bridge: at its end, its runtime leaves the key (only if
// still current) and the requests it was showing are withdrawn.
class [[nodiscard]] BridgeCleanup {
 public:
  BridgeCleanup(std::string key, PluginHost host, std::shared_ptr<StdioPluginRuntime> runtime)
      : key_(std::move(key)), host_(std::move(host)), runtime_(std::move(runtime)) {}
  BridgeCleanup(const BridgeCleanup&) = delete;
  BridgeCleanup& operator=(const BridgeCleanup&) = delete;
  ~BridgeCleanup();

 private:
  std::string key_;
  PluginHost host_;
  std::shared_ptr<StdioPluginRuntime> runtime_;
};

}  // namespace common::channels::plugin_host
