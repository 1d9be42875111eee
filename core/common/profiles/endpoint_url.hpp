#pragma once

// Joining a provider's base URL and a protocol path.

#include <string>
#include <string_view>

namespace common::profiles::endpoint_url {

// The base without trailing "/", one "/", the path without leading "/". With
// `append_v1`, "/v1" goes in between unless the base's last segment is
// already a version ("v1", "v2beta", "v1alpha": lower-case "v", digits, then
// nothing, "beta" or "alpha").
std::string join_protocol_endpoint(std::string_view base_url, std::string_view endpoint_path, bool append_v1);

// The base without trailing "/", then "/v1" unless its last segment is
// already a version, as `join_protocol_endpoint` puts it between.
std::string versioned_base(std::string_view base_url);

}  // namespace common::profiles::endpoint_url
