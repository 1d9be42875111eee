#pragma once

// The four state streams of the service: each text frame is the whole
// current list (tunnels, channel plug-ins, terminal sessions, running agent
// hosts) as a JSON array, read by the same records as the list routes.
// Nothing is incremental; a frame replaces the list before it.

#include "common/json.hpp"
#include "common/result.hpp"
#include "hm_client/endpoint.hpp"
#include "hm_client/runtime/types.hpp"
#include "hm_client/sessions/types.hpp"

#include <vector>

namespace hm_client::events::snapshots {

// "/ws/tunnels", "/ws/channels", "/ws/sessions", "/ws/agents/runtime", each
// with the token.
endpoint::SocketSpec tunnels_ws();
endpoint::SocketSpec channels_ws();
endpoint::SocketSpec sessions_ws();
endpoint::SocketSpec agents_runtime_ws();

// Decode when the frame is no array or an element does not read; never a
// part of the list.
common::Result<std::vector<runtime::types::TunnelRuntime>> decode_tunnels_event(const common::Json& value);
common::Result<std::vector<runtime::types::ChannelRuntime>> decode_channels_event(const common::Json& value);
common::Result<std::vector<sessions::types::SessionListItem>> decode_sessions_event(const common::Json& value);
common::Result<std::vector<runtime::types::AgentRuntime>> decode_agents_runtime_event(const common::Json& value);

}  // namespace hm_client::events::snapshots
