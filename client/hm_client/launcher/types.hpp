#pragma once

// The launcher preferences the service answers every launcher route with,
// and the three bodies the client writes.

#include "common/json.hpp"
#include "common/record.hpp"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace hm_client::launcher::types {

struct LauncherAgentPreferenceSummary {
  std::optional<std::string> profile_id;
  std::optional<std::string> workspace;
  std::optional<std::string> executable_path;
  common::Json launch_args;  // undecoded; null when absent
};

struct LauncherPreferencesResponse {
  std::string selected_agent;
  std::string default_agent;
  std::optional<std::string> default_profile_id;
  std::vector<std::string> enabled_agents;
  std::map<std::string, LauncherAgentPreferenceSummary> agent_preferences;
  bool local_agent_api_enabled = false;
  common::Json profile_connections;  // undecoded, null included
};

// Bodies: every key written, in this order, an empty value as null.
struct AgentProfileBody {
  std::string agent_id;
  std::optional<std::string> profile_id;
};
struct SelectedAgentBody {
  std::string agent_id;
};
struct AgentWorkspaceBody {
  std::string agent_id;
  std::string workspace;
};

void read_record(const common::record::Value& v, LauncherAgentPreferenceSummary& out);
void read_record(const common::record::Value& v, LauncherPreferencesResponse& out);

common::Json write_record(const AgentProfileBody& body);
common::Json write_record(const SelectedAgentBody& body);
common::Json write_record(const AgentWorkspaceBody& body);

}  // namespace hm_client::launcher::types
