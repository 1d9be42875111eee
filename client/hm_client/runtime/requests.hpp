#pragma once

// Answer readers of the runtime routes.

#include "common/result.hpp"
#include "hm_client/http.hpp"
#include "hm_client/runtime/types.hpp"

#include <vector>

namespace hm_client::runtime::requests {

common::Result<std::vector<types::TunnelRuntime>> decode_tunnels(const ResponseSpec& response);
common::Result<std::vector<types::ChannelRuntime>> decode_channels(const ResponseSpec& response);
common::Result<types::AgentsConfig> decode_agents(const ResponseSpec& response);
common::Result<std::vector<types::AgentRuntime>> decode_agents_runtime(const ResponseSpec& response);

}  // namespace hm_client::runtime::requests
