#pragma once

// The client's records of the service's runtime lists: tunnels, channel
// plug-ins, enabled agents and running agent hosts, the service's own
// records. Read only, from the answers of the runtime routes and the frames
// of the state sockets.

#include "hm_records/runtime.hpp"

namespace hm_client::runtime::types {

using hm_records::runtime::AgentAttachedRoute;
using hm_records::runtime::AgentInfo;
using hm_records::runtime::AgentRuntime;
using hm_records::runtime::AgentsConfig;
using hm_records::runtime::ChannelRuntime;
using hm_records::runtime::ChannelStatus;
using hm_records::runtime::TunnelRuntime;
using hm_records::runtime::TunnelStatus;

}  // namespace hm_client::runtime::types
