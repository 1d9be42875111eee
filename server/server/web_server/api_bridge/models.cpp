/*
 * Builds the model listing for one profile and target kind. The endpoint lookup supplies the
 * profile, the route scope selects the client's preference, and each resulting route becomes one
 * entry with its metadata. Either failed check ends the request with a JSON error before any
 * listing is built.
 */
#include "server/web_server/api_bridge/models.hpp"

#include "common/profiles/connections.hpp"
#include "server/web_server/api_bridge/caller.hpp"
#include "server/web_server/api_bridge/endpoint.hpp"
#include "server/web_server/api_bridge/errors.hpp"
#include "server/web_server/api_bridge/model.hpp"

namespace server::web_server::api_bridge {

using common::Json;
namespace connections = common::profiles::connections;

http::Response models_handler(std::string_view profile_id, std::string_view target_api_type,
                              const std::optional<std::string>& route_scope,
                              const std::optional<std::string>& manual_scope, bool image_input) {
  auto endpoint = upstream_endpoint(profile_id, target_api_type);
  if (!endpoint) return json_error(endpoint.error());
  const auto& profile = endpoint->profile;
  if (manual_scope) {
    if (auto checked = validate_manual_scope(*manual_scope); !checked) return json_error(checked.error());
  }
  // Stays empty without a scope, or when the scope yields no client kind or enabled preference;
  // the route lookup then receives null.
  std::optional<ProfileBridgePreference> preference;
  if (route_scope) {
    if (auto client = client_api_type_from_scope(*route_scope))
      preference = bridge_route_preference(profile, route_scope, *client, target_api_type);
  }
  Json data = Json::array();
  for (const auto& route :
       connections::bridge_model_routes(profile, preference ? &*preference : nullptr, target_api_type))
    data.push_back(connections::bridge_model_listing_entry(
        profile, route, bridge_model_metadata(profile, target_api_type, route), image_input));
  // An entry without a string id gives null, so the first and last ids are each a string or null.
  const auto id_of = [](const Json& entry) {
    const auto id = entry.find("id");
    return id != entry.end() && id->is_string() ? *id : Json(nullptr);
  };
  // Both ids must be read before the array is moved into the answer. A single entry supplies both;
  // an empty list gives null twice.
  Json first = data.empty() ? Json(nullptr) : id_of(data.front());
  Json last = data.empty() ? Json(nullptr) : id_of(data.back());
  Json list = Json::object();
  list["object"] = "list";
  list["data"] = std::move(data);
  list["has_more"] = false;
  list["first_id"] = std::move(first);
  list["last_id"] = std::move(last);
  return http::json(http::Status::ok, list);
}

}  // namespace server::web_server::api_bridge
