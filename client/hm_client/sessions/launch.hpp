#pragma once

// The batch listing of agents' resumable sessions.

#include "common/json.hpp"
#include "common/result.hpp"
#include "hm_client/http.hpp"
#include "hm_client/sessions/types.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace hm_client::sessions::launch {

// All four keys always written; an absent choice as null.
struct LaunchSessionsBatchBody {
  std::vector<std::string> agent_ids;
  std::vector<std::string> workspace_paths;
  std::optional<bool> include_archived;
  std::optional<std::uint64_t> limit;
};

common::Json write_record(const LaunchSessionsBatchBody& body);

// POST "/api/launch-sessions" with the body, or Encode.
common::Result<RequestParts> list_launch_sessions_batch(std::vector<std::string> agent_ids,
                                                        std::vector<std::string> workspace_paths,
                                                        std::optional<bool> include_archived,
                                                        std::optional<std::uint64_t> limit);

common::Result<std::vector<types::LaunchSessionInfo>> decode_launch_sessions(const ResponseSpec& response);

}  // namespace hm_client::sessions::launch
