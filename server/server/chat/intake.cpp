/*
 * Handles the messages and session resumes that arrive on a chat connection. Both handlers first
 * abort a direct resume still under way, so that it does not compete with the new input for the
 * route. A message then passes through selection and delivery. A resume either moves the
 * connection to the route where the session already runs, or starts a background task kept in the
 * connection's resume slot, where the next input finds it. Failures to attach or start are told to
 * the user as system text.
 */
#include "server/chat/intake.hpp"

#include "common/channels/transport_websocket.hpp"
#include "common/resources/agents.hpp"
#include "common/workspace/manager/manager.hpp"
#include "server/chat/delivery.hpp"
#include "server/chat/selection.hpp"
#include "server/chat/start.hpp"

#include <fmt/format.h>

#include <memory>
#include <utility>

namespace server::web_server::ws_chat {

namespace asio = boost::asio;
namespace types = common::channels::types;

namespace {

asio::awaitable<bool> resume_wanted(const AppState& state, const RouteKey& route,
                                    const input::frame::ResumeSession& resume) {
  // A flag of false is an answer too; the cache is compared only when the client sent none.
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
  // Covers both a lookup without a result and a route without a live thread; neither is reported.
  if (!active || !*active) co_return;
  const auto current = (*active)->state();
  if (current.session_id != resume.session_id) co_return;
  // The requested name is resolved before it is compared, since the binding is matched by agent
  // id; a name that does not resolve matches nothing. A request without an agent or profile
  // accepts whatever the thread has.
  if (resume.agent) {
    auto canonical = common::resources::resolve_agent_id(*resume.agent);
    if (!canonical || current.host_binding.agent_id != *canonical) co_return;
  }
  if (resume.profile_id && current.host_binding.profile_id != resume.profile_id) co_return;
  auto started = co_await start_for_socket(state, *active, route, web_replay_request(replay, sink));
  if (!started) send_web_system_text(state, route, failure_text(started.error()));
}

// Owns its arguments because it runs on after handle_resume_session has returned. The flag is set
// only once the resume has run to its end, whatever its outcome for the user; a task stopped
// earlier leaves it false, and abort_direct_resume_task relies on that.
asio::awaitable<void> run_direct_resume(SharedAppState state, RouteKey route, input::frame::ResumeSession resume,
                                        ReplaySink replay, std::shared_ptr<std::atomic<bool>> finished) {
  co_await apply_web_session_resume_now(std::move(state), std::move(route), std::move(resume), std::move(replay));
  finished->store(true);
}

}  // namespace

asio::awaitable<void> handle_message(ChatConnection& connection, input::frame::Message message) {
  const AppState& state = *connection.state;
  co_await abort_direct_resume_task(state, connection.route, connection.resume);
  // Copied out because the message is moved into select_message while the route is still in use.
  const RouteKey route = message.route;
  const SystemTexts texts(state, route);
  MessageSelection chosen = co_await select_message(state, texts, route, std::move(message));
  co_await deliver_message(state, texts, std::move(chosen));
}

asio::awaitable<void> handle_resume_session(ChatConnection& connection, input::frame::ResumeSession resume) {
  const AppState& state = *connection.state;
  co_await abort_direct_resume_task(state, connection.route, connection.resume);
  auto agent = co_await resolve_web_session_agent(state, connection.route, resume.agent);
  std::optional<RouteKey> running;
  // Without a resolved agent there is nothing to search by, and the direct resume below takes
  // over.
  if (agent) running = co_await state.web_channels->route_for_session(*agent, resume.session_id);
  if (running) {
    // Unregistering needs the old route, so it comes before connection.route is overwritten. The
    // connection then joins the running route with the same id and outputs.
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
      // Nothing is started in this case, so the ready event is put on this connection's own
      // outputs.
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

asio::awaitable<void> abort_direct_resume_task(const AppState& state, const RouteKey& route, DirectResumeSlot& slot) {
  // Emptied before the first suspension, so that a second call finds nothing to abort. A finished
  // task needs no undoing, and the route keeps what it set up.
  auto task = std::exchange(slot, std::nullopt);
  if (!task || task->finished->load()) co_return;
  // The task group goes before the route is detached; otherwise the resume could attach its
  // session to the route just cleared.
  task->group.reset();
  auto detached = co_await state.threads->detach_route(route);
  (void)detached;
  co_await state.web_channels->forget_route(route);
}

asio::awaitable<void> apply_web_session_resume_now(SharedAppState shared, RouteKey route,
                                                   input::frame::ResumeSession resume, ReplaySink replay_sink) {
  const AppState& state = *shared;
  bool unknown_agent = false;
  if (resume.agent) unknown_agent = !common::resources::resolve_agent_id(*resume.agent);
  auto choice = co_await resolve_web_session_resume(state, route, SystemTexts(state, route), resume.agent,
                                                    resume.profile_id, resume.session_id, resume.session_workspace);
  // An agent name that does not resolve ends the request here. Otherwise the route's live thread
  // may already be on the session asked for, and can be replayed without a new choice.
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
    // Skips the replay only when the cache is at least as new as the session: updated at 100 with
    // a cache time of 120 skips it, 130 replays. An unknown update time replays too.
    replay = !(native && *native <= *resume.cache_updated_at);
  }
  co_await state.web_channels->set_route_agent(route, choice->agent_id);
  auto attached = co_await attach_session(state, route, *choice);
  if (!attached) {
    send_web_system_text(state, route, failure_text(attached.error()));
    co_return;
  }
  const auto runtime = *attached;
  // Read before the start, which may leave the thread on another session; the comparison below
  // depends on the earlier value.
  const std::string expected = runtime->state().session_id.value_or(choice->session_id);
  auto started = co_await start_for_socket(state, runtime, route, web_replay_request(replay, replay_sink));
  if (!started) {
    send_web_system_text(state, route, failure_text(started.error()));
    co_return;
  }
  if (!*started) co_return;
  const auto now = runtime->state().session_id;
  // A missing id also counts as a mismatch. With s1 expected and s2 found, the user reads that s1
  // could not be resumed and s2 was started instead.
  if (now == expected) co_return;
  send_web_system_text(state, route,
                       fmt::format("Could not resume session {}; agent started {} instead.", choice->session_id,
                                   now ? *now : std::string("a new session")));
}

}  // namespace server::web_server::ws_chat
