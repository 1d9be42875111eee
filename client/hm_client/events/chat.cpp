#include "hm_client/events/chat.hpp"

#include "hm_client/http.hpp"

namespace hm_client::events::chat {

using common::Json;

namespace {

void put_opt(Json& out, const char* key, const std::optional<std::string>& value) {
  if (value) out[key] = *value;
}

struct Writer {
  Json operator()(const client::Message& m) const {
    Json out = {{"type", "message"}};
    if (!m.text.empty()) out["text"] = m.text;
    put_opt(out, "messageId", m.message_id);
    put_opt(out, "agent", m.agent);
    put_opt(out, "profileId", m.profile_id);
    if (m.session_action) out["sessionAction"] = *m.session_action == ChatSessionAction::New ? "new" : "resume";
    put_opt(out, "sessionId", m.session_id);
    put_opt(out, "sessionWorkspace", m.session_workspace);
    put_opt(out, "permissionMode", m.permission_mode);
    if (!m.attachments.empty()) {
      Json list = Json::array();
      for (const auto& a : m.attachments) {
        Json item = {{"fileKey", a.file_key}};
        put_opt(item, "name", a.name);
        put_opt(item, "mimeType", a.mime_type);
        if (a.size) item["size"] = *a.size;
        list.push_back(std::move(item));
      }
      out["attachments"] = std::move(list);
    }
    return out;
  }
  Json operator()(const client::SetMode& m) const { return {{"type", "set_mode"}, {"modeId", m.mode_id}}; }
  Json operator()(const client::SetConfigOption& m) const {
    return {{"type", "set_config_option"}, {"configId", m.config_id}, {"value", m.value}};
  }
  Json operator()(const client::ResumeSession& m) const {
    Json out = {{"type", "resume_session"}};
    put_opt(out, "agent", m.agent);
    put_opt(out, "profileId", m.profile_id);
    out["sessionId"] = m.session_id;
    put_opt(out, "sessionWorkspace", m.session_workspace);
    return out;
  }
  Json operator()(const client::Cancel&) const { return {{"type", "cancel"}}; }
  Json operator()(const client::PermissionResponse& m) const {
    Json out = {{"type", "permission_response"}, {"requestId", m.request_id}};
    put_opt(out, "optionId", m.option_id);
    if (m.outcome) out["outcome"] = "cancelled";
    return out;
  }
};

}  // namespace

ChatClientMessage ChatClientMessage::resume_session_with_options(const std::string& session_id,
                                                                 std::optional<std::string> agent,
                                                                 std::optional<std::string> profile_id,
                                                                 std::optional<std::string> session_workspace) {
  return {client::ResumeSession{std::move(agent), std::move(profile_id), session_id, std::move(session_workspace)}};
}

endpoint::SocketSpec chat_ws_for_channel(std::string_view channel) {
  return {path_with_query("/ws/chat", {{"channel", std::string(channel)}}), true};
}

common::Result<std::string> encode_chat_client_message(const ChatClientMessage& message) {
  try {
    return std::visit(Writer{}, message.value).dump();
  } catch (const Json::exception& e) {
    return common::failure(ClientError::encode(e.what()));
  }
}

common::Result<ChatEvent> decode_chat_event(const Json& value) {
  try {
    return event::read_chat_event(value);
  } catch (const common::Error& e) {
    return common::failure(decode_error(e));
  }
}

}  // namespace hm_client::events::chat
