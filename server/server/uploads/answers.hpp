#pragma once

#include "server/http/refusal.hpp"
#include "server/http/request.hpp"

#include <string>
#include <string_view>

namespace server::uploads {

using http::Refusal;

// The head of every file answer: 200, the media type, "nosniff" and the
// content disposition. Throws Refusal (500) for a type that cannot be a
// header value.
http::Response file_response_head(std::string_view name, std::string_view type, bool inline_asked);

}  // namespace server::uploads
