#pragma once

// The chat socket's output frame: one JSON object per WebSocket text
// message, tagged by `kind`, which browser and terminal clients decode byte
// for byte. `kind` comes first, then the variant's members in order; every
// member is always written (empty texts as empty strings, JSON members as the
// value they hold, null included). Nested records are written as their
// owners write them; the browser chat's session summary, whose owner is not
// part of this build, is carried as the JSON it writes.

#include "common/json.hpp"
#include "common/result.hpp"
#include "server/api_types.hpp"

#include <string>
#include <variant>
#include <vector>

namespace server::api_types {

namespace chat_event {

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
  Json info;  // ChannelSessionInfo
};
struct SessionMode {
  Json session_mode;
};
struct CommandMenu {
  Json system_commands;
  Json agent_commands;
};
struct PermissionRequest {
  std::string request_id;
  Json request;
};
struct MultiAgentTurn {
  api_types::MultiAgentTurn turn;
  std::vector<ThreadAgent> agents;
};
struct SubagentStatus {
  ThreadAgent agent;
};
struct SubagentAcpNotification {
  ThreadAgent agent;
  Json payload;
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
  Json payload;
};
struct Error {
  std::string error;
};

}  // namespace chat_event

using ChatEvent =
    std::variant<chat_event::Config, chat_event::AgentReady, chat_event::SessionReady, chat_event::SessionInfo,
                 chat_event::SessionMode, chat_event::CommandMenu, chat_event::PermissionRequest,
                 chat_event::MultiAgentTurn, chat_event::SubagentStatus, chat_event::SubagentAcpNotification,
                 chat_event::TurnStatus, chat_event::ReplayStart, chat_event::ReplayDone, chat_event::PreviewRefresh,
                 chat_event::SystemText, chat_event::AcpNotification, chat_event::Error>;

Json write_record(const ChatEvent& event);

// The frame's text: compact JSON, non-ASCII as UTF-8, the solidus unescaped.
// An event holding text that is not UTF-8 cannot be written.
common::Result<std::string> chat_frame(const ChatEvent& event);
// chat_frame of an AcpNotification holding `payload`, written without the
// event's copy of it: a streamed output's notification goes to every socket
// of its route.
common::Result<std::string> acp_notification_frame(const Json& payload);

}  // namespace server::api_types
