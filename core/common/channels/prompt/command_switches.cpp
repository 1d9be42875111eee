#include "common/channels/prompt/command_switches.hpp"

#include "common/agent/launch.hpp"
#include "common/channels/prompt/handler.hpp"
#include "common/channels/prompt/system_text.hpp"
#include "common/config.hpp"
#include "common/logging.hpp"
#include "common/resources/agents.hpp"
#include "common/unicode.hpp"

#include <algorithm>
#include <filesystem>

namespace common::channels::prompt::handler {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using workspace::manager::HostBinding;
using workspace::registry::WorkspaceId;
using workspace::registry::WorkspaceRecord;

namespace {

constexpr std::string_view kCommandSwitchesTarget = "common::channels::prompt::handler";

auto command_switches_logger() { return logging::get(kCommandSwitchesTarget); }

// Starts or re-announces `runtime`; on a ready start sends `reply` made
// from its state.
template <class Reply>
asio::awaitable<SwitchOutcome> start_and_reply(std::shared_ptr<WorkspaceThreadManager> manager,
                                               std::shared_ptr<ThreadRuntime> runtime, plugin_host::PluginHost host,
                                               routing::ChannelTarget target, bool suppress_replay, Reply reply) {
  auto starting = start_runtime_and_notify(manager, runtime, host, target, std::nullopt, true, suppress_replay);
  UncancellableStartOutcome started = co_await std::move(starting);
  if (!started) co_return failure(rpc_error_of(started.error()));
  if (*started) send_system_text_to_target(host, target, reply(runtime->state()));
  co_return SwitchOutcome::success();
}

// The General workspace, registered on the built-in folder when missing.
asio::awaitable<Result<std::optional<WorkspaceRecord>>> general_workspace(
    const std::shared_ptr<WorkspaceThreadManager>& manager) {
  auto resolving = manager->resolve_workspace("general");
  auto resolved = co_await std::move(resolving);
  if (!resolved || *resolved) co_return resolved;
  auto ensuring = manager->ensure_general_workspace(config::builtin_workspaces_dir());
  auto ensured = co_await std::move(ensuring);
  if (!ensured) co_return Failure(ensured.error());
  co_return std::optional<WorkspaceRecord>(std::move(*ensured));
}

// A relative directory would resolve against the service's own folder, so
// only an absolute one is taken as a directory.
asio::awaitable<Result<std::optional<WorkspaceRecord>>> find_workspace(
    const std::shared_ptr<WorkspaceThreadManager>& manager, const std::string& text, bool legacy_form) {
  if (legacy_form && text == "general") {
    auto general = general_workspace(manager);
    auto result = co_await std::move(general);
    co_return result;
  }
  auto looking = manager->workspace(WorkspaceId::from(text));
  auto by_id = co_await std::move(looking);
  if (!by_id || *by_id || !legacy_form || !fs::path(text).is_absolute()) co_return by_id;
  auto resolving = manager->resolve_workspace(text);
  auto result = co_await std::move(resolving);
  co_return result;
}

}  // namespace

Result<HostBinding> resolve_host_binding(std::string_view channel_kind, std::string_view agent,
                                         std::optional<std::string_view> profile) {
  auto agent_id = resources::resolve_agent_id(agent);
  if (!agent_id) return failure(Error(agent_id.error()));
  HostBinding binding{*agent_id, std::nullopt};
  if (profile) binding.profile_id = agent::launch::normalize_launch_profile_id(*profile);
  else binding.profile_id = workspace::manager::default_profile_for_agent(channel_kind, binding.agent_id);
  return binding;
}

asio::awaitable<SwitchOutcome> switch_host(std::shared_ptr<WorkspaceThreadManager> manager,
                                           plugin_host::PluginHost host, routing::ChannelTarget target,
                                           std::string agent, std::optional<std::string> profile) {
  auto resolved = resolve_host_binding(target.route.channel_kind, agent,
                                       profile ? std::optional<std::string_view>(*profile) : std::nullopt);
  if (!resolved) co_return failure(RpcError(-32602, resolved.error().message()));
  HostBinding binding = std::move(*resolved);

  auto looking = manager->active_runtime_for_route(target.route);
  auto active = co_await std::move(looking);
  if (!active) co_return failure(internal_error(active.error()));
  if (*active && (*active)->state().host_binding.agent_id == binding.agent_id) {
    std::shared_ptr<ThreadRuntime> runtime = *active;
    runtime->mark_activity();
    const std::string shown = binding.profile_id.value_or("direct");
    auto switching = runtime->switch_profile_preserving_session(std::move(binding));
    Result<void> switched = co_await std::move(switching);
    if (!switched) co_return failure(rpc_error_of(switched.error()));
    auto replying = start_and_reply(manager, runtime, host, target, true, [shown](const ThreadRuntimeState&) {
      return "Switched profile to " + shown + ".";
    });
    auto result = co_await std::move(replying);
    co_return result;
  }
  const std::string agent_id = binding.agent_id;
  auto creating = manager->create_thread_in_current_workspace_with_host(target.route, std::move(binding));
  auto created = co_await std::move(creating);
  if (!created) co_return failure(internal_error(created.error()));
  auto replying = start_and_reply(manager, *created, host, target, true, [agent_id](const ThreadRuntimeState& state) {
    return "Switched agent to " + agent_id + " in new thread " + state.thread_id.text() + ".";
  });
  auto result = co_await std::move(replying);
  co_return result;
}

asio::awaitable<SwitchOutcome> switch_workspace(std::shared_ptr<WorkspaceThreadManager> manager,
                                                plugin_host::PluginHost host, routing::ChannelTarget target,
                                                std::string text, bool legacy_form) {
  const std::string wanted(unicode::trim(text));
  auto finding = find_workspace(manager, wanted, legacy_form);
  auto found = co_await std::move(finding);
  if (!found) co_return failure(internal_error(found.error()));
  if (!*found) co_return failure(RpcError(-32603, "workspace '" + wanted + "' not found"));
  auto creating = manager->create_thread_for_route(target.route, (*found)->id);
  auto created = co_await std::move(creating);
  if (!created) co_return failure(internal_error(created.error()));
  auto replying = start_and_reply(manager, *created, host, target, false, [](const ThreadRuntimeState& state) {
    return "Entered workspace and started thread " + state.thread_id.text() + ".";
  });
  auto result = co_await std::move(replying);
  co_return result;
}

asio::awaitable<std::vector<ResumableSession>> list_sessions_for_state(std::shared_ptr<WorkspaceThreadManager> manager,
                                                                       ThreadRuntimeState state) {
  const std::string& host_agent = state.host_binding.agent_id;
  const std::string workspace = unicode::from_utf8_lossy(state.cwd.native());
  std::vector<std::string> agents{host_agent};
  auto observing = manager->observed_session_agent_ids_for_workspace(state.cwd);
  auto observed = co_await std::move(observing);
  if (!observed) {
    command_switches_logger()->warn(logging::with_fields(
        "failed to expand session listing across observed agents",
        {logging::display("workspace", workspace), logging::display("error", observed.error().what())}));
  } else {
    for (const auto& id : *observed)
      if (id != host_agent) agents.push_back(id);
  }
  std::vector<ResumableSession> sessions;
  for (const auto& agent_id : agents) {
    auto listing = manager->list_resumable_agent_sessions(agent_id, state.cwd, kSessionListLimit, false);
    auto listed = co_await std::move(listing);
    if (!listed) {
      command_switches_logger()->warn(
          logging::with_fields("failed to list resumable sessions",
                               {logging::display("agent_id", agent_id), logging::display("workspace", workspace),
                                logging::display("error", listed.error().what())}));
      continue;
    }
    for (auto& session : *listed) sessions.push_back(ResumableSession{agent_id, std::move(session)});
  }
  std::stable_sort(sessions.begin(), sessions.end(), [](const ResumableSession& a, const ResumableSession& b) {
    return a.session.updated_at > b.session.updated_at;
  });
  if (sessions.size() > kSessionListLimit) sessions.resize(kSessionListLimit);
  co_return sessions;
}

}  // namespace common::channels::prompt::handler
