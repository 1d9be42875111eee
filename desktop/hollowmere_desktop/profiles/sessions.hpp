#pragma once

// The resumable sessions the Launch page offers for one agent in one
// workspace: at most 25, newest first, as short summaries.

#include "common/json.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace hollowmere_desktop::profiles::sessions {

inline constexpr std::size_t kSessionLimit = 25;

struct LaunchSessionSummary {
  std::string agent_id;
  std::string session_id;
  std::string title;
  std::string workspace;
  std::uint64_t updated_at = 0;
  std::string short_id;
  bool archived = false;
};

// "agentId", "sessionId", "title", "workspace", "updatedAt", "shortId", "archived".
common::Json write_record(const LaunchSessionSummary& summary);
// The agent by id or alias (unknown ones as given). Never fails.
std::vector<LaunchSessionSummary> list_sessions(std::string_view agent, const std::string& workspace_path,
                                                bool include_archived);
// The answer of `launcher_list_sessions`: always an array.
common::Json sessions_json(const std::vector<LaunchSessionSummary>& sessions);

}  // namespace hollowmere_desktop::profiles::sessions
