/*
 * Carries a chat message from a web client to the channel that handles it, and sends frames back
 * to a socket. deliver_message runs the steps in order: it sets the route's agent, readies the
 * thread or session, records the user's message and then queues the input. The choices arrive
 * already made as variants in MessageSelection, and the code here acts on them through the thread
 * manager and web channels in AppState. Failures on the way are told to the user as system texts.
 */
#include "server/chat/delivery.hpp"

#include "common/channels/manager.hpp"
#include "common/logging.hpp"
#include "common/workspace/manager/manager.hpp"
#include "server/chat/start.hpp"

namespace server::web_server::ws_chat {

namespace asio = boost::asio;
namespace types = common::channels::types;
namespace manager = common::workspace::manager;
using common::workspace::threads::runtime::ThreadRuntime;

// The result says whether the socket can still be used, not whether the frame went out. A frame
// that could not be serialized is logged and dropped with true, so one bad event doesn't end the
// connection.
asio::awaitable<bool> send_frame(http::WebSocket& socket, const common::Result<std::string>& frame) {
  if (!frame) {
    common::logging::get("server::web_server::ws_chat")
        ->error(common::logging::with_fields("ws_chat serialize failed",
                                             {common::logging::display("error", frame.error().what())}));
    co_return true;
  }
  const bool sent = co_await socket.write(*frame, true);
  co_return sent;
}

asio::awaitable<bool> send_event(http::WebSocket& socket, const api_types::ChatEvent& event) {
  // The frame is a local because send_frame takes it by reference and may suspend during the
  // write; it has to live until that finishes.
  const auto frame = api_types::chat_frame(event);
  const bool sent = co_await send_frame(socket, frame);
  co_return sent;
}

asio::awaitable<void> apply_web_launch_selection(const AppState& state, const SystemTexts& texts, const RouteKey& route,
                                                 const selected::Launch& launch) {
  if (const auto* refused = std::get_if<selected::Refused>(&launch)) {
    texts.send(refused->text);
    co_return;
  }
  // A launch that is neither refused nor a host binding asks for no change, so the route is left
  // as it is.
  const auto* host = std::get_if<selected::HostBinding>(&launch);
  if (!host) co_return;
  // Two different checks follow: an empty result means the lookup failed, while a result holding a
  // null pointer means that no thread is running, which leads to a new one below.
  auto active = co_await state.threads->active_runtime_for_route(route);
  if (!active) {
    texts.send(failure_text(active.error()));
    co_return;
  }
  common::Result<void> switched = common::Result<void>::success();
  // The pointer is tested before its state is read. With the same agent only the profile is
  // switched and the session goes on; another agent, or no running thread, gets a new thread in
  // the current workspace.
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
  // Reached only when the switch or the creation succeeded, so a failure above doesn't name an
  // agent that isn't running.
  co_await state.web_channels->set_route_agent(route, host->agent_id);
}

namespace {

asio::awaitable<void> record_user_message(const AppState& state, const RouteKey& route, const ChannelInput& input,
                                          std::vector<Json> content, bool deferred) {
  // Inputs other than messages have no message id to record under and are passed over.
  const auto* message = std::get_if<types::input::Message>(&input);
  if (!message) co_return;
  co_await state.web_channels->record_user_message(route, message->envelope.message_id, std::move(content), deferred);
}

}  // namespace

asio::awaitable<void> remember_web_user_message(const AppState& state, const RouteKey& route, const ChannelInput& input,
                                                bool deferred) {
  auto recording = record_user_message(state, route, input, input::web_user_message_content(input), deferred);
  co_await std::move(recording);
}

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
  // The last alternative is taken with std::get, which throws if the variant holds anything else:
  // a new kind of place needs its own branch above.
  const auto& defaults = std::get<manager::DefaultBinding>(place);
  // The workspace comes first because the thread is created under its id.
  auto ensured = co_await state.threads->ensure_default_workspace_for_route(route, defaults.workspace);
  if (!ensured) co_return common::failure(ensured.error());
  auto created = co_await state.threads->create_thread_for_route_with_host(route, ensured->id, defaults.host);
  co_return created;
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
    co_await apply_web_launch_selection(state, texts, route, chosen.launch);
    co_return true;
  }
  if (const auto* resume = std::get_if<selected::ResumeSession>(&chosen.session)) {
    // Without a choice there is nothing to attach, and the message goes on to the route as it
    // stands.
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
  // A wanted thread is created before the launch selection, which looks up the route's running
  // thread and may switch it.
  if (current.create_in) {
    auto created = co_await state.threads->create_thread_for_cwd(route, *current.create_in);
    if (!created) {
      texts.send(failure_text(created.error()));
      co_return false;
    }
  }
  co_await apply_web_launch_selection(state, texts, route, chosen.launch);
  co_return true;
}

}  // namespace

// `chosen` is taken by value so that it outlives the suspensions, and `route` refers into it.
// Content and input are moved out only at their last use; the input goes last because recording
// still reads its message id.
asio::awaitable<void> deliver_message(const AppState& state, const SystemTexts& texts, MessageSelection chosen) {
  const RouteKey& route = chosen.route;
  if (chosen.route_agent) co_await state.web_channels->set_route_agent(route, *chosen.route_agent);
  const bool bound = co_await apply_session(state, texts, chosen);
  if (!bound) co_return;
  if (chosen.mode_text) texts.send(*chosen.mode_text);
  // Recording is awaited before the input is queued, so the user's message is on record before any
  // answer to it can arrive.
  co_await record_user_message(state, route, chosen.input, std::move(chosen.content), chosen.deferred);
  enqueue_channel_input(state, std::move(chosen.input));
}

void enqueue_channel_input(const AppState& state, ChannelInput input) {
  if (!state.channels) return;
  state.channels->handle_input(std::move(input));
}

// Only web and TUI routes depend on an open connection: with none, a web route gives false, while
// a route of another channel kind still gives true.
bool route_still_listening(const RouteKey& route, bool has_connections) {
  if (route.channel_kind == manager::kWebChannel || route.channel_kind == manager::kTuiChannel) return has_connections;
  return true;
}

}  // namespace server::web_server::ws_chat
