#pragma once

// The chat socket's output frame: one JSON object per WebSocket text
// message, tagged by `kind`, which browser and terminal clients decode byte
// for byte. `kind` comes first, then the variant's members in order; every
// member is always written (empty texts as empty strings, JSON members as the
// value they hold, null included). Nested records (a multi-agent turn and its
// agents, the browser chat's session summary) are carried as the JSON their
// owners write. Read by exact keys with unknown keys skipped.

#include "common/json.hpp"
#include "common/result.hpp"
#include "hm_records/agents.hpp"

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace hm_records::chat_event {

using agents::AgentInfo;
using common::Json;

struct Config {
  std::string channel_id;
  std::vector<AgentInfo> agents;
  std::string default_agent;
  bool operator==(const Config&) const = default;
};
struct AgentReady {
  std::string agent;
  std::string version;
  bool operator==(const AgentReady&) const = default;
};
struct SessionReady {
  std::string session_id;
  bool operator==(const SessionReady&) const = default;
};
struct SessionInfo {
  Json info;  // ChannelSessionInfo
  bool operator==(const SessionInfo&) const = default;
};
struct SessionMode {
  Json session_mode;
  bool operator==(const SessionMode&) const = default;
};
struct CommandMenu {
  Json system_commands;
  Json agent_commands;
  bool operator==(const CommandMenu&) const = default;
};
struct PermissionRequest {
  std::string request_id;
  Json request;
  bool operator==(const PermissionRequest&) const = default;
};
struct MultiAgentTurn {
  Json turn;                 // MultiAgentTurn of the thread log
  std::vector<Json> agents;  // ThreadAgent of the thread log
  bool operator==(const MultiAgentTurn&) const = default;
};
struct SubagentStatus {
  Json agent;
  bool operator==(const SubagentStatus&) const = default;
};
struct SubagentAcpNotification {
  Json agent;
  Json payload;
  bool operator==(const SubagentAcpNotification&) const = default;
};
struct TurnStatus {
  bool active = false;
  bool operator==(const TurnStatus&) const = default;
};
struct ReplayStart {
  std::string session_id;
  bool operator==(const ReplayStart&) const = default;
};
struct ReplayDone {
  std::string session_id;
  bool operator==(const ReplayDone&) const = default;
};
struct PreviewRefresh {
  bool operator==(const PreviewRefresh&) const = default;
};
struct SystemText {
  std::string text;
  bool operator==(const SystemText&) const = default;
};
struct AcpNotification {
  Json payload;
  bool operator==(const AcpNotification&) const = default;
};
// An agent's adapter being installed before the agent can first start:
// "running" while npm runs (again every few seconds, with the seconds taken
// and npm's last line as `text`), then "installed", or "failed" with why as
// `text`.
struct AgentInstall {
  std::string agent;
  std::string package;
  std::string state;
  std::uint64_t elapsed_seconds = 0;
  std::string text;
  bool operator==(const AgentInstall&) const = default;
};
struct Error {
  std::string error;
  bool operator==(const Error&) const = default;
};

// In the order of their kinds on the wire.
using ChatEvent =
    std::variant<Config, AgentReady, SessionReady, SessionInfo, SessionMode, CommandMenu, PermissionRequest,
                 MultiAgentTurn, SubagentStatus, SubagentAcpNotification, TurnStatus, ReplayStart, ReplayDone,
                 PreviewRefresh, SystemText, AcpNotification, AgentInstall, Error>;

Json write_record(const ChatEvent& event);

// The frame's text: compact JSON, non-ASCII as UTF-8, the solidus unescaped.
// An event holding text that is not UTF-8 cannot be written.
common::Result<std::string> chat_frame(const ChatEvent& event);

// Throws the reader's error naming the missing, duplicate or unknown.
ChatEvent read_chat_event(const Json& value);

}  // namespace hm_records::chat_event
