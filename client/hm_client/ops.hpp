#pragma once

// The route operations: the only place where the client picks a route of
// the local service. Each gives the whole description (method, path below
// the base URL, body, bearer token, answer reader); the ones with a body
// fail only with Encode.

#include "common/result.hpp"
#include "hm_client/http.hpp"
#include "hm_client/launcher/types.hpp"
#include "hm_client/profiles.hpp"
#include "hm_client/runtime/types.hpp"
#include "hm_client/service.hpp"
#include "hm_client/sessions/types.hpp"
#include "hm_client/usage.hpp"
#include "hm_client/workspaces.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace hm_client::ops {

namespace service {
RequestSpec<hm_client::service::ServiceInfoResponse> service_info();
}

namespace workspaces {
RequestSpec<hm_client::workspaces::WorkspacesResponse> workspaces();
}

namespace usage {
// The totals of the caller's today, its offset from UTC given in minutes.
RequestSpec<hm_client::usage::UsageTotals> usage_today(int offset_minutes);
}  // namespace usage

namespace profiles {
RequestSpec<std::vector<hm_client::profiles::ModelProfileSummary>> model_profiles();
}

namespace runtime {
RequestSpec<hm_client::runtime::types::AgentsConfig> runtime_agents();
RequestSpec<std::vector<hm_client::runtime::types::TunnelRuntime>> runtime_tunnels();
RequestSpec<std::vector<hm_client::runtime::types::ChannelRuntime>> runtime_channels();
RequestSpec<std::vector<hm_client::runtime::types::AgentRuntime>> runtime_agent_hosts();
}  // namespace runtime

namespace sessions {
RequestSpec<std::vector<hm_client::sessions::types::SessionListItem>> sessions();
common::Result<RequestSpec<std::vector<hm_client::sessions::types::LaunchSessionInfo>>> launch_sessions_batch(
    std::vector<std::string> agent_ids, std::vector<std::string> workspace_paths, std::optional<bool> include_archived,
    std::optional<std::uint64_t> limit);
}  // namespace sessions

namespace launcher {
using Preferences = hm_client::launcher::types::LauncherPreferencesResponse;
RequestSpec<Preferences> launcher_preferences();
common::Result<RequestSpec<Preferences>> launcher_set_agent_profile(std::string agent_id,
                                                                    std::optional<std::string> profile_id);
common::Result<RequestSpec<Preferences>> launcher_set_selected_agent(const std::string& agent_id);
common::Result<RequestSpec<Preferences>> launcher_set_agent_workspace(const std::string& agent_id,
                                                                      const std::string& workspace);
}  // namespace launcher

}  // namespace hm_client::ops
