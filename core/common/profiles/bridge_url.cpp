/*
 * Builds the loopback URLs of the bridge and moves a workspace id into and out of their scope
 * segment. Both base builders go through one formatter, so the path layout is set in a single
 * place. split_scope undoes scope_in_workspace for workspace ids that pass its check.
 */
#include "common/profiles/bridge_url.hpp"

#include <fmt/format.h>

namespace common::profiles::bridge_url {

std::string local_api_base(uint16_t port, std::string_view profile_id, std::string_view scope,
                           std::string_view target_api_type) {
  return local_api_base_with_suffix(port, profile_id, scope, target_api_type, "");
}

std::string local_api_v1_base(uint16_t port, std::string_view profile_id, std::string_view scope,
                              std::string_view target_api_type) {
  return local_api_base_with_suffix(port, profile_id, scope, target_api_type, "/v1");
}

std::string local_api_base_with_suffix(uint16_t port, std::string_view profile_id, std::string_view scope,
                                       std::string_view target_api_type, std::string_view suffix) {
  return fmt::format("http://127.0.0.1:{}/hm/local-api/{}/{}/{}{}", port, profile_id, scope, target_api_type, suffix);
}

std::string scope_in_workspace(std::string_view scope, std::string_view workspace_id) {
  return fmt::format("{}{}{}", scope, kWorkspaceMark, workspace_id);
}

ScopeParts split_scope(std::string_view route_scope) {
  // The last mark counts: "a~b~w1" splits into "a~b" and "w1", and "~w1" gives an empty scope.
  const auto mark = route_scope.rfind(kWorkspaceMark);
  if (mark == std::string_view::npos) return {route_scope, std::nullopt};
  const auto workspace = route_scope.substr(mark + 1);
  bool id = !workspace.empty() && workspace.size() <= 64;
  for (const char c : workspace)
    id = id && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-');
  if (!id) return {route_scope, std::nullopt};
  // Both parts are views into route_scope, so its text must outlive the result.
  return {route_scope.substr(0, mark), workspace};
}

}  // namespace common::profiles::bridge_url
