#pragma once

// The launcher preferences the service answers every launcher route with,
// and the three bodies the client writes to change them. The service keeps
// the launch arguments and profile connections in its own records and hands
// them over as the JSON they write; the client leaves them undecoded.

#include "common/json.hpp"
#include "common/record.hpp"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace hm_records::launcher {

// Every member left out when absent; `launchArgs` is null when the agent has
// no argument of either kind.
struct LauncherAgentPreferenceSummary {
  std::optional<std::string> profile_id;
  std::optional<std::string> workspace;
  std::optional<std::string> executable_path;
  common::Json launch_args;

  bool operator==(const LauncherAgentPreferenceSummary&) const = default;
};

struct LauncherPreferencesResponse {
  std::string selected_agent;
  std::string default_agent;
  std::optional<std::string> default_profile_id;  // null when absent
  std::vector<std::string> enabled_agents;
  std::map<std::string, LauncherAgentPreferenceSummary> agent_preferences;
  bool local_agent_api_enabled = false;
  std::vector<std::string> local_agent_api_agents;
  common::Json profile_connections;  // written as held, null included

  bool operator==(const LauncherPreferencesResponse&) const = default;
};

// Bodies: every key written, in this order, an empty value as null.
struct AgentProfileBody {
  std::string agent_id;
  std::optional<std::string> profile_id;
  bool operator==(const AgentProfileBody&) const = default;
};
struct SelectedAgentBody {
  std::string agent_id;
  bool operator==(const SelectedAgentBody&) const = default;
};
struct AgentWorkspaceBody {
  std::string agent_id;
  std::string workspace;
  bool operator==(const AgentWorkspaceBody&) const = default;
};

common::Json write_record(const LauncherAgentPreferenceSummary& in);
common::Json write_record(const LauncherPreferencesResponse& in);
common::Json write_record(const AgentProfileBody& in);
common::Json write_record(const SelectedAgentBody& in);
common::Json write_record(const AgentWorkspaceBody& in);

// `localAgentApiAgents` may be absent (empty), and is read by name only.
void read_record(const common::record::Value& v, LauncherAgentPreferenceSummary& out);
void read_record(const common::record::Value& v, LauncherPreferencesResponse& out);
void read_record(const common::record::Value& v, AgentProfileBody& out);
void read_record(const common::record::Value& v, SelectedAgentBody& out);
void read_record(const common::record::Value& v, AgentWorkspaceBody& out);

}  // namespace hm_records::launcher
