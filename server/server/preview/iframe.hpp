#pragma once

// The owner app: the browser dashboard's entry page, which shows previews in
// frames, answered with a policy that admits exactly the addresses it frames.

#include "common/previews/types.hpp"
#include "server/http/request.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace server::preview::iframe {

// `host`: the loopback name a browser on this machine used, whose
// development servers the page frames directly; none for other browsers.
http::Response render_owner_app(std::string html,
                                const std::vector<common::previews::types::PreviewSnapshot>& snapshots,
                                const std::optional<std::string>& host);

}  // namespace server::preview::iframe
