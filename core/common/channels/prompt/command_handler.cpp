#include "common/channels/prompt/command_handler.hpp"

#include "common/agent/launch.hpp"
#include "common/channels/allow_list.hpp"
#include "common/channels/overload.hpp"
#include "common/channels/prompt/command_switches.hpp"
#include "common/channels/prompt/command_texts.hpp"
#include "common/channels/prompt/content.hpp"
#include "common/channels/prompt/handler.hpp"
#include "common/channels/prompt/system_text.hpp"
#include "common/config/store.hpp"
#include "common/profiles.hpp"
#include "common/profiles/connections.hpp"
#include "common/resources/agents.hpp"

#include <algorithm>
#include <filesystem>
#include <utility>

namespace common::channels::prompt::handler {

namespace asio = boost::asio;
using ingress::PromptOutcome;
using types::RouteKey;
using workspace::manager::kTuiChannel;
using workspace::manager::kWebChannel;

namespace {

Json end_turn() { return stop_reason("end_turn"); }

bool ui_managed(const RouteKey& route) {
  return route.channel_kind == kWebChannel || route.channel_kind == kTuiChannel;
}

bool ui_refuses(const ThreadCommand& command) {
  return std::holds_alternative<command::New>(command) || std::holds_alternative<command::Close>(command) ||
         std::holds_alternative<command::Context>(command) ||
         std::holds_alternative<command::SwitchWorkspace>(command) ||
         std::holds_alternative<command::SwitchHost>(command);
}

// A chat platform's conversation may hand out the service token only when
// its plug-in lets through nobody but the senders the settings list.
bool channel_lists_senders(const RouteKey& route) {
  return allow_list::lists_senders(allow_list::current_rules(route.channel_kind));
}

PromptOutcome outcome_of(const SwitchOutcome& switched) {
  if (!switched) return PromptOutcome(failure(rpc_error_of(switched.error())));
  return PromptOutcome(end_turn());
}

// One command on one route; lives in handle_command's frame while it runs.
class CommandRun {
 public:
  CommandRun(std::shared_ptr<WorkspaceThreadManager> manager, plugin_host::PluginHost host,
             routing::ChannelTarget target, CommandServices services)
      : manager_(std::move(manager)),
        host_(std::move(host)),
        target_(std::move(target)),
        services_(std::move(services)) {}

  asio::awaitable<PromptOutcome> run(const ThreadCommand& command) {
    if (ui_managed(route()) && ui_refuses(command)) co_return reply(std::string(kUiManagedRefusal));
    if (workspace::manager::preview_slug_from_web_route(route()) && preview_command_changes_context(command))
      co_return reply(std::string(kPreviewRefusal));
    auto running = std::visit(Overload{
                                  [this](const command::Help&) { return text(std::string(kHelpText)); },
                                  [this](const command::Unknown& c) { return text("Unknown command: " + c.text); },
                                  [this](const command::Pair& c) { return pair(c.code); },
                                  [this](const command::Close&) { return close(); },
                                  [this](const command::New&) { return new_thread(); },
                                  [this](const command::Status&) { return status(); },
                                  [this](const command::Context& c) { return context(c); },
                                  [this](const command::SwitchWorkspace& c) {
                                    return switched(switch_workspace(manager_, host_, target_, c.workspace_id, true));
                                  },
                                  [this](const command::SwitchHost& c) {
                                    return switched(switch_host(manager_, host_, target_, c.agent, c.profile));
                                  },
                                  [this](const command::Pickup& c) { return pickup(c.code); },
                                  [this](const command::AgentCommand& c) { return agent_command(c.text); },
                              },
                              command);
    auto result = co_await std::move(running);
    co_return result;
  }

 private:
  const RouteKey& route() const { return target_.route; }

  PromptOutcome reply(std::string text) {
    send_system_text_to_target(host_, target_, std::move(text));
    return PromptOutcome(end_turn());
  }

  asio::awaitable<PromptOutcome> text(std::string text) { co_return reply(std::move(text)); }

  asio::awaitable<PromptOutcome> switched(asio::awaitable<SwitchOutcome> switching) {
    SwitchOutcome outcome = co_await std::move(switching);
    co_return outcome_of(outcome);
  }

  // The route's runtime (made when it has none), or the internal error.
  asio::awaitable<Result<std::shared_ptr<ThreadRuntime>>> runtime() {
    auto resolving = manager_->resolve_route_runtime(route());
    auto result = co_await std::move(resolving);
    co_return result;
  }

