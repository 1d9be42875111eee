#pragma once

// The two shapes in which the conversation side answers when the answer is
// not the agent's own output: a system text to one conversation, and the
// agent-protocol error made from an internal failure.

#include "common/channels/plugin_host.hpp"
#include "common/process/json_rpc.hpp"
#include "common/routing/active_turn.hpp"

#include <exception>
#include <string>

namespace common::channels::prompt {

// Fire and forget: callers neither wait for delivery nor learn of failures.
void send_system_text_to_target(const plugin_host::PluginHost& host, const routing::ChannelTarget& target,
                                std::string text);

namespace handler {

// Code -32603, no data; the message is the error with each of its causes,
// joined by ": ".
process::json_rpc::RpcError internal_error(const std::exception& error);

}  // namespace handler

}  // namespace common::channels::prompt
