#pragma once

// Terminal sessions (GET /hm/api/sessions and the sessions stream) and
// agents' resumable sessions (POST /hm/api/launch-sessions), the service's
// own records.

#include "hm_records/sessions.hpp"

namespace hm_client::sessions::types {

using hm_records::sessions::display_name;
using hm_records::sessions::LaunchSessionInfo;
using hm_records::sessions::PtyExited;
using hm_records::sessions::PtyRunning;
using hm_records::sessions::PtyRunState;
using hm_records::sessions::PtyTool;
using hm_records::sessions::SessionListItem;

}  // namespace hm_client::sessions::types
