#pragma once

// What a browser or terminal client may send on the chat socket: one text
// frame becomes one parsed input or nothing. The parser reads only its
// arguments (and draws random message ids); a frame it cannot use yields
// nothing and the socket drops it without an answer.

#include "common/channels/types.hpp"
#include "common/json.hpp"
#include "common/routing.hpp"

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace server::web_server::ws_chat::input {

using common::Json;
using common::channels::types::ChannelInput;
using common::routing::Attachment;
using common::routing::RouteKey;

namespace intent {
struct New {
  std::optional<std::string> session_workspace;
  bool operator==(const New&) const = default;
};
struct Resume {
  std::string session_id;
  std::optional<std::string> session_workspace;
  std::optional<std::string> agent;
  bool operator==(const Resume&) const = default;
};
}  // namespace intent
using WebChatSessionIntent = std::variant<intent::New, intent::Resume>;

namespace frame {
struct Message {
  std::optional<std::string> profile_id;
  std::optional<std::string> session_workspace;
  // As the client wrote it; canonicalised where it is applied.
  std::optional<std::string> mode;
  std::optional<WebChatSessionIntent> session_intent;
  // Always of the message kind.
  ChannelInput input;
  // Read from `input` and `mode` once, as the later stages need them: the
  // route and agent it carries, the mode's canonical name, and the content
  // the route records for it.
  RouteKey route;
  std::optional<std::string> agent;
  std::optional<std::string> canonical_mode;
  std::vector<Json> content;
};
struct Cancel {
  ChannelInput input;
};
struct SetMode {
  std::string mode_id;
};
struct SetConfigOption {
  std::string config_id;
  std::string value;
};
struct PermissionResponse {
  std::string request_id;
  // The agent protocol's RequestPermissionResponse: cancelled, or selected
  // with an option id; no _meta.
  Json response;
};
struct ResumeSession {
  std::optional<std::string> agent;
  std::optional<std::string> profile_id;
  std::string session_id;
  std::optional<std::string> session_workspace;
  std::optional<bool> replay;
  std::optional<std::uint64_t> cache_updated_at;  // never 0
};
}  // namespace frame

using WebChatInput = std::variant<frame::Message, frame::Cancel, frame::SetMode, frame::SetConfigOption,
                                  frame::PermissionResponse, frame::ResumeSession>;

std::optional<WebChatInput> parse_web_chat_input(const RouteKey& route, const std::string& sender,
                                                 std::string_view text);

// The first of `keys` whose value is a JSON string, trimmed; nothing when
// that string is blank (a blank earlier alias hides a later one) or none is.
std::optional<std::string> string_field(const Json& value, std::initializer_list<std::string_view> keys);

std::optional<Attachment> parse_web_attachment(const Json& element, const std::string& message_id);

// A text block (when the text is not empty), then one resource link block
// per attachment with a usable location.
std::vector<Json> web_user_message_content(const ChannelInput& input);
std::optional<Json> web_attachment_content_block(const Attachment& attachment);

// The route and the agent a parsed input carries: a log line has no route,
// and only messages and button presses name an agent.
std::optional<RouteKey> input_route(const ChannelInput& input);
std::optional<std::string> input_agent(const ChannelInput& input);

// One of "plan", "default", "acceptEdits", "bypassPermissions", "dontAsk".
std::optional<std::string> canonical_web_session_mode(std::string_view text);

}  // namespace server::web_server::ws_chat::input
