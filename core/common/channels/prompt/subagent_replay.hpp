#pragma once

// The multi-agent picture a browser or terminal route gets when its thread
// starts: every multi-agent turn with its subagents, then each finished
// subagent's latest session loaded once in a short-lived agent process, so
// that its history reaches the routes that show subagent activity.

#include "common/channels/plugin_host.hpp"
#include "common/routing.hpp"
#include "common/workspace/manager/manager.hpp"
#include "common/workspace/threads/runtime.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>

namespace common::channels::prompt::subagent_replay {

using workspace::threads::runtime::ThreadRuntimeState;
using workspace::threads::store::model::ThreadAgent;

// One multi_agent_turn per turn of `state`, in the state's order, each with
// the state's records of the agents it lists.
void send_multi_agent_state(const plugin_host::PluginHost& host, const routing::ChannelTarget& target,
                            const ThreadRuntimeState& state);

// Replays the latest session of every subagent of `state` that has one and
// no live process, one after another; failures are logged and skipped.
boost::asio::awaitable<void> replay_subagent_sessions(
    std::shared_ptr<workspace::manager::WorkspaceThreadManager> manager,
    std::shared_ptr<workspace::threads::runtime::ThreadRuntime> runtime, plugin_host::PluginHost host,
    routing::ChannelTarget target, ThreadRuntimeState state);

std::optional<std::string> latest_subagent_session_id(const ThreadAgent& agent);

}  // namespace common::channels::prompt::subagent_replay
