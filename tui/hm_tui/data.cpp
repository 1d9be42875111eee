#include "hm_tui/data.hpp"

#include "hm_client/ops.hpp"

namespace hm_tui::data {

namespace ops = hm_client::ops;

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

  co_return snapshot;
}

}  // namespace hm_tui::data
