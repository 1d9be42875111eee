#pragma once

// The launcher preferences the service answers every launcher route with,
// and the three bodies the client writes: the service's own records.

#include "hm_records/launcher.hpp"

namespace hm_client::launcher::types {

using hm_records::launcher::AgentProfileBody;
using hm_records::launcher::AgentWorkspaceBody;
using hm_records::launcher::LauncherAgentPreferenceSummary;
using hm_records::launcher::LauncherPreferencesResponse;
using hm_records::launcher::SelectedAgentBody;

}  // namespace hm_client::launcher::types
