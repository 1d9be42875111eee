/*
 * Parses one text frame from a chat client into a WebChatInput. parse_web_chat_input picks a
 * reader by the "type" member; text that is not JSON becomes a plain message, while JSON of an
 * unexpected shape yields nothing. Both ways of making a message end in typed, which derives the
 * route, agent, canonical mode and content blocks from the finished input. Attachment keys are
 * checked when an attachment is parsed and again when it is turned into a content block.
 */
#include "server/chat/input.hpp"

#include "common/channels/overload.hpp"
#include "common/channels/permission.hpp"
#include "common/channels/prompt/content.hpp"
#include "common/json_outside.hpp"
#include "common/logging.hpp"
#include "common/random.hpp"
#include "common/unicode.hpp"

#include <limits>
#include <set>

namespace server::web_server::ws_chat::input {

namespace types = common::channels::types;
using common::channels::Overload;

namespace {

constexpr std::string_view kChatInputTarget = "server::web_server::ws_chat";
constexpr std::string_view kUnsafeKey = "dropping web attachment with unsafe file key";

void warn_unsafe_key(const std::string& file_key) {
  common::logging::get(kChatInputTarget)
      ->warn(
          common::logging::with_fields(kUnsafeKey, {common::logging::debug("attachment", std::string_view(file_key))}));
}

// A string member as sent, untrimmed.
std::optional<std::string> exact_string(const Json& object, std::string_view key) {
  // A blank string is still a value here, whereas string_field treats it as absent.
  auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

std::optional<std::string> optional_text(const Json& object, std::string_view key) {
  return string_field(object, {key});
}

// Call this last, once `input` and `mode` are set, because the other fields are derived from them.
// An unknown mode leaves canonical_mode empty while `mode` keeps the client's word.
frame::Message typed(frame::Message message, const RouteKey& route) {
  message.route = input_route(message.input).value_or(route);
  message.agent = input_agent(message.input);
  if (message.mode) message.canonical_mode = canonical_web_session_mode(*message.mode);
  message.content = web_user_message_content(message.input);
  return message;
}

// Two attachments are the same when key, name, type and size agree. The NUL separators stop
// neighbouring fields from running together: key "ab" with name "c" and key "a" with name "bc"
// give different strings. A missing size counts as 0, so it equals an explicit 0. The message id
// is left out because the attachments compared share it.
std::string attachment_identity(const Attachment& a) {
  std::string id = a.file_key;
  id += '\0';
  id += a.file_name;
  id += '\0';
  id += a.mime_type;
  id += '\0';
  id += std::to_string(a.size.value_or(0));
  return id;
}

ChannelInput message_input(const RouteKey& route, std::string message_id, std::string text, const std::string& sender,
                           std::vector<Attachment> attachments, std::optional<std::string> agent) {
  types::ChannelEnvelope envelope;
  envelope.route = route;
  envelope.message_id = std::move(message_id);
  envelope.text = std::move(text);
  envelope.sender_id = sender;
  envelope.attachments = std::move(attachments);
  envelope.cli_kind = std::move(agent);
  return types::input::Message{std::move(envelope)};
}

std::optional<WebChatInput> parse_message(const RouteKey& route, const std::string& sender, const Json& object) {
  auto text_member = exact_string(object, "text");
  // A missing or non-string text counts as empty, which is allowed as long as an attachment
  // survives.
  std::string text = text_member ? std::string(common::unicode::trim(*text_member)) : std::string();
  std::string message_id = exact_string(object, "messageId").value_or(common::random::uuid_v4());

  std::vector<Attachment> attachments;
  if (auto list = object.find("attachments"); list != object.end() && list->is_array()) {
    std::set<std::string> seen;
    // Entries that cannot be used are skipped one by one without refusing the message, and of
    // equal entries the first is kept, in the order sent. Each attachment receives message_id, so
    // it must not be moved away before this loop ends.
    for (const auto& element : *list) {
      auto attachment = parse_web_attachment(element, message_id);
      if (!attachment) continue;
      if (!seen.insert(attachment_identity(*attachment)).second) continue;
      attachments.push_back(std::move(*attachment));
    }
  }
  // Tested after the attachments are parsed, so blank text whose attachments were all refused is
  // dropped as well.
  if (text.empty() && attachments.empty()) return std::nullopt;

  frame::Message message;
  auto agent = optional_text(object, "agent");
  message.session_workspace = optional_text(object, "sessionWorkspace");
  message.profile_id = optional_text(object, "profileId");
  message.mode = string_field(object, {"permissionMode", "modeId", "mode_id"});
  // "new" asks for a new session and ignores any sessionId. An action that is absent, not a string
  // or "resume" resumes when a sessionId is given. Another string sets no intent at all:
  // {"sessionId":"s1"} resumes s1, but adding "sessionAction":"later" to it does not.
  auto action = object.find("sessionAction");
  const bool action_is_string = action != object.end() && action->is_string();
  if (action_is_string && *action == "new") {
    message.session_intent = intent::New{message.session_workspace};
  } else if (!action_is_string || *action == "resume") {
    if (auto session_id = optional_text(object, "sessionId"))
      message.session_intent = intent::Resume{std::move(*session_id), message.session_workspace, agent};
  }
  // Has to follow the intent above, which copies `agent`; here the agent is moved into the
  // envelope.
  message.input =
      message_input(route, std::move(message_id), std::move(text), sender, std::move(attachments), std::move(agent));
  return typed(std::move(message), route);
}

// Builds the nested response the agent protocol expects: {"requestId":"r1","optionId":"allow"}
// gives {"outcome":{"outcome":"selected","optionId":"allow"}}. Both ids are passed on untrimmed.
std::optional<WebChatInput> parse_permission(const Json& object) {
  auto request_id = exact_string(object, "requestId");
  if (!request_id) return std::nullopt;
  auto outcome = exact_string(object, "outcome");
  // An empty optional never equals the text, so a missing outcome, like one that is not
  // "cancelled", is read as a selection and then needs an optionId.
  if (outcome == "cancelled")
    return frame::PermissionResponse{std::move(*request_id), common::channels::permission::cancelled_response()};
  auto option = exact_string(object, "optionId");
  if (!option) return std::nullopt;
  Json selected = Json::object();
  selected["outcome"] = "selected";
  selected["optionId"] = std::move(*option);
  Json response = Json::object();
  response["outcome"] = std::move(selected);
  return frame::PermissionResponse{std::move(*request_id), std::move(response)};
}

std::optional<WebChatInput> parse_resume(const Json& object) {
  auto session_id = optional_text(object, "sessionId");
  if (!session_id) return std::nullopt;
  frame::ResumeSession resume;
  resume.agent = optional_text(object, "agent");
  resume.profile_id = optional_text(object, "profileId");
  resume.session_id = std::move(*session_id);
  resume.session_workspace = optional_text(object, "sessionWorkspace");
  // Absent stays distinct from false: without a flag, the resume itself works out whether a replay
  // is needed.
  if (auto replay = object.find("replay"); replay != object.end() && replay->is_boolean())
    resume.replay = replay->get<bool>();
  // Only a positive integer in range is a cache time; nlohmann keeps
  // non-negative integers as unsigned.
  if (auto at = object.find("cacheUpdatedAt"); at != object.end() && at->is_number_unsigned()) {
    const auto value = at->get<std::uint64_t>();
    if (value > 0) resume.cache_updated_at = value;
  }
  return resume;
}

}  // namespace

// A value that is not a string is passed over, but the first string ends the search.
// {"modeId":5,"mode_id":"plan"} gives "plan", while {"modeId":" ","mode_id":"plan"} gives nothing.
std::optional<std::string> string_field(const Json& value, std::initializer_list<std::string_view> keys) {
  if (!value.is_object()) return std::nullopt;
  for (auto key : keys) {
    auto found = value.find(key);
    if (found == value.end() || !found->is_string()) continue;
    auto trimmed = common::unicode::trim(found->get_ref<const std::string&>());
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
  }
  return std::nullopt;
}

std::optional<WebChatInput> parse_web_chat_input(const RouteKey& route, const std::string& sender,
                                                 std::string_view text) {
  Json parsed;
  try {
    parsed = common::json_text::parse_json(text);
  } catch (const common::json_text::SyntaxError& e) {
    // Nesting past the reader's limit is a frame, only a broken one: it is
    // refused rather than handed to the agent as text.
    if (common::json_outside::too_deep(e)) return std::nullopt;
    // Text that is not JSON is taken as typed by hand: hello becomes a message with that text, a
    // random id, and no agent or attachments.
    auto trimmed = common::unicode::trim(text);
    if (trimmed.empty()) return std::nullopt;
    frame::Message message;
    message.input = message_input(route, common::random::uuid_v4(), std::string(trimmed), sender, {}, std::nullopt);
    return typed(std::move(message), route);
  }
  // Valid JSON that is not an object, such as 42 or [1], is refused rather than taken as typed
  // text.
  if (!parsed.is_object()) return std::nullopt;
  auto type = exact_string(parsed, "type");
  if (!type) return std::nullopt;
  if (*type == "message") return parse_message(route, sender, parsed);
  if (*type == "cancel") return frame::Cancel{types::input::Cancel{route}};
  if (*type == "set_mode") {
    // The same aliases as for a message's mode, but in another order: modeId wins here,
    // permissionMode wins there. The id is only trimmed; canonical_web_session_mode is not applied
    // at this point.
    auto mode = string_field(parsed, {"modeId", "mode_id", "permissionMode"});
    if (!mode) return std::nullopt;
    return frame::SetMode{std::move(*mode)};
  }
  if (*type == "set_config_option") {
    auto config_id = string_field(parsed, {"configId", "config_id"});
    // Needs a JSON string that is not blank, so {"value":true} refuses the whole frame.
    auto value = string_field(parsed, {"value"});
    if (!config_id || !value) return std::nullopt;
    return frame::SetConfigOption{std::move(*config_id), std::move(*value)};
  }
  if (*type == "permission_response") return parse_permission(parsed);
  if (*type == "resume_session") return parse_resume(parsed);
  return std::nullopt;
}

std::optional<Attachment> parse_web_attachment(const Json& element, const std::string& message_id) {
  if (!element.is_object()) return std::nullopt;
  auto file_key = string_field(element, {"fileKey", "file_key", "uri", "url"});
  if (!file_key) return std::nullopt;
  // An unsafe key costs only this attachment; the caller goes on with the others.
  if (!common::routing::is_safe_attachment_file_key(*file_key)) {
    warn_unsafe_key(*file_key);
    return std::nullopt;
  }
  Attachment attachment;
  attachment.message_id = message_id;
  if (auto name = string_field(element, {"fileName", "file_name", "name"})) {
    attachment.file_name = std::move(*name);
  } else {
    // The name falls back to what follows the last slash: "up/a.png" gives "a.png", and a key
    // without a slash is used whole.
    const auto slash = file_key->rfind('/');
    attachment.file_name = slash == std::string::npos ? *file_key : file_key->substr(slash + 1);
  }
  attachment.mime_type = string_field(element, {"resourceType", "resource_type", "mimeType", "mime_type"})
                             .value_or("application/octet-stream");
  if (auto size = element.find("size"); size != element.end()) {
    if (size->is_number_unsigned()) {
      const auto value = size->get<std::uint64_t>();
      // A size that is negative, fractional or above the signed 64-bit maximum is ignored, and the
      // attachment is kept without one.
      if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) attachment.size = value;
    }
  }
  // Moved last, because the name fallback above still reads it.
  attachment.file_key = std::move(*file_key);
  return attachment;
}

// Checks the key again because web_user_message_content accepts any ChannelInput, not just one
// whose attachments came through parse_web_attachment.
std::optional<Json> web_attachment_content_block(const Attachment& attachment) {
  if (!common::routing::is_safe_attachment_file_key(attachment.file_key)) {
    warn_unsafe_key(attachment.file_key);
    return std::nullopt;
  }
  // The conversation's own block, with the title the chat clients show.
  auto plain = common::channels::prompt::attachment_content_block(attachment);
  if (!plain) return std::nullopt;
  Json block = Json::object();
  // The title is added while the name is copied, so a block without a name gets no title.
  for (auto& [key, value] : plain->items()) {
    block[key] = value;
    if (key == "name") block["title"] = attachment.file_name;
  }
  return block;
}

std::vector<Json> web_user_message_content(const ChannelInput& input) {
  std::vector<Json> content;
  const auto* message = std::get_if<types::input::Message>(&input);
  if (!message) return content;
  if (!message->envelope.text.empty()) {
    Json block = Json::object();
    block["type"] = "text";
    block["text"] = message->envelope.text;
    content.push_back(std::move(block));
  }
  // An attachment that yields no block is left out here but stays in the envelope, so the content
  // can hold fewer links than the message has attachments.
  for (const auto& attachment : message->envelope.attachments) {
    if (auto block = web_attachment_content_block(attachment)) content.push_back(std::move(*block));
  }
  return content;
}

std::optional<RouteKey> input_route(const ChannelInput& input) {
  return std::visit(Overload{
                        [](const types::input::Message& m) -> std::optional<RouteKey> { return m.envelope.route; },
                        [](const types::input::Callback& c) -> std::optional<RouteKey> { return c.envelope.route; },
                        [](const types::input::Cancel& c) -> std::optional<RouteKey> { return c.route; },
                        [](const types::input::Log&) -> std::optional<RouteKey> { return std::nullopt; },
                    },
                    input);
}

// Unlike input_route, this has a catch-all: a new input kind would compile here and name no agent,
// while input_route would need a visitor for it.
std::optional<std::string> input_agent(const ChannelInput& input) {
  return std::visit(Overload{
                        [](const types::input::Message& m) { return m.envelope.cli_kind; },
                        [](const types::input::Callback& c) { return c.envelope.cli_kind; },
                        [](const auto&) -> std::optional<std::string> { return std::nullopt; },
                    },
                    input);
}

std::optional<std::string> canonical_web_session_mode(std::string_view text) {
  struct Spelling {
    std::string_view text;
    std::string_view canonical;
  };
  static constexpr Spelling kModes[] = {
      {"plan", "plan"},
      {"default", "default"},
      {"acceptEdits", "acceptEdits"},
      {"accept_edits", "acceptEdits"},
      {"accept-edits", "acceptEdits"},
      {"accept", "acceptEdits"},
      {"bypassPermissions", "bypassPermissions"},
      {"bypass_permissions", "bypassPermissions"},
      {"bypass-permissions", "bypassPermissions"},
      {"bypass", "bypassPermissions"},
      {"dontAsk", "dontAsk"},
      {"dontask", "dontAsk"},
      {"dont_ask", "dontAsk"},
      {"dont-ask", "dontAsk"},
  };
  // Apart from the trimming, the match is exact and case-sensitive: " accept " gives
  // "acceptEdits", but "Plan" gives nothing.
  const auto trimmed = common::unicode::trim(text);
  for (const auto& mode : kModes)
    if (mode.text == trimmed) return std::string(mode.canonical);
  return std::nullopt;
}

}  // namespace server::web_server::ws_chat::input
