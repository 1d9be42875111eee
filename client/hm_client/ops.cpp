#include "hm_client/ops.hpp"

#include "hm_client/launcher/requests.hpp"
#include "hm_client/runtime/requests.hpp"
#include "hm_client/sessions/launch.hpp"
#include "hm_client/sessions/pty.hpp"

namespace hm_client::ops {

namespace {

template <class T>
RequestSpec<T> get(std::string path, Decoder<T> decode) {
  RequestParts parts;
  parts.path = std::move(path);
  return with_decoder<T>(std::move(parts), decode);
}

}  // namespace

namespace service {
RequestSpec<hm_client::service::ServiceInfoResponse> service_info() {
  return get("/api/service/info", &hm_client::service::decode_info);
}
}  // namespace service

namespace workspaces {
RequestSpec<hm_client::workspaces::WorkspacesResponse> workspaces() {
  return get("/api/workspaces", &hm_client::workspaces::decode_list);
}
}  // namespace workspaces

namespace usage {
RequestSpec<hm_client::usage::UsageTotals> usage_today(int offset_minutes) {
  return get("/api/usage?offset_minutes=" + std::to_string(offset_minutes), &hm_client::usage::decode_totals);
}
}  // namespace usage

namespace profiles {
RequestSpec<std::vector<hm_client::profiles::ModelProfileSummary>> model_profiles() {
  return get("/api/model-profiles", &hm_client::profiles::decode_model_profiles);
}
}  // namespace profiles

namespace runtime {
namespace requests = hm_client::runtime::requests;
RequestSpec<hm_client::runtime::types::AgentsConfig> runtime_agents() {
  return get("/api/agents", &requests::decode_agents);
}
RequestSpec<std::vector<hm_client::runtime::types::TunnelRuntime>> runtime_tunnels() {
  return get("/api/tunnels", &requests::decode_tunnels);
}
RequestSpec<std::vector<hm_client::runtime::types::ChannelRuntime>> runtime_channels() {
  return get("/api/channels", &requests::decode_channels);
}
RequestSpec<std::vector<hm_client::runtime::types::AgentRuntime>> runtime_agent_hosts() {
  return get("/api/agents/runtime", &requests::decode_agents_runtime);
}
}  // namespace runtime

namespace sessions {
RequestSpec<std::vector<hm_client::sessions::types::SessionListItem>> sessions() {
  return get("/api/sessions", &hm_client::sessions::pty::decode_list);
}
common::Result<RequestSpec<std::vector<hm_client::sessions::types::LaunchSessionInfo>>> launch_sessions_batch(
    std::vector<std::string> agent_ids, std::vector<std::string> workspace_paths, std::optional<bool> include_archived,
    std::optional<std::uint64_t> limit) {
  return with_decoder(hm_client::sessions::launch::list_launch_sessions_batch(
                          std::move(agent_ids), std::move(workspace_paths), include_archived, limit),
                      &hm_client::sessions::launch::decode_launch_sessions);
}
}  // namespace sessions

namespace launcher {
namespace requests = hm_client::launcher::requests;
namespace types = hm_client::launcher::types;
RequestSpec<Preferences> launcher_preferences() {
  return get("/api/launcher/preferences", &requests::decode_preferences);
}
common::Result<RequestSpec<Preferences>> launcher_set_agent_profile(std::string agent_id,
                                                                    std::optional<std::string> profile_id) {
  return with_decoder(requests::launcher_put("/api/launcher/agent-profile",
                                             types::AgentProfileBody{std::move(agent_id), std::move(profile_id)}),
                      &requests::decode_preferences);
}
common::Result<RequestSpec<Preferences>> launcher_set_selected_agent(const std::string& agent_id) {
  return with_decoder(requests::set_selected_agent(agent_id), &requests::decode_preferences);
}
common::Result<RequestSpec<Preferences>> launcher_set_agent_workspace(const std::string& agent_id,
                                                                      const std::string& workspace) {
  return with_decoder(requests::set_agent_workspace(agent_id, workspace), &requests::decode_preferences);
}
}  // namespace launcher

}  // namespace hm_client::ops
