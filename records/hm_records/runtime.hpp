#pragma once

// The service's runtime lists as its agents routes answer them: the enabled
// agents with the default one, and one row per running agent host. A
// thread's multi-agent turns and sub-agents ride in a row as the JSON their
// owner in core writes.

#include "common/json.hpp"
#include "common/record.hpp"
#include "hm_records/agents.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace hm_records::runtime {

using agents::AgentInfo;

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

common::Json write_record(const AgentsConfig& in);
common::Json write_record(const AgentAttachedRoute& in);
common::Json write_record(const AgentRuntime& in);

// An agent row's attached routes and every optional member may be absent.
void read_record(const common::record::Value& v, AgentsConfig& out);
void read_record(const common::record::Value& v, AgentAttachedRoute& out);
void read_record(const common::record::Value& v, AgentRuntime& out);

}  // namespace hm_records::runtime
