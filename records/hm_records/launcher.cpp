/*
 * Converts the launcher's preferences and the bodies that change them between structs and JSON
 * with camelCase keys. Writers build an object key by key; readers bind each key to a struct field
 * through Fields and then read them in one go. The response nests one summary per agent, and the
 * two treat a missing value differently: a summary drops the key, the response keeps it.
 */
#include "hm_records/launcher.hpp"

namespace hm_records::launcher {

using common::Json;
using common::record::Fields;
using common::record::Value;

// With only a workspace of "/w" set the result is {"workspace":"/w"}; with nothing set it is {},
// still an object.
Json write_record(const LauncherAgentPreferenceSummary& in) {
  Json out = Json::object();
  if (in.profile_id) out["profileId"] = *in.profile_id;
  if (in.workspace) out["workspace"] = *in.workspace;
  if (in.executable_path) out["executablePath"] = *in.executable_path;
  // A Json has no separate absent state here, so null stands for it and is never written.
  if (!in.launch_args.is_null()) out["launchArgs"] = in.launch_args;
  return out;
}

Json write_record(const LauncherPreferencesResponse& in) {
  Json out = Json::object();
  out["selectedAgent"] = in.selected_agent;
  out["defaultAgent"] = in.default_agent;
  // Goes through the optional's writer instead of an if, so the key is there even without a
  // profile.
  out["defaultProfileId"] = common::record::write(in.default_profile_id);
  out["enabledAgents"] = common::record::write(in.enabled_agents);
  // Built as an object so that no agents gives {} and not null. The map hands the agents over
  // sorted by name, whatever order they were added in.
  Json preferences = Json::object();
  for (const auto& [agent, summary] : in.agent_preferences) preferences[agent] = write_record(summary);
  out["agentPreferences"] = std::move(preferences);
  out["localAgentApiEnabled"] = in.local_agent_api_enabled;
  out["localAgentApiAgents"] = common::record::write(in.local_agent_api_agents);
  out["profileConnections"] = in.profile_connections;
  return out;
}

Json write_record(const AgentProfileBody& in) {
  Json out = Json::object();
  out["agentId"] = in.agent_id;
  out["profileId"] = common::record::write(in.profile_id);
  return out;
}

Json write_record(const SelectedAgentBody& in) {
  Json out = Json::object();
  out["agentId"] = in.agent_id;
  return out;
}

Json write_record(const AgentWorkspaceBody& in) {
  Json out = Json::object();
  out["agentId"] = in.agent_id;
  out["workspace"] = in.workspace;
  return out;
}

// No key is required, so an empty object is a valid summary.
void read_record(const Value& v, LauncherAgentPreferenceSummary& out) {
  Fields("LauncherAgentPreferenceSummary")
      .opt_by_name("profileId", out.profile_id)
      .opt_by_name("workspace", out.workspace)
      .opt_by_name("executablePath", out.executable_path)
      .opt("launchArgs", out.launch_args)
      .read(v);
}

// Agent names become the keys of agent_preferences. When localAgentApiAgents is missing, the list
// in out is left as it was, so it reads as empty only into a fresh struct.
void read_record(const Value& v, LauncherPreferencesResponse& out) {
  Fields("LauncherPreferencesResponse")
      .req("selectedAgent", out.selected_agent)
      .req("defaultAgent", out.default_agent)
      .opt_by_name("defaultProfileId", out.default_profile_id)
      .req("enabledAgents", out.enabled_agents)
      .req("agentPreferences", out.agent_preferences)
      .req("localAgentApiEnabled", out.local_agent_api_enabled)
      .req("profileConnections", out.profile_connections)
      .read(v);
  // By name only: the positional form has no place for it.
  if (v.is_object())
    if (auto agents = v.find("localAgentApiAgents")) common::record::read(*agents, out.local_agent_api_agents);
}

// Only the agent is required; a body without profileId is accepted although the writer puts the
// key in each time.
void read_record(const Value& v, AgentProfileBody& out) {
  Fields("AgentProfileBody").req("agentId", out.agent_id).opt_by_name("profileId", out.profile_id).read(v);
}

void read_record(const Value& v, SelectedAgentBody& out) {
  Fields("SelectedAgentBody").req("agentId", out.agent_id).read(v);
}

void read_record(const Value& v, AgentWorkspaceBody& out) {
  Fields("AgentWorkspaceBody").req("agentId", out.agent_id).req("workspace", out.workspace).read(v);
}

}  // namespace hm_records::launcher
