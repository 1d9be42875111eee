#include "hm_tui/data.hpp"

#include "hm_client/ops.hpp"

#include <ctime>

namespace hm_tui::data {

namespace ops = hm_client::ops;

int local_offset_minutes() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  if (::localtime_r(&now, &local) == nullptr) return 0;
  return static_cast<int>(local.tm_gmtoff / 60);
}

boost::asio::awaitable<common::Result<DashboardSnapshot>> fetch_snapshot(transport::HttpTransport& transport) {
  DashboardSnapshot snapshot;

  auto info_request = transport.execute(ops::service::service_info());
  auto info = co_await std::move(info_request);
  if (!info.ok()) co_return common::failure(transport::tui_error(info.error()));
  snapshot.service = std::move(*info);

  auto channels_request = transport.execute(ops::runtime::runtime_channels());
  auto channels = co_await std::move(channels_request);
  if (!channels.ok()) co_return common::failure(transport::tui_error(channels.error()));
  snapshot.channels = std::move(*channels);

  auto tunnels_request = transport.execute(ops::runtime::runtime_tunnels());
  auto tunnels = co_await std::move(tunnels_request);
  if (!tunnels.ok()) co_return common::failure(transport::tui_error(tunnels.error()));
  snapshot.tunnels = std::move(*tunnels);

  auto agents_request = transport.execute(ops::runtime::runtime_agent_hosts());
  auto agents = co_await std::move(agents_request);
  if (!agents.ok()) co_return common::failure(transport::tui_error(agents.error()));
  snapshot.agents = std::move(*agents);

  auto sessions_request = transport.execute(ops::sessions::sessions());
  auto sessions = co_await std::move(sessions_request);
  if (!sessions.ok()) co_return common::failure(transport::tui_error(sessions.error()));
  snapshot.sessions = std::move(*sessions);

  auto usage_request = transport.execute(ops::usage::usage_today(local_offset_minutes()));
  auto usage = co_await std::move(usage_request);
  if (usage.ok()) snapshot.usage_today = std::move(*usage);

  co_return snapshot;
}

boost::asio::awaitable<common::Result<hm_client::launcher::types::LauncherPreferencesResponse>>
fetch_launcher_preferences(transport::HttpTransport& transport) {
  auto request = transport.execute(ops::launcher::launcher_preferences());
  auto preferences = co_await std::move(request);
  if (!preferences.ok()) co_return common::failure(transport::tui_error(preferences.error()));
  co_return std::move(*preferences);
}

boost::asio::awaitable<common::Result<AgentPickerSnapshot>> fetch_agent_picker(transport::HttpTransport& transport) {
  AgentPickerSnapshot picker;

  auto preferences_request = fetch_launcher_preferences(transport);
  auto preferences = co_await std::move(preferences_request);
  if (!preferences.ok()) co_return common::failure(transport::tui_error(preferences.error()));
  picker.preferences = std::move(*preferences);

  auto agents_request = transport.execute(ops::runtime::runtime_agents());
  auto agents = co_await std::move(agents_request);
  if (!agents.ok()) co_return common::failure(transport::tui_error(agents.error()));
  picker.agents = std::move(agents->agents);

  auto profiles_request = transport.execute(ops::profiles::model_profiles());
  auto profiles = co_await std::move(profiles_request);
  if (!profiles.ok()) co_return common::failure(transport::tui_error(profiles.error()));
  picker.profiles = std::move(*profiles);

  auto workspaces_request = transport.execute(ops::workspaces::workspaces());
  auto workspaces = co_await std::move(workspaces_request);
  if (!workspaces.ok()) co_return common::failure(transport::tui_error(workspaces.error()));
  picker.workspaces = std::move(workspaces->workspaces);

  std::vector<std::string> agent_ids = picker.preferences->enabled_agents;
  if (agent_ids.empty())
    for (const auto& agent : picker.agents) agent_ids.push_back(agent.id);
  if (agent_ids.empty()) co_return picker;
  std::vector<std::string> paths;
  for (const auto& workspace : picker.workspaces) paths.push_back(workspace.path);
  auto batch = ops::sessions::launch_sessions_batch(std::move(agent_ids), std::move(paths), false, kPickerSessionLimit);
  if (!batch.ok())
    co_return common::failure(transport::TuiError::client(dynamic_cast<const hm_client::ClientError&>(batch.error())));
  auto sessions_request = transport.execute(std::move(*batch));
  auto sessions = co_await std::move(sessions_request);
  if (!sessions.ok()) co_return common::failure(transport::tui_error(sessions.error()));
  picker.launch_sessions = std::move(*sessions);
  co_return picker;
}

}  // namespace hm_tui::data
