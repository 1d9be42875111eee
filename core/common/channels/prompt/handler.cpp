/*
 * Starts or reuses the agent runtime of a route's thread and tells the route the result. The
 * cancellable start checks the agent, resets attachments on a cold start, runs the runtime with a
 * bridge handler, passes on captured frames and then sends the ready and session outputs; the
 * uncancellable one wraps it. Snapshots of the thread's state from before and after the start
 * decide what is announced. The frame capture is shared with the bridge handler, and it is
 * finished however the start ends.
 */
#include "common/channels/prompt/handler.hpp"

#include "common/channels/prompt/subagent_replay.hpp"
#include "common/channels/prompt/system_text.hpp"
#include "common/check.hpp"
#include "common/logging.hpp"
#include "common/resources/agents.hpp"
#include "common/unicode.hpp"

#include <string>
#include <utility>

namespace common::channels::prompt::handler {

namespace asio = boost::asio;
namespace out = types::output;
using types::RouteKey;

namespace {

constexpr std::string_view kPromptHandlerTarget = "common::channels::prompt::handler";

auto prompt_handler_logger() { return logging::get(kPromptHandlerTarget); }

struct AgentLabel {
  std::string name;
  std::string version;
};

// The agent's own title (else its name) from a live initialize answer;
// the thread's agent id when the agent says nothing about itself.
AgentLabel agent_label(const ThreadRuntimeState& state) {
  // The fallback is filled in first, so that the early returns below already carry a usable name
  // and an empty version.
  AgentLabel label{state.host_binding.agent_id, {}};
  if (!state.initialize_response || !state.initialize_response->is_object()) return label;
  auto info = state.initialize_response->find("agentInfo");
  if (info == state.initialize_response->end() || !info->is_object()) return label;
  // A missing key and a value that is not a string count the same, so odd agent info leads to the
  // fallback instead of an exception.
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto found = info->find(key);
    if (found == info->end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
  };
  // {"name":"x-cli","title":"X","version":"1.2"} gives "X" and "1.2". A title that is present but
  // empty still wins over the name.
  if (auto title = text("title")) label.name = *title;
  else if (auto name = text("name")) label.name = *name;
  label.version = text("version").value_or("");
  return label;
}

// When the agent's own store last touched the session; nothing when the
// store does not list it (or cannot be read: the start goes on regardless).
asio::awaitable<std::optional<std::uint64_t>> native_updated_at(std::shared_ptr<WorkspaceThreadManager> manager,
                                                                ThreadRuntimeState state, std::string session_id) {
  // The listing is asked for without a limit, as the wanted session may be far down. The
  // parameters are taken by value because the coroutine must own them across the wait.
  auto listing =
      manager->list_native_sessions(state.host_binding.agent_id, state.cwd, workspace::manager::kNoLimit, true);
  auto listed = co_await std::move(listing);
  if (!listed) co_return std::nullopt;
  for (const auto& session : *listed)
    if (session.session_id == session_id && session.updated_at) co_return session.updated_at;
  co_return std::nullopt;
}

void replay_capture(bridge_handler::StartupReplayCapture& capture, const ReplaySender& replay, const RouteKey& route,
                    const workspace::threads::runtime::ThreadRuntimeStart& report) {
  // Comes before the check below, so that collecting ends even when the frames are thrown away.
  auto frames = capture.finish();
  // Without a replayed history the frames are live traffic the route already
  // saw through its other outputs.
  if (!report.loaded) return;
  replay.send(out::ReplayStart{route, report.session_id});
  for (auto& frame : frames) replay.send(out::ThreadReply{route, std::move(frame), std::nullopt});
  // Sent even when there were no frames, so a ReplayStart is followed by its end.
  replay.send(out::ReplayDone{route, report.session_id});
}

}  // namespace

// An RpcError is copied out with its code intact, which auto_close_reason_for_prompt_error looks
// at. The pointer form of the cast yields null for other errors instead of throwing.
RpcError rpc_error_of(const Error& error) {
  if (const auto* rpc = dynamic_cast<const RpcError*>(&error)) return *rpc;
  return internal_error(error);
}

// The capture is shared: the caller keeps its own pointer to finish it while the handler holds
// another. It is null when the start has no replay to serve.
std::shared_ptr<agent::runtime::AgentClientHandler> bridge_handler_with_capture(
    const std::shared_ptr<WorkspaceThreadManager>& manager, const plugin_host::PluginHost& host,
    const std::shared_ptr<ThreadRuntime>& runtime, const ThreadRuntimeState& state,
    std::shared_ptr<bridge_handler::StartupReplayCapture> capture) {
  return bridge_handler::ChannelBridgeHandler::for_thread_with_capture(host, manager, state.workspace_id,
                                                                       state.thread_id, state.host_binding,
                                                                       runtime->active_turn(), std::move(capture));
}

asio::awaitable<StartOutcome> start_runtime_and_notify_with_cancellation(
    std::shared_ptr<WorkspaceThreadManager> manager, std::shared_ptr<ThreadRuntime> runtime,
    plugin_host::PluginHost host, routing::ChannelTarget target, std::optional<ReplaySender> replay,
    std::optional<Cancellation> cancel, bool announce_unchanged_session, bool suppress_replay) {
  // Taken before the first wait, because the start may change the runtime's state and the
  // decisions below compare against how it was.
  const ThreadRuntimeState before = runtime->state();
  // Refers into `target`, which the coroutine owns and does not move from, so it stays valid
  // across the waits.
  const RouteKey& route = target.route;
  if (auto allowed = resources::validate_acp_runtime_agent(before.host_binding.agent_id); !allowed) {
    prompt_handler_logger()->info(logging::with_fields(
        "rejected non-ACP runtime agent for channel route",
        {logging::display("agent_id", before.host_binding.agent_id), logging::display("route", route.display_key())}));
    send_system_text_to_target(host, target, allowed.error());
    co_return StartOutcome(std::optional<bool>(false));
  }
  // A cold start: the route shows this thread from now on, unless it chose
  // to hide its attachment.
  if (!before.initialize_response) {
    auto resetting = manager->reset_thread_attachments_for_host_start(route, before.thread_id);
    Result<void> reset = co_await std::move(resetting);
    // Returning here means the agent has not been started yet, so there is nothing to undo.
    if (!reset) co_return failure(internal_error(reset.error()));
  }
  std::shared_ptr<bridge_handler::StartupReplayCapture> capture;
  if (replay) capture = std::make_shared<bridge_handler::StartupReplayCapture>();
  // A start that fails or is cancelled once the agent is up leaves the agent
  // live with this handler: still collecting, it would keep every later reply
  // of the agent from the route (a message sent after a resume the agent
  // could not do got its answer in Gemini CLI's store and none on screen).
  struct FinishCapture {
    std::shared_ptr<bridge_handler::StartupReplayCapture> capture;
    // After a successful start replay_capture has finished the capture already; this further call
    // then only discards its result.
    ~FinishCapture() {
      if (capture) (void)capture->finish();
    }
  } finish_on_exit{capture};
  auto client = bridge_handler_with_capture(manager, host, runtime, before, capture);
  runtime->mark_activity();
  auto starting = runtime->start(route, std::move(client), std::move(cancel), suppress_replay);
  auto started = co_await std::move(starting);
  if (!started) co_return failure(rpc_error_of(started.error()));
  // Giving up is a success holding an empty optional, not a failure; the explicit inner type keeps
  // the two apart.
  if (!*started) co_return StartOutcome(std::optional<bool>());
  const workspace::threads::runtime::ThreadRuntimeStart report = std::move(**started);

  // Read again because the initialize answer, from which the label is made, may have arrived
  // during the start.
  const ThreadRuntimeState after = runtime->state();
  // False when the thread had no session before, so a first session is announced as New.
  const bool same_session = before.session_id && *before.session_id == report.session_id;
  // A capture exists only when `replay` holds a sender, which makes the dereference valid.
  if (capture) replay_capture(*capture, *replay, route, report);

  const AgentLabel label = agent_label(after);
  if (!before.initialize_response)
    host.send_output(out::AgentReady{route, label.name, label.version, target.platform_message_id});
  // With a live agent and session "s1" before and after, nothing more is announced unless the
  // caller insists. If the start reports "s2", it is announced as New; a cold start that comes
  // back with "s1" is announced as Resumed.
  const bool changed = announce_unchanged_session || !before.initialize_response || !same_session;
  if (changed) {
    // Goes out before the agent's store is asked for the update time, so a slow listing delays
    // only the SessionInfo.
    host.send_output(out::SessionReady{route, report.session_id, target.platform_message_id});
    types::ChannelSessionInfo info;
    info.workspace_id = after.workspace_id.text();
    info.workspace_path = unicode::from_utf8_lossy(after.cwd.native());
    info.thread_id = after.thread_id.text();
    info.agent = types::ChannelSessionAgent{after.host_binding.agent_id, label.name, label.version,
                                            after.host_binding.profile_id};
    info.session_id = report.session_id;
    info.start = same_session ? types::ChannelSessionStart::Resumed : types::ChannelSessionStart::New;
    auto looking = native_updated_at(manager, after, report.session_id);
    info.updated_at = co_await std::move(looking);
    host.send_output(out::SessionInfo{route, std::move(info), target.platform_message_id});
    // Inside the `changed` branch, so a quietly reused session does not have its subagents
    // replayed again.
    if (!suppress_replay && workspace::threads::runtime::route_allows_startup_replay(route)) {
      subagent_replay::send_multi_agent_state(host, target, after);
      auto replaying = subagent_replay::replay_subagent_sessions(manager, runtime, host, target, after);
      co_await std::move(replaying);
    }
  }
  // A start that spawned nothing leaves the pool alone. The outcome waits for the reconciling, but
  // stays true whatever that returns.
  if (report.spawned) {
    auto reconciling = manager->reconcile_warm_thread_pool(after.thread_id);
    co_await std::move(reconciling);
  }
  co_return StartOutcome(std::optional<bool>(true));
}

asio::awaitable<UncancellableStartOutcome> start_runtime_and_notify(
    std::shared_ptr<WorkspaceThreadManager> manager, std::shared_ptr<ThreadRuntime> runtime,
    plugin_host::PluginHost host, routing::ChannelTarget target, std::optional<ReplaySender> replay,
    bool announce_unchanged_session, bool suppress_replay) {
  // The empty optional stands in the place of the cancellation, so the start has no signal to give
  // up on.
  auto starting = start_runtime_and_notify_with_cancellation(std::move(manager), std::move(runtime), std::move(host),
                                                             std::move(target), std::move(replay), std::nullopt,
                                                             announce_unchanged_session, suppress_replay);
  StartOutcome outcome = co_await std::move(starting);
  if (!outcome) co_return failure(rpc_error_of(outcome.error()));
  const std::optional<bool>& started = *outcome;
  // Guards the dereference below: an empty outcome means the start gave up on a cancellation, and
  // none was passed.
  HM_CHECK(started.has_value(), "uncancellable runtime start cannot be cancelled");
  co_return UncancellableStartOutcome(*started);
}

}  // namespace common::channels::prompt::handler