  // Nothing when the runtime is ready; the command's outcome otherwise.
  asio::awaitable<std::optional<PromptOutcome>> start(const std::shared_ptr<ThreadRuntime>& runtime,
                                                      bool announce_unchanged_session, bool suppress_replay) {
    auto starting = start_runtime_and_notify(manager_, runtime, host_, target_, std::nullopt,
                                             announce_unchanged_session, suppress_replay);
    UncancellableStartOutcome started = co_await std::move(starting);
    if (!started) co_return PromptOutcome(failure(rpc_error_of(started.error())));
    if (!*started) co_return PromptOutcome(end_turn());
    co_return std::nullopt;
  }

  asio::awaitable<PromptOutcome> pair(std::string code) {
    if (!ui_managed(route()) && !channel_lists_senders(route())) co_return reply(std::string(kPairNeedsAllowList));
    auth::pair::PairingStore& store = services_.pairing ? *services_.pairing : auth::pair::PairingStore::global();
    co_return reply(store.validate(code) ? "Session paired." : "Pairing code is invalid or expired.");
  }

  asio::awaitable<PromptOutcome> close() {
    auto closing = manager_->close_route(route(), "user closed");
    Result<void> closed = co_await std::move(closing);
    if (!closed) co_return PromptOutcome(failure(internal_error(closed.error())));
    co_return reply("Thread closed. Use /new to start again.");
  }

  asio::awaitable<PromptOutcome> new_thread() {
    auto creating = manager_->close_route_and_create_thread(route(), "user started a new thread");
    auto created = co_await std::move(creating);
    if (!created) co_return PromptOutcome(failure(internal_error(created.error())));
    auto starting = start(*created, true, true);
    if (auto ended = co_await std::move(starting)) co_return std::move(*ended);
    co_return reply("Started new thread " + (*created)->state().thread_id.text() + ".");
  }

  asio::awaitable<PromptOutcome> status() {
    auto resolving = runtime();
    auto resolved = co_await std::move(resolving);
    if (!resolved) co_return PromptOutcome(failure(internal_error(resolved.error())));
    co_return reply(format_status((*resolved)->state()));
  }

  asio::awaitable<PromptOutcome> context(const command::Context& c) {
    if (c.switch_to && c.kind == ContextKind::Workspace) {
      auto switching = switched(switch_workspace(manager_, host_, target_, *c.switch_to, false));
      auto result = co_await std::move(switching);
      co_return result;
    }
    if (c.switch_to && c.kind == ContextKind::Agent) {
      auto switching = switched(switch_host(manager_, host_, target_, *c.switch_to, std::nullopt));
      auto result = co_await std::move(switching);
      co_return result;
    }
    auto resolving = runtime();
    auto resolved = co_await std::move(resolving);
    if (!resolved) co_return PromptOutcome(failure(internal_error(resolved.error())));
    const ThreadRuntimeState state = (*resolved)->state();
    switch (c.kind) {
      case ContextKind::Workspace: {
        auto loading = manager_->workspace_projection();
        auto loaded = co_await std::move(loading);
        if (!loaded) co_return PromptOutcome(failure(internal_error(loaded.error())));
        auto workspaces = loaded->active();
        std::ranges::sort(workspaces, {}, [](const auto& w) { return w.id.text(); });
        co_return reply(format_workspace_list(workspaces, state.workspace_id.text()));
      }
      case ContextKind::Agent:
        co_return reply(format_agent_list(state.host_binding.agent_id));
      case ContextKind::Profile: {
        if (!c.switch_to) co_return reply(format_profile_list(state));
        if (auto refused = validate_profile_for_agent(*c.switch_to, state.host_binding.agent_id))
          co_return PromptOutcome(failure(RpcError(-32602, std::move(*refused))));
        auto switching = switched(switch_host(manager_, host_, target_, state.host_binding.agent_id, *c.switch_to));
        auto result = co_await std::move(switching);
        co_return result;
      }
      case ContextKind::Session: {
        auto listing = list_sessions_for_state(manager_, state);
        auto sessions = co_await std::move(listing);
        if (!c.switch_to) co_return reply(format_session_list(state, sessions));
        auto switching = switch_session(*c.switch_to, std::move(sessions), state.cwd);
        auto result = co_await std::move(switching);
        co_return result;
      }
    }
    co_return PromptOutcome(end_turn());
  }

