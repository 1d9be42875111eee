#include "server/chat/intake.hpp"

#include "common/channels/overload.hpp"
#include "common/channels/transport_websocket.hpp"
#include "common/resources/agents.hpp"
#include "common/workspace/manager/manager.hpp"
#include "server/chat/delivery.hpp"
#include "server/chat/start.hpp"

#include <fmt/format.h>

#include <memory>

namespace server::web_server::ws_chat {

namespace asio = boost::asio;
namespace types = common::channels::types;
namespace manager = common::workspace::manager;
using common::channels::Overload;
using common::workspace::threads::runtime::ThreadRuntime;

namespace {

using Created = common::Result<std::shared_ptr<ThreadRuntime>>;

asio::awaitable<Created> create_session_thread(const AppState& state, const RouteKey& route,
                                               const selected::ThreadPlace& place) {
  if (const auto* directory = std::get_if<selected::InDirectory>(&place)) {
    auto created = co_await state.threads->create_thread_for_cwd(route, directory->workspace);
    co_return created;
  }
  if (const auto* beside = std::get_if<selected::BesideLive>(&place)) {
    auto created = co_await state.threads->create_thread_for_route_with_host(route, beside->workspace_id, beside->host);
    co_return created;
  }
  if (const auto* failed = std::get_if<common::Error>(&place)) co_return common::failure(*failed);
  const auto& defaults = std::get<manager::DefaultBinding>(place);
  auto ensured = co_await state.threads->ensure_default_workspace_for_route(route, defaults.workspace);
  if (!ensured) co_return common::failure(ensured.error());
  auto created = co_await state.threads->create_thread_for_route_with_host(route, ensured->id, defaults.host);
  co_return created;
}

asio::awaitable<void> apply_launch(const AppState& state, const SystemTexts& texts, const RouteKey& route,
                                   const selected::Launch& launch) {
  if (const auto* refused = std::get_if<selected::Refused>(&launch)) {
    texts.send(refused->text);
    co_return;
  }
  const auto* host = std::get_if<selected::HostBinding>(&launch);
  if (!host) co_return;
  auto active = co_await state.threads->active_runtime_for_route(route);
  if (!active) {
    texts.send(failure_text(active.error()));
    co_return;
  }
  common::Result<void> switched = common::Result<void>::success();
  if (*active && (*active)->state().host_binding.agent_id == host->agent_id) {
    (*active)->mark_activity();
    switched = co_await (*active)->switch_profile_preserving_session(*host);
  } else {
    auto created = co_await state.threads->create_thread_in_current_workspace_with_host(route, *host);
    if (!created) switched = common::failure(created.error());
  }
  if (!switched) {
    texts.send(failure_text(switched.error()));
    co_return;
  }
  co_await state.web_channels->set_route_agent(route, host->agent_id);
}

// Whether the message's session went through: a message whose thread or
// session could not be set up must not reach a thread it was not meant for.
asio::awaitable<bool> apply_session(const AppState& state, const SystemTexts& texts, const MessageSelection& chosen) {
  const RouteKey& route = chosen.route;
  if (const auto* fresh = std::get_if<selected::NewSession>(&chosen.session)) {
    auto created = co_await create_session_thread(state, route, fresh->place);
    if (!created) {
      texts.send(failure_text(created.error()));
      co_return false;
    }
    co_await apply_launch(state, texts, route, chosen.launch);
    co_return true;
  }
  if (const auto* resume = std::get_if<selected::ResumeSession>(&chosen.session)) {
    if (!resume->choice) co_return true;
    co_await state.web_channels->set_route_agent(route, resume->choice->agent_id);
    auto attached = co_await attach_session(state, route, *resume->choice);
    if (!attached) {
      texts.send(failure_text(attached.error()));
      co_return false;
    }
    co_return true;
  }
  const auto& current = std::get<selected::CurrentSession>(chosen.session);
  if (current.create_in) {
    auto created = co_await state.threads->create_thread_for_cwd(route, *current.create_in);
    if (!created) {
      texts.send(failure_text(created.error()));
      co_return false;
    }
  }
  co_await apply_launch(state, texts, route, chosen.launch);
  co_return true;
}

asio::awaitable<bool> resume_wanted(const AppState& state, const RouteKey& route,
                                    const input::frame::ResumeSession& resume) {
  if (resume.replay) co_return *resume.replay;
  const bool stale = co_await route_session_cache_is_stale(state, route, resume.session_id, resume.cache_updated_at);
  co_return stale;
}

// The route's live thread when it is on the session asked for, with the
// agent and profile asked for.
asio::awaitable<void> replay_current_route_session_if_matching(const AppState& state, const RouteKey& route,
                                                               const input::frame::ResumeSession& resume, bool replay,
                                                               const ReplaySink& sink) {
  auto active = co_await state.threads->active_runtime_for_route(route);
  if (!active || !*active) co_return;
  const auto current = (*active)->state();
  if (current.session_id != resume.session_id) co_return;
  if (resume.agent) {
    auto canonical = common::resources::resolve_agent_id(*resume.agent);
    if (!canonical || current.host_binding.agent_id != *canonical) co_return;
  }
  if (resume.profile_id && current.host_binding.profile_id != resume.profile_id) co_return;
  auto started = co_await start_for_socket(state, *active, route, web_replay_request(replay, sink));
  if (!started) send_web_system_text(state, route, failure_text(started.error()));
}

asio::awaitable<void> run_direct_resume(SharedAppState state, RouteKey route, input::frame::ResumeSession resume,
                                        ReplaySink replay, std::shared_ptr<std::atomic<bool>> finished) {
  co_await apply_web_session_resume_now(std::move(state), std::move(route), std::move(resume), std::move(replay));
  finished->store(true);
}

}  // namespace

asio::awaitable<void> handle_message(ChatConnection& connection, input::frame::Message message) {
  const AppState& state = *connection.state;
  co_await abort_direct_resume_task(state, connection.route, connection.resume);
  const RouteKey route = input::input_route(message.input).value_or(connection.route);
  const SystemTexts texts(state, route);
  MessageSelection chosen = co_await select_message(state, texts, route, std::move(message));
  if (chosen.route_agent) co_await state.web_channels->set_route_agent(route, *chosen.route_agent);
  const bool bound = co_await apply_session(state, texts, chosen);
  if (!bound) co_return;
  if (chosen.mode_text) texts.send(*chosen.mode_text);
  co_await remember_web_user_message(state, route, chosen.input, chosen.deferred);
  enqueue_channel_input(state, std::move(chosen.input));
}

asio::awaitable<void> handle_resume_session(ChatConnection& connection, input::frame::ResumeSession resume) {
  const AppState& state = *connection.state;
  co_await abort_direct_resume_task(state, connection.route, connection.resume);
  auto agent = co_await resolve_web_session_agent(state, connection.route, resume.agent);
  std::optional<RouteKey> running;
  if (agent) running = co_await state.web_channels->route_for_session(*agent, resume.session_id);
  if (running) {
    co_await state.web_channels->unregister_connection(connection.route, connection.id);
    connection.route = *running;
    co_await state.web_channels->register_connection(connection.route, connection.id, connection.outputs);
    const RouteKey route = connection.route;
    const bool replay = co_await resume_wanted(state, route, resume);
    if (replay) {
      auto runtime = co_await state.threads->resolve_route_runtime(route);
      if (!runtime) co_return;
      auto started = co_await start_for_socket(state, *runtime, route, connection.replay);
      if (!started) send_web_system_text(state, route, failure_text(started.error()));
    } else {
      connection.outputs.send(std::make_shared<const types::ChannelOutput>(
          types::output::SessionReady{route, resume.session_id, std::nullopt}));
    }
    co_return;
  }
  auto group = std::make_unique<common::TaskGroup>(connection.executor, "ws_chat direct resume");
  auto finished = std::make_shared<std::atomic<bool>>(false);
  group->spawn(run_direct_resume(connection.state, connection.route, std::move(resume), connection.replay, finished));
  connection.resume = DirectResumeTask{std::move(group), std::move(finished)};
}

asio::awaitable<void> apply_web_session_resume_now(SharedAppState shared, RouteKey route,
                                                   input::frame::ResumeSession resume, ReplaySink replay_sink) {
  const AppState& state = *shared;
  bool unknown_agent = false;
  if (resume.agent) unknown_agent = !common::resources::resolve_agent_id(*resume.agent);
  auto choice = co_await resolve_web_session_resume(state, route, SystemTexts(state, route), resume.agent,
                                                    resume.profile_id, resume.session_id, resume.session_workspace);
  if (!choice) {
    if (resume.agent && unknown_agent) co_return;
    const bool replay = co_await resume_wanted(state, route, resume);
    co_await replay_current_route_session_if_matching(state, route, resume, replay, replay_sink);
    co_return;
  }
  bool replay = true;
  if (resume.replay) {
    replay = *resume.replay;
  } else if (resume.cache_updated_at) {
    auto native = co_await native_session_updated_at(state, choice->agent_id, choice->workspace, choice->session_id);
    replay = !(native && *native <= *resume.cache_updated_at);
  }
  co_await state.web_channels->set_route_agent(route, choice->agent_id);
  auto attached = co_await attach_session(state, route, *choice);
  if (!attached) {
    send_web_system_text(state, route, failure_text(attached.error()));
    co_return;
  }
  const auto runtime = *attached;
  const std::string expected = runtime->state().session_id.value_or(choice->session_id);
  auto started = co_await start_for_socket(state, runtime, route, web_replay_request(replay, replay_sink));
  if (!started) {
    send_web_system_text(state, route, failure_text(started.error()));
    co_return;
  }
  if (!*started) co_return;
  const auto now = runtime->state().session_id;
  if (now == expected) co_return;
  send_web_system_text(state, route,
                       fmt::format("Could not resume session {}; agent started {} instead.", choice->session_id,
                                   now ? *now : std::string("a new session")));
}

}  // namespace server::web_server::ws_chat
