#pragma once

// An agent's permission request carried to the chat of the running turn, and
// the answer of that chat's channel carried back.

#include "common/channels/plugin_host.hpp"
#include "common/json.hpp"
#include "common/routing/active_turn.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <utility>

namespace common::channels::permission {

// The protocol's cancelled outcome, without _meta.
Json cancelled_response();

// The response as given, or the cancelled one when it selects an option that
// `request` did not offer: an agent must never act on a choice it did not
// propose.
Json within_offered_options(const Json& request, Json response);

// The RequestPermissionResponse the channel gave, or the cancelled one when
// no turn runs, the turn is cancelled or ends, the request is withdrawn or
// the answer selects an option the request did not offer.
// Throws json_rpc::RpcError (method not found) for a request without
// options. `extra` is added as a top-level member of the request shown.
boost::asio::awaitable<Json> forward_permission_request(const plugin_host::PluginHost& host,
                                                        const routing::ActiveTurnTarget& turn, Json request,
                                                        std::optional<std::pair<std::string, Json>> extra);

}  // namespace common::channels::permission
