#pragma once

// The dashboard's overview in one fetch (the service info and the lists of
// channel plug-ins, tunnels, running agent hosts and terminal sessions), and
// the settings popup's data (launcher preferences, agents, model profiles,
// workspaces and the agents' resumable sessions).

#include "common/result.hpp"
#include "hm_client/launcher/types.hpp"
#include "hm_client/profiles.hpp"
#include "hm_client/runtime/types.hpp"
#include "hm_client/service.hpp"
#include "hm_client/sessions/types.hpp"
#include "hm_client/usage.hpp"
#include "hm_client/workspaces.hpp"
#include "hm_tui/transport.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <vector>

namespace hm_tui::data {

// The local time zone's offset from UTC now, in minutes east.
int local_offset_minutes();

struct DashboardSnapshot {
  std::vector<hm_client::runtime::types::ChannelRuntime> channels;
  std::vector<hm_client::runtime::types::TunnelRuntime> tunnels;
  std::vector<hm_client::runtime::types::AgentRuntime> agents;
  std::vector<hm_client::sessions::types::SessionListItem> sessions;
  std::optional<hm_client::service::ServiceInfoResponse> service;
  // The bridge's totals of the user's today; none from a service that does not count them.
  std::optional<hm_client::usage::UsageTotals> usage_today;
};

// The five requests one after another, the first failure the result; then
// today's usage, which may be missing.
boost::asio::awaitable<common::Result<DashboardSnapshot>> fetch_snapshot(transport::HttpTransport& transport);

struct AgentPickerSnapshot {
  std::vector<hm_client::runtime::types::AgentInfo> agents;
  std::vector<hm_client::profiles::ModelProfileSummary> profiles;
  std::vector<hm_client::workspaces::WorkspaceItem> workspaces;
  std::vector<hm_client::sessions::types::LaunchSessionInfo> launch_sessions;
  std::optional<hm_client::launcher::types::LauncherPreferencesResponse> preferences;
};

// The agents' sessions of every workspace, at most this many per agent and
// workspace.
inline constexpr std::uint64_t kPickerSessionLimit = 50;

// Preferences, agents, model profiles, workspaces, then the sessions of the
// enabled agents (else the listed ones) in those workspaces, one after
// another; the first failure is the result.
boost::asio::awaitable<common::Result<AgentPickerSnapshot>> fetch_agent_picker(transport::HttpTransport& transport);
boost::asio::awaitable<common::Result<hm_client::launcher::types::LauncherPreferencesResponse>>
fetch_launcher_preferences(transport::HttpTransport& transport);

}  // namespace hm_tui::data
