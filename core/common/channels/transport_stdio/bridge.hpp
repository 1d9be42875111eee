#pragma once

// The host side of one plug-in process generation's protocol connection,
// with the system in the agent role: the handshake, prompts answered only
// once the turn's output has been written to the plug-in, cancels, button
// callbacks and heartbeats; and the forwarder that drains the generation's
// output queue into the connection.

#include "common/channels/allow_list.hpp"
#include "common/channels/ingress.hpp"
#include "common/channels/plugin_host.hpp"
#include "common/channels/transport_stdio/context.hpp"
#include "common/channels/transport_stdio/runtime.hpp"
#include "common/channels/types.hpp"
#include "common/json.hpp"
#include "common/process/acp_transport.hpp"
#include "common/process/json_rpc.hpp"
#include "common/process/supervisor.hpp"
#include "common/sync.hpp"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace common::channels::transport_stdio::bridge {

using runtime::StdioBridgeMessage;
using runtime::StdioPluginRuntime;

// The program's version as plug-ins are told it.
inline constexpr std::string_view kHostVersion = "0.7.25";
using allow_list::kAllowedSenders;
inline constexpr std::string_view kSenderRefused = "sender is not allowed on this channel";

// Everything the connection's handlers share; read-only once made.
struct PluginAgentHandler {
  std::string channel_kind;
  std::string channel_instance_id;
  // Told to the plug-in at initialize; the actors prompts carry are not
  // compared with it.
  std::string actor_id;
  // `channels.<kind>` of the settings: only ever in the initialize answer.
  Json config;
  sync::Sender<types::ChannelInput> input;
  ingress::ConversationIngress ingress;
  plugin_host::PluginHost host;
  std::shared_ptr<StdioPluginRuntime> runtime;
  context::TopicConversationScope topic_scope = context::TopicConversationScope::Topic;
  // The channel monitor's activity mark for the instance; empty: none.
  std::function<void(const std::string& instance_id)> touch;
};

// The answer to every "initialize".
Json initialize_result(const PluginAgentHandler& handler);

// The sender check (allow_list.hpp); prompts and callbacks apply it to the
// current settings, not to those the plug-in started with.
using allow_list::sender_allowed;

// Runs the generation's connection until the plug-in's output ends
// (Exited) or the caller cancels (Cancelled); a failure of the connection or
// of an output delivery is thrown. The runtime leaves the host (if still
// current) and its shown permission questions are withdrawn on the way out,
// however it ends.
boost::asio::awaitable<process::supervisor::BridgeExit> run_acp_plugin_bridge(
    process::acp_transport::LineTransport transport, std::shared_ptr<const PluginAgentHandler> handler,
    sync::Receiver<StdioBridgeMessage> queue);

}  // namespace common::channels::transport_stdio::bridge
