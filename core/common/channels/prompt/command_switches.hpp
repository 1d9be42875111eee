#pragma once

// The chat commands that change what serves a route: another host agent or
// model profile, another workspace; and the sessions a route could resume.
// Each switch starts (or re-announces) the route's runtime and sends its own
// reply text; a failure is returned instead, with nothing sent.

#include "common/channels/plugin_host.hpp"
#include "common/channels/prompt/command_texts.hpp"
#include "common/process/json_rpc.hpp"
#include "common/result.hpp"
#include "common/routing/active_turn.hpp"
#include "common/workspace/manager/manager.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace common::channels::prompt::handler {

// Success: the switch was made (or the route was told why not). A failure is
// an RpcError.
using SwitchOutcome = Result<void>;

inline constexpr std::size_t kSessionListLimit = 5;

// The catalog id for the agent text (an alias is replaced); a typed profile
// in its normal form, else the agent's default on `channel_kind`. Fails with
// "Unknown agent '<trimmed text>'".
Result<workspace::manager::HostBinding> resolve_host_binding(std::string_view channel_kind, std::string_view agent,
                                                             std::optional<std::string_view> profile);

// The same agent keeps its thread and changes its profile; another agent
// gets a new thread in the route's current workspace.
boost::asio::awaitable<SwitchOutcome> switch_host(std::shared_ptr<workspace::manager::WorkspaceThreadManager> manager,
                                                  plugin_host::PluginHost host, routing::ChannelTarget target,
                                                  std::string agent, std::optional<std::string> profile);

// A new thread for the route in the workspace the text names: by id only,
// or (`legacy_form`) also "general" and an absolute directory, registered
// when it is new.
boost::asio::awaitable<SwitchOutcome> switch_workspace(
    std::shared_ptr<workspace::manager::WorkspaceThreadManager> manager, plugin_host::PluginHost host,
    routing::ChannelTarget target, std::string text, bool legacy_form);

// At most kSessionListLimit sessions of the thread's directory, newest
// first: the host agent's, then those of every agent that ran a session on
// the workspace's threads; subagents' sessions never. Never fails: what
// cannot be read is logged and left out.
boost::asio::awaitable<std::vector<ResumableSession>> list_sessions_for_state(
    std::shared_ptr<workspace::manager::WorkspaceThreadManager> manager,
    workspace::threads::runtime::ThreadRuntimeState state);

}  // namespace common::channels::prompt::handler