  asio::awaitable<PromptOutcome> switch_session(std::string id, std::vector<ResumableSession> sessions,
                                                std::filesystem::path cwd) {
    std::vector<ResumableSession> matches;
    for (auto& listed : sessions)
      if (workspace::manager::session_id_matches(listed.session.session_id, id)) matches.push_back(std::move(listed));
    if (matches.empty()) co_return reply("Session '" + id + "' was not found for the current agent/workspace.");
    if (matches.size() > 1) co_return reply("Session '" + id + "' is ambiguous; use the full session id.");
    const ResumableSession& match = matches.front();
    auto attaching = manager_->attach_external_session(route(), match.agent_id, match.session.session_id, cwd,
                                                       match.session.profile_id);
    auto attached = co_await std::move(attaching);
    if (!attached) co_return reply(std::string("Could not switch session: ") + attached.error().what());
    auto starting = start(*attached, true, false);
    if (auto ended = co_await std::move(starting)) co_return std::move(*ended);
    co_return reply("Resumed session " + match.session.session_id + " in thread " +
                    (*attached)->state().thread_id.text() + ".");
  }

  asio::awaitable<PromptOutcome> pickup(std::string code) {
    std::optional<workspace::handover::HandoverPayload> payload;
    if (services_.handover) {
      auto consuming = services_.handover->consume(std::move(code));
      payload = co_await std::move(consuming);
    }
    if (!payload) co_return reply("Handover code is invalid or expired.");
    auto agent_id = resources::resolve_agent_id(payload->agent_id);
    if (!agent_id) co_return PromptOutcome(failure(RpcError(-32602, agent_id.error())));
    auto attaching =
        manager_->attach_external_session(route(), *agent_id, payload->session_id, payload->cwd, payload->profile_id);
    auto attached = co_await std::move(attaching);
    if (!attached) co_return reply(std::string("Could not pickup session: ") + attached.error().what());
    auto starting = start(*attached, true, false);
    if (auto ended = co_await std::move(starting)) co_return std::move(*ended);
    co_return reply("Picked up session " + payload->session_id + " with " + *agent_id + ".");
  }

  asio::awaitable<PromptOutcome> agent_command(std::string text) {
    auto resolving = runtime();
    auto resolved = co_await std::move(resolving);
    if (!resolved) co_return PromptOutcome(failure(internal_error(resolved.error())));
    std::shared_ptr<ThreadRuntime> live = *resolved;
    auto starting = start(live, false, true);
    if (auto ended = co_await std::move(starting)) co_return std::move(*ended);
    auto client = bridge_handler_with_capture(manager_, host_, live, live->state(), nullptr);
    Json blocks = Json::array({Json{{"type", "text"}, {"text", std::move(text)}}});
    auto prompting = live->prompt(std::move(blocks), target_, std::move(client));
    workspace::threads::runtime::PromptResult answer = co_await std::move(prompting);
    if (!answer) co_return PromptOutcome(failure(rpc_error_of(answer.error())));
    co_return PromptOutcome(std::move(*answer));
  }

  std::shared_ptr<WorkspaceThreadManager> manager_;
  plugin_host::PluginHost host_;
  routing::ChannelTarget target_;
  CommandServices services_;
};

}  // namespace

bool preview_command_changes_context(const ThreadCommand& command) {
  if (std::holds_alternative<command::Pickup>(command) || std::holds_alternative<command::SwitchWorkspace>(command))
    return true;
  const auto* context = std::get_if<command::Context>(&command);
  return context && context->switch_to &&
         (context->kind == ContextKind::Workspace || context->kind == ContextKind::Session);
}

std::optional<std::string> validate_profile_for_agent(std::string_view profile_id, std::string_view agent_id) {
  const std::string normalized = agent::launch::normalize_launch_profile_id(profile_id);
  if (normalized == "direct") return std::nullopt;
  auto profile = profiles::schema::load(normalized);
  if (!profile) return "Profile '" + normalized + "' was not found.";
  if (!profiles::connections::resolve_profile_agent_route(*profile, agent_id))
    return "Profile '" + normalized + "' cannot launch agent '" + std::string(agent_id) + "'.";
  return std::nullopt;
}

asio::awaitable<PromptOutcome> handle_command(ThreadCommand command, std::shared_ptr<WorkspaceThreadManager> manager,
                                              plugin_host::PluginHost host, routing::ChannelTarget target,
                                              CommandServices services) {
  CommandRun run(std::move(manager), std::move(host), std::move(target), std::move(services));
  auto running = run.run(command);
  auto result = co_await std::move(running);
  co_return result;
}

}  // namespace common::channels::prompt::handler
