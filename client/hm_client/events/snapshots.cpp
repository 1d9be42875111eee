#include "hm_client/events/snapshots.hpp"

#include "hm_client/http.hpp"

namespace hm_client::events::snapshots {

namespace {

endpoint::SocketSpec stream(const char* path) { return {path, true}; }

template <class T>
common::Result<std::vector<T>> decode_list(const common::Json& value) {
  try {
    return common::record::from_value<std::vector<T>>(value);
  } catch (const common::Error& e) {
    return common::failure(decode_error(e));
  }
}

}  // namespace

endpoint::SocketSpec tunnels_ws() { return stream("/ws/tunnels"); }
endpoint::SocketSpec channels_ws() { return stream("/ws/channels"); }
endpoint::SocketSpec sessions_ws() { return stream("/ws/sessions"); }
endpoint::SocketSpec agents_runtime_ws() { return stream("/ws/agents/runtime"); }

common::Result<std::vector<runtime::types::TunnelRuntime>> decode_tunnels_event(const common::Json& value) {
  return decode_list<runtime::types::TunnelRuntime>(value);
}
common::Result<std::vector<runtime::types::ChannelRuntime>> decode_channels_event(const common::Json& value) {
  return decode_list<runtime::types::ChannelRuntime>(value);
}
common::Result<std::vector<sessions::types::SessionListItem>> decode_sessions_event(const common::Json& value) {
  return decode_list<sessions::types::SessionListItem>(value);
}
common::Result<std::vector<runtime::types::AgentRuntime>> decode_agents_runtime_event(const common::Json& value) {
  return decode_list<runtime::types::AgentRuntime>(value);
}

}  // namespace hm_client::events::snapshots
