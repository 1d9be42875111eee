#include "hm_client/runtime/requests.hpp"

namespace hm_client::runtime::requests {

common::Result<std::vector<types::TunnelRuntime>> decode_tunnels(const ResponseSpec& response) {
  return decode_json<std::vector<types::TunnelRuntime>>(response);
}

common::Result<std::vector<types::ChannelRuntime>> decode_channels(const ResponseSpec& response) {
  return decode_json<std::vector<types::ChannelRuntime>>(response);
}

common::Result<types::AgentsConfig> decode_agents(const ResponseSpec& response) {
  return decode_json<types::AgentsConfig>(response);
}

common::Result<std::vector<types::AgentRuntime>> decode_agents_runtime(const ResponseSpec& response) {
  return decode_json<std::vector<types::AgentRuntime>>(response);
}

}  // namespace hm_client::runtime::requests
