#pragma once

// The chat socket's frames both ways: what the client sends (tagged by
// "type", absent options left out) and the service's chat events (tagged by
// "kind"), read by exact keys with unknown keys skipped. Members the client
// does not interpret are kept as the JSON value they came as.

#include "common/json.hpp"
#include "common/result.hpp"
#include "hm_client/endpoint.hpp"
#include "hm_client/runtime/types.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace hm_client::events::chat {

enum class ChatSessionAction { New, Resume };
enum class ChatPermissionOutcome { Cancelled };

struct ChatAttachment {
  std::string file_key;
  std::optional<std::string> name;
  std::optional<std::string> mime_type;
  std::optional<std::uint64_t> size;
};

namespace client {
struct Message {
  std::string text;
  std::optional<std::string> message_id;
  std::optional<std::string> agent;
  std::optional<std::string> profile_id;
  std::optional<ChatSessionAction> session_action;
  std::optional<std::string> session_id;
  std::optional<std::string> session_workspace;
  std::optional<std::string> permission_mode;
  std::vector<ChatAttachment> attachments;
};
struct SetMode {
  std::string mode_id;
};
struct SetConfigOption {
  std::string config_id;
  std::string value;
};
struct ResumeSession {
  std::optional<std::string> agent;
  std::optional<std::string> profile_id;
  std::string session_id;
  std::optional<std::string> session_workspace;
};
struct Cancel {};
struct PermissionResponse {
  std::string request_id;
  std::optional<std::string> option_id;
  std::optional<ChatPermissionOutcome> outcome;
};
}  // namespace client

struct ChatClientMessage {
  using Variant = std::variant<client::Message, client::SetMode, client::SetConfigOption, client::ResumeSession,
                               client::Cancel, client::PermissionResponse>;
  Variant value;

  static ChatClientMessage resume_session_with_options(const std::string& session_id, std::optional<std::string> agent,
                                                       std::optional<std::string> profile_id,
                                                       std::optional<std::string> session_workspace);
};

using AgentInfo = runtime::types::AgentInfo;

namespace event {
struct Config {
  std::string channel_id;
  std::vector<AgentInfo> agents;
  std::string default_agent;
};
struct AgentReady {
  std::string agent;
  std::string version;
};
struct SessionReady {
  std::string session_id;
};
struct SessionInfo {
  common::Json info;
};
struct SessionMode {
  common::Json session_mode;
};
struct CommandMenu {
  common::Json system_commands;
  common::Json agent_commands;
};
struct PermissionRequest {
  std::string request_id;
  common::Json request;
};
struct MultiAgentTurn {
  common::Json turn;
  std::vector<common::Json> agents;
};
struct SubagentStatus {
  common::Json agent;
};
struct SubagentAcpNotification {
  common::Json agent;
  common::Json payload;
};
struct TurnStatus {
  bool active = false;
};
struct ReplayStart {
  std::string session_id;
};
struct ReplayDone {
  std::string session_id;
};
struct PreviewRefresh {};
struct SystemText {
  std::string text;
};
struct AcpNotification {
  common::Json payload;
};
struct Error {
  std::string error;
};
}  // namespace event

// In the order of their kinds on the wire.
using ChatEvent =
    std::variant<event::Config, event::AgentReady, event::SessionReady, event::SessionInfo, event::SessionMode,
                 event::CommandMenu, event::PermissionRequest, event::MultiAgentTurn, event::SubagentStatus,
                 event::SubagentAcpNotification, event::TurnStatus, event::ReplayStart, event::ReplayDone,
                 event::PreviewRefresh, event::SystemText, event::AcpNotification, event::Error>;

// "/ws/chat?channel=<channel>", with the token.
endpoint::SocketSpec chat_ws_for_channel(std::string_view channel);

// Compact JSON; Encode when a text holds bytes JSON cannot carry.
common::Result<std::string> encode_chat_client_message(const ChatClientMessage& message);

// Decode with the reader's message naming the missing, duplicate or unknown.
common::Result<ChatEvent> decode_chat_event(const common::Json& value);

}  // namespace hm_client::events::chat
