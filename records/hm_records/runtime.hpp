#pragma once

// The service's runtime lists as its routes and state sockets answer them:
// the tunnels, the channel plug-ins, the enabled agents with the default
// one, and one row per running agent host. A thread's multi-agent turns and
// sub-agents ride in a row as the JSON their owner in core writes.

#include "common/json.hpp"
#include "common/record.hpp"
#include "hm_records/agents.hpp"
#include "hm_records/lenient.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace hm_records::runtime {

using agents::AgentInfo;

// {"state":"running"}, {"state":"awaiting_approval","url":…},
// {"state":"stopped","reason":…}, {"state":"failed","error":…}; also read
// as an array of the tag and its one text.
struct TunnelStatus {
  struct Running {
    friend bool operator==(const Running&, const Running&) = default;
  };
  // The user must approve the tunnel on the page at `url`.
  struct AwaitingApproval {
    std::string url;
    friend bool operator==(const AwaitingApproval&, const AwaitingApproval&) = default;
  };
  struct Stopped {
    std::string reason;
    friend bool operator==(const Stopped&, const Stopped&) = default;
  };
  struct Failed {
    std::string error;
    friend bool operator==(const Failed&, const Failed&) = default;
  };
  using States = std::variant<Running, AwaitingApproval, Stopped, Failed>;
  States value;
  friend bool operator==(const TunnelStatus&, const TunnelStatus&) = default;
};

struct TunnelRuntime {
  std::string provider;
  std::optional<std::string> url;  // null when absent
  TunnelStatus status;
  std::uint64_t uptime_secs = 0;
  bool operator==(const TunnelRuntime&) const = default;
};

enum class ChannelStatus { NotStarted, Spawning, Running, Crashed, Stopped };
// "not_started", "spawning", "running", "crashed", "stopped"; also read as
// an object of the one name with a null value.
std::span<const std::pair<ChannelStatus, std::string_view>> record_enum_names(ChannelStatus);

// A channel plug-in's row. Its instance id may be missing when read: it is
// the kind then.
struct ChannelRuntime {
  std::string instance_id;
  std::string kind;
  std::optional<std::string> version;     // null when absent
  std::optional<std::string> plugin_dir;  // null when absent
  ChannelStatus status = ChannelStatus::NotStarted;
  std::optional<std::string> reason;  // null when absent
  bool operator==(const ChannelRuntime&) const = default;
};

struct AgentsConfig {
  std::vector<AgentInfo> agents;
  std::string default_agent;
  bool operator==(const AgentsConfig&) const = default;
};

// Another route a thread answers on: its channel kind and chat id alone.
struct AgentAttachedRoute {
  std::string channel_kind;
  std::string chat_id;
  bool operator==(const AgentAttachedRoute&) const = default;
};

// Every member always written, each optional one as null when absent.
struct AgentRuntime {
  std::string thread_id;
  std::string channel_kind;
  std::string chat_id;
  std::vector<AgentAttachedRoute> attached_routes;
  std::optional<std::string> cli_kind;
  std::optional<std::string> profile;
  std::optional<std::string> profile_label;
  std::optional<std::string> session_id;
  std::optional<std::string> workspace;
  bool busy = false;
  std::optional<std::string> failed;
  std::uint64_t started_at = 0;
  std::optional<std::string> agent_name;
  std::optional<std::string> agent_title;
  std::optional<std::string> agent_version;
  std::vector<common::Json> multi_agent_turns;
  std::vector<common::Json> subagents;
  bool operator==(const AgentRuntime&) const = default;
};

common::Json write_record(const TunnelStatus& in);
common::Json write_record(const TunnelRuntime& in);
common::Json write_record(const ChannelRuntime& in);
common::Json write_record(const AgentsConfig& in);
common::Json write_record(const AgentAttachedRoute& in);
common::Json write_record(const AgentRuntime& in);

// An agent row's attached routes and every optional member may be absent.
void read_record(const common::record::Value& v, TunnelStatus& out);
void read_record(const common::record::Value& v, TunnelRuntime& out);
void read_record(const common::record::Value& v, ChannelRuntime& out);
void read_record(const common::record::Value& v, AgentsConfig& out);
void read_record(const common::record::Value& v, AgentAttachedRoute& out);
void read_record(const common::record::Value& v, AgentRuntime& out);

}  // namespace hm_records::runtime

HM_RECORDS_UNIT_ENUM(hm_records::runtime::ChannelStatus);
