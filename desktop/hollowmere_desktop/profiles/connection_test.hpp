#pragma once

// The profile editor's connection test: one tiny, non-streamed generation
// request per enabled API kind of an unsaved profile, straight to the
// provider, judged only by a non-empty 2xx answer. Nothing is stored.

#include "common/json.hpp"
#include "common/profiles/catalog.hpp"
#include "common/profiles/schema.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hollowmere_desktop::profiles::test_connection {

using common::profiles::catalog::EndpointDef;
using common::profiles::catalog::ProviderCatalog;
using common::profiles::schema::ProfileDef;

inline constexpr std::chrono::seconds kRequestLimit{45};
inline constexpr std::size_t kErrorBodyChars = 360;

struct TestedEndpoint {
  std::string api_type;
  std::string url;
  bool operator==(const TestedEndpoint&) const = default;
};

// {"testedEndpoints":[{"apiType","url"},...]}
common::Json to_json(const std::vector<TestedEndpoint>& tested);

// The whole test of a draft (its id is ignored). Throws common::Error with the
// text the window shows; a failure while testing one API kind is prefixed
// with that kind.
boost::asio::awaitable<std::vector<TestedEndpoint>> test_connection(ProfileDef draft);

// The steps, each throwing common::Error without the API-kind prefix.
const EndpointDef& selected_endpoint(const ProfileDef& profile, const ProviderCatalog& provider,
                                     std::string_view api_kind);
std::string selected_model(const ProfileDef& profile, const EndpointDef& endpoint, std::string_view api_kind);
common::Json test_payload(std::string_view api_kind, std::string_view model);
std::string test_url(std::string_view api_kind, std::string_view base_url, const EndpointDef& endpoint,
                     std::string_view model);
// Authentication headers in the order they are sent.
std::vector<std::pair<std::string, std::string>> auth_headers(std::string_view api_kind, const EndpointDef& endpoint,
                                                              std::string_view api_key);
// White space runs folded to one blank; past 360 characters cut, with "...".
std::string compact_error_body(std::string_view body);

// The proxy the standard variables name for a URL of this scheme, and their
// no-proxy list: the lower-case and the upper-case spelling of each alike
// (lower case first), ALL_PROXY when the scheme's own is unset.
struct SystemProxy {
  std::string url;
  std::optional<std::string> no_proxy;
};
std::optional<SystemProxy> system_proxy_for(std::string_view scheme);

}  // namespace hollowmere_desktop::profiles::test_connection
