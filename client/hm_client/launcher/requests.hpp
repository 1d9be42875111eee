#pragma once

// The launcher preference writes and the one reader of every launcher answer.

#include "common/result.hpp"
#include "hm_client/http.hpp"
#include "hm_client/launcher/types.hpp"

#include <string>

namespace hm_client::launcher::requests {

common::Result<types::LauncherPreferencesResponse> decode_preferences(const ResponseSpec& response);

// A PUT of `body` to `path` with the bearer token, or Encode.
template <class Body>
common::Result<RequestParts> launcher_put(std::string path, const Body& body) {
  return checked_request_with_body(HttpMethod::Put, std::move(path), write_record(body));
}

common::Result<RequestParts> set_selected_agent(const std::string& agent_id);
common::Result<RequestParts> set_agent_workspace(const std::string& agent_id, const std::string& workspace);

}  // namespace hm_client::launcher::requests
