#pragma once

// The records a chat channel carries to plug-ins and chat sockets: a thread's
// reply (an agent's session notification with where it came from) and the
// summary of the session a chat runs on. Key order and omissions are part of
// the wire contract with plug-ins.

#include "common/json.hpp"
#include "common/record.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace hm_records::channels {

using common::Json;

// The profile is left out when absent.
struct ThreadReplyAgent {
  std::string id;
  std::optional<std::string> profile;
  std::string session_id;  // "sessionId"
  bool operator==(const ThreadReplyAgent&) const = default;
};

// The one kind of update a thread reply carries: an agent's session
// notification, as the agent sent it. Written with its kind,
// "acp_session_notification", first.
struct ThreadReplyPayload {
  Json notification;
  bool operator==(const ThreadReplyPayload&) const = default;
};

struct ThreadReply {
  std::string workspace_id;  // "workspaceId"
  std::string thread_id;     // "threadId"
  ThreadReplyAgent agent;
  ThreadReplyPayload payload;
  bool operator==(const ThreadReply&) const = default;
};

struct ChannelSessionAgent {
  std::string id;
  std::string name;
  // Left out when empty.
  std::string version;
  std::optional<std::string> profile_id;  // "profileId", left out when absent
  bool operator==(const ChannelSessionAgent&) const = default;
};

enum class ChannelSessionStart { New, Resumed };
// "new", "resumed"
std::span<const std::pair<ChannelSessionStart, std::string_view>> record_enum_names(ChannelSessionStart);

struct ChannelSessionInfo {
  std::string workspace_id;    // "workspaceId"
  std::string workspace_path;  // "workspacePath"
  std::string thread_id;       // "threadId"
  ChannelSessionAgent agent;
  std::string session_id;  // "sessionId"
  ChannelSessionStart start = ChannelSessionStart::New;
  // In whatever unit the producer uses; carried, never interpreted. Left
  // out when absent.
  std::optional<std::uint64_t> updated_at;  // "updatedAt"
  bool operator==(const ChannelSessionInfo&) const = default;
};

Json write_record(const ThreadReplyAgent& in);
Json write_record(const ThreadReplyPayload& in);
Json write_record(const ThreadReply& in);
Json write_record(const ChannelSessionAgent& in);
Json write_record(const ChannelSessionInfo& in);
std::string_view start_name(ChannelSessionStart start);
// The same members as write_record, written straight to text for the chat
// event that embeds it.
std::string write_text(const ChannelSessionInfo& in);

// Each member left out when written may be absent; a payload of another kind
// is refused.
void read_record(const common::record::Value& v, ThreadReplyAgent& out);
void read_record(const common::record::Value& v, ThreadReplyPayload& out);
void read_record(const common::record::Value& v, ThreadReply& out);
void read_record(const common::record::Value& v, ChannelSessionAgent& out);
void read_record(const common::record::Value& v, ChannelSessionInfo& out);

}  // namespace hm_records::channels
