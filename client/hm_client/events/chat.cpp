#include "hm_client/events/chat.hpp"

#include "common/record.hpp"
#include "hm_client/http.hpp"

#include <array>

namespace hm_client::events::chat {

using common::Json;
using common::record::Fields;
using common::record::Value;

namespace {

constexpr std::array<std::string_view, 17> kKinds = {"config",
                                                     "agent_ready",
                                                     "session_ready",
                                                     "session_info",
                                                     "session_mode",
                                                     "command_menu",
                                                     "permission_request",
                                                     "multi_agent_turn",
                                                     "subagent_status",
                                                     "subagent_acp_notification",
                                                     "turn_status",
                                                     "replay_start",
                                                     "replay_done",
                                                     "preview_refresh",
                                                     "system_text",
                                                     "acp_notification",
                                                     "error"};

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

// The kind's own members; "kind" is listed so that the reader does not see
// it twice (its value is already checked).
ChatEvent read_event(const Value& v, std::size_t kind) {
  auto fields = [](std::string_view name) {
    Fields f(name);
    f.no_array_form();
    f.opt_with("kind", [](const Value&) {});
    return f;
  };
  switch (kind) {
    case 0: {
      event::Config e;
      fields("Config")
          .req("channel_id", e.channel_id)
          .req("agents", e.agents)
          .req("default_agent", e.default_agent)
          .read(v);
      return e;
    }
    case 1: {
      event::AgentReady e;
      fields("AgentReady").req("agent", e.agent).req("version", e.version).read(v);
      return e;
    }
    case 2: {
      event::SessionReady e;
      fields("SessionReady").req("session_id", e.session_id).read(v);
      return e;
    }
    case 3: {
      event::SessionInfo e;
      fields("SessionInfo").req("info", e.info).read(v);
      return e;
    }
    case 4: {
      event::SessionMode e;
      fields("SessionMode").req("session_mode", e.session_mode).read(v);
      return e;
    }
    case 5: {
      event::CommandMenu e;
      fields("CommandMenu").req("system_commands", e.system_commands).req("agent_commands", e.agent_commands).read(v);
      return e;
    }
    case 6: {
      event::PermissionRequest e;
      fields("PermissionRequest").req("request_id", e.request_id).req("request", e.request).read(v);
      return e;
    }
    case 7: {
      event::MultiAgentTurn e;
      fields("MultiAgentTurn").req("turn", e.turn).req("agents", e.agents).read(v);
      return e;
    }
    case 8: {
      event::SubagentStatus e;
      fields("SubagentStatus").req("agent", e.agent).read(v);
      return e;
    }
    case 9: {
      event::SubagentAcpNotification e;
      fields("SubagentAcpNotification").req("agent", e.agent).req("payload", e.payload).read(v);
      return e;
    }
    case 10: {
      event::TurnStatus e;
      fields("TurnStatus").req("active", e.active).read(v);
      return e;
    }
    case 11: {
      event::ReplayStart e;
      fields("ReplayStart").req("session_id", e.session_id).read(v);
      return e;
    }
    case 12: {
      event::ReplayDone e;
      fields("ReplayDone").req("session_id", e.session_id).read(v);
      return e;
    }
    case 13:
      return event::PreviewRefresh{};
    case 14: {
      event::SystemText e;
      fields("SystemText").req("text", e.text).read(v);
      return e;
    }
    case 15: {
      event::AcpNotification e;
      fields("AcpNotification").req("payload", e.payload).read(v);
      return e;
    }
    default: {
      event::Error e;
      fields("Error").req("error", e.error).read(v);
      return e;
    }
  }
}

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
    const auto node = common::json_text::from_json(value);
    const Value v(node, common::record::Source::Value);
    const std::size_t kind = common::record::read_tag(v, "kind", kKinds, "ChatEvent");
    return read_event(v, kind);
  } catch (const common::Error& e) {
    return common::failure(decode_error(e));
  }
}

}  // namespace hm_client::events::chat
