#pragma once

// The dashboard's overview in one fetch: the service info and the lists of
// channel plug-ins, tunnels, running agent hosts and terminal sessions.

#include "common/result.hpp"
#include "hm_client/runtime/types.hpp"
#include "hm_client/service.hpp"
#include "hm_client/sessions/types.hpp"
#include "hm_tui/transport.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <vector>

namespace hm_tui::data {

struct DashboardSnapshot {
  std::vector<hm_client::runtime::types::ChannelRuntime> channels;
  std::vector<hm_client::runtime::types::TunnelRuntime> tunnels;
  std::vector<hm_client::runtime::types::AgentRuntime> agents;
  std::vector<hm_client::sessions::types::SessionListItem> sessions;
  std::optional<hm_client::service::ServiceInfoResponse> service;
};

// The five requests one after another; the first failure is the result.
boost::asio::awaitable<common::Result<DashboardSnapshot>> fetch_snapshot(transport::HttpTransport& transport);

}  // namespace hm_tui::data
