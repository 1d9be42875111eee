#include "hollowmere_desktop/profiles/sessions.hpp"

#include "common/launch_sessions/listing.hpp"
#include "common/resources/agents.hpp"

namespace hollowmere_desktop::profiles::sessions {

common::Json write_record(const LaunchSessionSummary& summary) {
  common::Json out = common::Json::object();
  out["agentId"] = summary.agent_id;
  out["sessionId"] = summary.session_id;
  out["title"] = summary.title;
  out["workspace"] = summary.workspace;
  out["updatedAt"] = summary.updated_at;
  out["shortId"] = summary.short_id;
  out["archived"] = summary.archived;
  return out;
}

std::vector<LaunchSessionSummary> list_sessions(std::string_view agent, const std::string& workspace_path,
                                                bool include_archived) {
  const auto* known = common::resources::agent_by_alias(agent);
  const std::string agent_id = known ? known->id : std::string(agent);
  std::vector<LaunchSessionSummary> out;
  for (auto& session : common::launch_sessions::list_for_agent_workspace_with_archived(
           agent_id, workspace_path, kSessionLimit, include_archived)) {
    LaunchSessionSummary summary;
    summary.short_id = common::launch_sessions::short_id(session.session_id);
    summary.agent_id = std::move(session.agent_id);
    summary.session_id = std::move(session.session_id);
    summary.title = std::move(session.title);
    summary.workspace = std::move(session.workspace);
    summary.updated_at = session.updated_at;
    summary.archived = session.archived;
    out.push_back(std::move(summary));
  }
  return out;
}

common::Json sessions_json(const std::vector<LaunchSessionSummary>& sessions) {
  common::Json out = common::Json::array();
  for (const auto& session : sessions) out.push_back(write_record(session));
  return out;
}

}  // namespace hollowmere_desktop::profiles::sessions
