#pragma once

// The last repairs of an upstream body before it is sent: an Anthropic
// request always carries a token limit, a Gemini request loses the route
// metadata only the bridge needed, and a chat-completions request has its
// image and text parts in the one shape chat providers accept.

#include "common/json.hpp"
#include "server/web_server/api_bridge/errors.hpp"

#include <optional>
#include <string_view>

namespace server::web_server::api_bridge::normalization {

inline constexpr int kDefaultAnthropicMaxTokens = 4096;

void normalize_target_request(common::Json& body, BridgeProtocol upstream);

// {"url"} and, when given, {"detail"}.
common::Json image_url_object(std::string_view url, const common::Json* detail);
// A string, an object with a string "url" (kept whole), or an image nested
// under "image_url" or given as data; none for anything else.
std::optional<common::Json> normalize_image_url_value(const common::Json& value, const common::Json* detail);
std::optional<common::Json> normalize_image_source_object(const common::Json& source, const common::Json* detail);

}  // namespace server::web_server::api_bridge::normalization

namespace server::web_server::api_bridge {
using normalization::normalize_target_request;
}
