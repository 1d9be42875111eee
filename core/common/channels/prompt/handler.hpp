#pragma once

// Bringing a route's thread to life before anything is prompted on it: the
// thread's host agent started (or the live one reused) with a session, the
// route told which agent and session serve it, and the warm-thread pool kept
// near its limit. The prompt turn, the chat commands and the web chat socket
// all start a thread this way.

#include "common/channels/bridge_handler/handler.hpp"
#include "common/channels/plugin_host.hpp"
#include "common/channels/types.hpp"
#include "common/process/json_rpc.hpp"
#include "common/result.hpp"
#include "common/routing/active_turn.hpp"
#include "common/sync.hpp"
#include "common/workspace/manager/manager.hpp"
#include "common/workspace/threads/runtime.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <variant>

namespace common::channels::prompt::handler {

using process::json_rpc::RpcError;
using workspace::manager::WorkspaceThreadManager;
using workspace::threads::runtime::ThreadRuntime;
using workspace::threads::runtime::ThreadRuntimeState;

// One client's own output queue: a start given one replays the session's
// history to that client alone, framed by replay_start and replay_done.
using ReplaySender = sync::Sender<types::ChannelOutput>;

// true: the host agent runs with a session and the route was told; false:
// the thread's agent may not serve chat routes (the route got the reason as
// a system text); nullopt: the start gave up on `cancel`. A failure is an
// RpcError.
using StartOutcome = Result<std::optional<bool>>;
using UncancellableStartOutcome = Result<bool>;

// Every announcement goes through `host`; the capture's replay only to
// `replay`. `announce_unchanged_session` announces the session even when
// the start reused it; `suppress_replay` asks the thread not to replay the
// session's history into the agent's updates.
boost::asio::awaitable<StartOutcome> start_runtime_and_notify_with_cancellation(
    std::shared_ptr<WorkspaceThreadManager> manager, std::shared_ptr<ThreadRuntime> runtime,
    plugin_host::PluginHost host, routing::ChannelTarget target, std::optional<ReplaySender> replay,
    std::optional<Cancellation> cancel, bool announce_unchanged_session, bool suppress_replay);

boost::asio::awaitable<UncancellableStartOutcome> start_runtime_and_notify(
    std::shared_ptr<WorkspaceThreadManager> manager, std::shared_ptr<ThreadRuntime> runtime,
    plugin_host::PluginHost host, routing::ChannelTarget target, std::optional<ReplaySender> replay,
    bool announce_unchanged_session, bool suppress_replay);

// The agent-side handler of one prompt or start of the thread described by
// `state`; with a capture, the frames of the start are held back for it.
std::shared_ptr<agent::runtime::AgentClientHandler> bridge_handler_with_capture(
    const std::shared_ptr<WorkspaceThreadManager>& manager, const plugin_host::PluginHost& host,
    const std::shared_ptr<ThreadRuntime>& runtime, const ThreadRuntimeState& state,
    std::shared_ptr<bridge_handler::StartupReplayCapture> capture);

// An agent-protocol error stays what it is; any other failure becomes an
// internal error with its whole chain.
RpcError rpc_error_of(const Error& error);

}  // namespace common::channels::prompt::handler
