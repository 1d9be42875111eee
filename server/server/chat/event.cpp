/*
 * Turns what the channel layer emits into chat events for a socket, and reads frames and
 * permission answers coming the other way. output_frame writes agent notifications straight from
 * the borrowed output and hands the remaining kinds to output_to_chat_event, so the two must agree
 * on which kinds are notifications. For a chat bound to one thread, parse_bound_chat_input narrows
 * the general parser's result to messages, cancels and permission answers.
 * respond_to_web_permission clears the pending request in the web channels before the channel
 * manager sees the answer.
 */
#include "server/chat/event.hpp"

#include "common/channels/manager.hpp"
#include "common/channels/overload.hpp"
#include "common/channels/transport_websocket.hpp"
#include "common/workspace/threads/store/model.hpp"

#include <fmt/format.h>

namespace server::web_server::ws_chat {

namespace asio = boost::asio;
namespace out = common::channels::types::output;
namespace ce = api_types::chat_event;
namespace model = common::workspace::threads::store::model;
using api_types::ChatEvent;
using common::channels::Overload;

namespace event {

// Takes the output by value so that the visitors, which bind non-const references to it, can move
// strings and JSON out. There is no catch-all visitor: a new output kind does not compile until it
// is mapped here.
ChatEvent output_to_chat_event(common::channels::types::ChannelOutput output) {
  return std::visit(
      Overload{
          [](out::ThreadReply& o) -> ChatEvent { return ce::AcpNotification{std::move(o.reply.payload.notification)}; },
          [](out::RawAcp& o) -> ChatEvent { return ce::AcpNotification{std::move(o.payload)}; },
          [](out::SystemText& o) -> ChatEvent { return ce::SystemText{std::move(o.text)}; },
          [](out::AgentReady& o) -> ChatEvent {
            return ce::AgentReady{std::move(o.agent), std::move(o.version)};
          },
          [](out::SessionReady& o) -> ChatEvent { return ce::SessionReady{std::move(o.session_id)}; },
          [](out::SessionInfo& o) -> ChatEvent {
            return ce::SessionInfo{common::channels::types::write_record(o.info)};
          },
          [](out::SessionMode& o) -> ChatEvent { return ce::SessionMode{std::move(o.mode)}; },
          [](out::CommandMenu& o) -> ChatEvent {
            return ce::CommandMenu{std::move(o.system_commands), std::move(o.agent_commands)};
          },
          [](out::TurnStatus& o) -> ChatEvent { return ce::TurnStatus{o.active}; },
          [](out::PermissionRequest& o) -> ChatEvent {
            return ce::PermissionRequest{std::move(o.request_id), std::move(o.request)};
          },
          [](out::ReplayStart& o) -> ChatEvent { return ce::ReplayStart{std::move(o.session_id)}; },
          [](out::ReplayDone& o) -> ChatEvent { return ce::ReplayDone{std::move(o.session_id)}; },
          [](out::MultiAgentTurn& o) -> ChatEvent {
            std::vector<common::Json> agents;
            for (const auto& agent : o.agents) agents.push_back(model::write_record(agent));
            return ce::MultiAgentTurn{model::write_record(o.turn), std::move(agents)};
          },
          [](out::SubagentStatus& o) -> ChatEvent { return ce::SubagentStatus{model::write_record(o.agent)}; },
          [](out::SubagentAcpNotification& o) -> ChatEvent {
            return ce::SubagentAcpNotification{model::write_record(o.agent), std::move(o.payload)};
          },
          [](out::AgentInstall& o) -> ChatEvent { return std::move(o.install); },
      },
      output);
}

// Only the two notification kinds avoid the copy; for another kind, the by-value parameter of
// output_to_chat_event copies the output. If the mapping of either notification kind changes
// there, this shortcut must change with it, or the two would yield different frames.
common::Result<std::string> output_frame(const common::channels::types::ChannelOutput& output) {
  if (const auto* reply = std::get_if<out::ThreadReply>(&output))
    return api_types::acp_notification_frame(reply->reply.payload.notification);
  if (const auto* raw = std::get_if<out::RawAcp>(&output)) return api_types::acp_notification_frame(raw->payload);
  return api_types::chat_frame(output_to_chat_event(output));
}

ChatEvent permission_response_error_event(std::string_view request_id, std::string_view reason) {
  return ce::Error{fmt::format("Permission response for request `{}` was ignored: {}", request_id, reason)};
}

}  // namespace event

namespace bound {

// The route, id and response are the coroutine's own across suspensions; `state` is a reference
// that the caller must keep alive until it finishes.
asio::awaitable<common::Result<void>> respond_to_web_permission(const AppState& state, common::routing::RouteKey route,
                                                                std::string request_id, common::Json response) {
  // The id is passed without a move because the answer below still needs it.
  auto cleared = state.web_channels->clear_pending_permission(route, request_id);
  const bool pending = co_await std::move(cleared);
  if (!pending) co_return common::failure(common::Error("permission request is not pending for this route"));
  // The host answers its own reasons, "plugin host is shut down" included.
  auto answered =
      state.channels->respond_permission(route.channel_instance_id, std::move(request_id), std::move(response));
  auto result = co_await std::move(answered);
  co_return result;
}

std::optional<BoundChatInput> parse_bound_chat_input(const common::routing::RouteKey& route, const std::string& sender,
                                                     std::string_view text) {
  auto parsed = input::parse_web_chat_input(route, sender, text);
  if (!parsed) return std::nullopt;
  // The catch-all at the end turns mode, config option and resume frames into nothing, the same
  // result as a frame that does not parse. A frame kind added to WebChatInput is refused here too
  // until it gets its own visitor.
  return std::visit(
      Overload{
          [](input::frame::Message& m) -> std::optional<BoundChatInput> {
            // Only `input` is carried over, so the frame's mode, profile and session intent fall
            // away with the rest of it. The agent also sits inside the envelope and has to be
            // cleared by hand: a message with text "hi", agent "x" and mode "plan" leaves just
            // "hi".
            if (auto* message = std::get_if<common::channels::types::input::Message>(&m.input))
              message->envelope.cli_kind.reset();
            return bound_input::Message{std::move(m.input)};
          },
          [](input::frame::Cancel& c) -> std::optional<BoundChatInput> { return std::move(c); },
          [](input::frame::PermissionResponse& p) -> std::optional<BoundChatInput> { return std::move(p); },
          [](auto&) -> std::optional<BoundChatInput> { return std::nullopt; },
      },
      *parsed);
}

}  // namespace bound

}  // namespace server::web_server::ws_chat
