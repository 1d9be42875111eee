#include "hm_client/launcher/types.hpp"

namespace hm_client::launcher::types {

using common::Json;

void read_record(const common::record::Value& v, LauncherAgentPreferenceSummary& out) {
  common::record::Fields("LauncherAgentPreferenceSummary")
      .opt_by_name("profileId", out.profile_id)
      .opt_by_name("workspace", out.workspace)
      .opt_by_name("executablePath", out.executable_path)
      .opt("launchArgs", out.launch_args)
      .read(v);
}

void read_record(const common::record::Value& v, LauncherPreferencesResponse& out) {
  common::record::Fields("LauncherPreferencesResponse")
      .req("selectedAgent", out.selected_agent)
      .req("defaultAgent", out.default_agent)
      .opt_by_name("defaultProfileId", out.default_profile_id)
      .req("enabledAgents", out.enabled_agents)
      .req("agentPreferences", out.agent_preferences)
      .req("localAgentApiEnabled", out.local_agent_api_enabled)
      .req("profileConnections", out.profile_connections)
      .read(v);
}

Json write_record(const AgentProfileBody& body) {
  Json out = Json::object();
  out["agentId"] = body.agent_id;
  out["profileId"] = body.profile_id ? Json(*body.profile_id) : Json(nullptr);
  return out;
}

Json write_record(const SelectedAgentBody& body) {
  Json out = Json::object();
  out["agentId"] = body.agent_id;
  return out;
}

Json write_record(const AgentWorkspaceBody& body) {
  Json out = Json::object();
  out["agentId"] = body.agent_id;
  out["workspace"] = body.workspace;
  return out;
}

}  // namespace hm_client::launcher::types
