#pragma once

// What crosses between the chat channels and the conversation machinery:
// inbound channel input and outbound channel output, with the records that
// ride inside outputs to plug-ins and chat sockets (hm_records::channels).
// Plain values: a copy shares nothing with its source.

#include "common/json.hpp"
#include "common/routing.hpp"
#include "common/sync_pace.hpp"
#include "common/workspace/threads/store/model.hpp"
#include "hm_records/channels.hpp"
#include "hm_records/chat_event.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace common::channels::types {

using routing::Attachment;
using routing::RouteKey;
using workspace::threads::store::model::MultiAgentTurn;
using workspace::threads::store::model::ThreadAgent;

// One addressed inbound chat message.
struct ChannelEnvelope {
  RouteKey route;
  std::string message_id;
  std::string text;
  std::string sender_id;
  std::vector<Attachment> attachments;
  std::optional<std::string> cli_kind;

  bool operator==(const ChannelEnvelope&) const = default;
};

namespace input {
struct Message {
  ChannelEnvelope envelope;
  bool operator==(const Message&) const = default;
};
struct Callback {
  ChannelEnvelope envelope;
  std::optional<std::string> data;
  bool operator==(const Callback&) const = default;
};
struct Cancel {
  RouteKey route;
  bool operator==(const Cancel&) const = default;
};
struct Log {
  std::string message;
  std::optional<std::string> level;
  bool operator==(const Log&) const = default;
};
}  // namespace input

using ChannelInput = std::variant<input::Message, input::Callback, input::Cancel, input::Log>;

// A button press carries its meaning in `data`; typed text still wins.
std::string callback_prompt_text(const input::Callback& callback);

using hm_records::channels::ChannelSessionAgent;
using hm_records::channels::ChannelSessionInfo;
using hm_records::channels::ChannelSessionStart;
using hm_records::channels::ThreadReply;
using hm_records::channels::ThreadReplyAgent;
using hm_records::channels::ThreadReplyPayload;
using hm_records::channels::write_record;

// A streamed reply's count of its agent's pace, held until the reply has
// been taken by every chat socket of its route (or let go by one that does
// not read). Not part of what the output says: outputs compare equal
// whatever they hold, and copies share the one count.
struct Paced {
  std::shared_ptr<sync::PaceHold> hold;
  bool operator==(const Paced&) const { return true; }
};

namespace output {
struct ThreadReply {
  RouteKey route;
  types::ThreadReply reply;
  std::optional<std::string> reply_to;
  Paced paced{};
  bool operator==(const ThreadReply&) const = default;
};
struct RawAcp {
  RouteKey route;
  Json payload;
  bool operator==(const RawAcp&) const = default;
};
struct SystemText {
  RouteKey route;
  std::string text;
  std::optional<std::string> reply_to;
  bool operator==(const SystemText&) const = default;
};
struct AgentReady {
  RouteKey route;
  std::string agent;
  std::string version;
  std::optional<std::string> reply_to;
  bool operator==(const AgentReady&) const = default;
};
struct SessionReady {
  RouteKey route;
  std::string session_id;
  std::optional<std::string> reply_to;
  bool operator==(const SessionReady&) const = default;
};
struct SessionInfo {
  RouteKey route;
  ChannelSessionInfo info;
  std::optional<std::string> reply_to;
  bool operator==(const SessionInfo&) const = default;
};
struct SessionMode {
  RouteKey route;
  Json mode;
  bool operator==(const SessionMode&) const = default;
};
struct CommandMenu {
  RouteKey route;
  Json system_commands;
  Json agent_commands;
  bool operator==(const CommandMenu&) const = default;
};
struct TurnStatus {
  RouteKey route;
  bool active = false;
  bool operator==(const TurnStatus&) const = default;
};
struct PermissionRequest {
  RouteKey route;
  std::string request_id;
  std::optional<std::string> reply_to;
  Json request;
  bool operator==(const PermissionRequest&) const = default;
};
struct ReplayStart {
  RouteKey route;
  std::string session_id;
  bool operator==(const ReplayStart&) const = default;
};
struct ReplayDone {
  RouteKey route;
  std::string session_id;
  bool operator==(const ReplayDone&) const = default;
};
struct MultiAgentTurn {
  RouteKey route;
  types::MultiAgentTurn turn;
  std::vector<ThreadAgent> agents;
  bool operator==(const MultiAgentTurn&) const = default;
};
struct SubagentStatus {
  RouteKey route;
  ThreadAgent agent;
  bool operator==(const SubagentStatus&) const = default;
};
struct SubagentAcpNotification {
  RouteKey route;
  ThreadAgent agent;
  Json payload;
  bool operator==(const SubagentAcpNotification&) const = default;
};
// The thread's agent waits for its adapter's install.
struct AgentInstall {
  RouteKey route;
  hm_records::chat_event::AgentInstall install;
  bool operator==(const AgentInstall&) const = default;
};
}  // namespace output

using ChannelOutput =
    std::variant<output::ThreadReply, output::RawAcp, output::SystemText, output::AgentReady, output::SessionReady,
                 output::SessionInfo, output::SessionMode, output::CommandMenu, output::TurnStatus,
                 output::PermissionRequest, output::ReplayStart, output::ReplayDone, output::MultiAgentTurn,
                 output::SubagentStatus, output::SubagentAcpNotification, output::AgentInstall>;

const RouteKey& route_of(const ChannelOutput& output);

}  // namespace common::channels::types
