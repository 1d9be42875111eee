#include "hm_client/sessions/launch.hpp"

namespace hm_client::sessions::launch {

using common::Json;

Json write_record(const LaunchSessionsBatchBody& body) {
  Json out = Json::object();
  out["agent_ids"] = body.agent_ids;
  out["workspace_paths"] = body.workspace_paths;
  out["include_archived"] = body.include_archived ? Json(*body.include_archived) : Json(nullptr);
  out["limit"] = body.limit ? Json(*body.limit) : Json(nullptr);
  return out;
}

common::Result<RequestParts> list_launch_sessions_batch(std::vector<std::string> agent_ids,
                                                        std::vector<std::string> workspace_paths,
                                                        std::optional<bool> include_archived,
                                                        std::optional<std::uint64_t> limit) {
  const LaunchSessionsBatchBody body{std::move(agent_ids), std::move(workspace_paths), include_archived, limit};
  return checked_request_with_body(HttpMethod::Post, "/api/launch-sessions", write_record(body));
}

common::Result<std::vector<types::LaunchSessionInfo>> decode_launch_sessions(const ResponseSpec& response) {
  return decode_json<std::vector<types::LaunchSessionInfo>>(response);
}

}  // namespace hm_client::sessions::launch
