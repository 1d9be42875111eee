#pragma once

// Addresses of the local model-API bridge's routes on the loopback address:
// "http://127.0.0.1:<port>/hm/local-api/<profile id>/<scope>/<target kind>".
// The parts are inserted as they are: ids and kinds are restricted tokens.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace common::profiles::bridge_url {

// The local service's port when nothing says otherwise.
inline constexpr uint16_t kDefaultPort = 12358;

std::string local_api_base(uint16_t port, std::string_view profile_id, std::string_view scope,
                           std::string_view target_api_type);
// local_api_base followed by "/v1".
std::string local_api_v1_base(uint16_t port, std::string_view profile_id, std::string_view scope,
                              std::string_view target_api_type);
std::string local_api_base_with_suffix(uint16_t port, std::string_view profile_id, std::string_view scope,
                                       std::string_view target_api_type, std::string_view suffix);

// A call names the workspace of the thread whose agent makes it in its
// route's scope, "<scope>~<workspace id>", so that the bridge knows it
// without looking the thread up. "~" is in no scope the bridge takes.
inline constexpr char kWorkspaceMark = '~';
std::string scope_in_workspace(std::string_view scope, std::string_view workspace_id);

struct ScopeParts {
  std::string_view scope;
  std::optional<std::string_view> workspace;
};
// The scope and the workspace of a route's scope segment. A workspace part
// that is no id (1-64 ASCII letters, digits, "_" or "-") is left in the
// scope, which the bridge then refuses.
ScopeParts split_scope(std::string_view route_scope);

}  // namespace common::profiles::bridge_url
