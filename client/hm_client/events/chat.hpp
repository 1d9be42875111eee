#pragma once

// The chat socket's frames both ways: what the client sends (tagged by
// "type", absent options left out) and the service's chat events (tagged by
// "kind"), whose records the service shares (hm_records::chat_event).

#include "common/json.hpp"
#include "common/result.hpp"
#include "hm_client/endpoint.hpp"
#include "hm_client/runtime/types.hpp"
#include "hm_records/chat_event.hpp"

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

namespace event = hm_records::chat_event;
using event::ChatEvent;

// "/ws/chat?channel=<channel>", with the token.
endpoint::SocketSpec chat_ws_for_channel(std::string_view channel);

// Compact JSON; Encode when a text holds bytes JSON cannot carry.
common::Result<std::string> encode_chat_client_message(const ChatClientMessage& message);

// Decode with the reader's message naming the missing, duplicate or unknown.
common::Result<ChatEvent> decode_chat_event(const common::Json& value);

}  // namespace hm_client::events::chat
