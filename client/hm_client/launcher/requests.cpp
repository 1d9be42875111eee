#include "hm_client/launcher/requests.hpp"

namespace hm_client::launcher::requests {

common::Result<types::LauncherPreferencesResponse> decode_preferences(const ResponseSpec& response) {
  return decode_json<types::LauncherPreferencesResponse>(response);
}

common::Result<RequestParts> set_selected_agent(const std::string& agent_id) {
  return launcher_put("/api/launcher/selected-agent", types::SelectedAgentBody{agent_id});
}

common::Result<RequestParts> set_agent_workspace(const std::string& agent_id, const std::string& workspace) {
  return launcher_put("/api/launcher/agent-workspace", types::AgentWorkspaceBody{agent_id, workspace});
}

}  // namespace hm_client::launcher::requests
