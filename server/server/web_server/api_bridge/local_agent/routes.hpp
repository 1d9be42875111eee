#pragma once

// The local agent API's routes: an installed coding agent answering the
// OpenAI responses, OpenAI chat completions and Anthropic messages formats
// under "/hm/local-agent/{agent_id}/{profile_id}/v1/...", and listing its
// models. The client key and the gate are checked before the body is read.

#include "common/result.hpp"
#include "server/http/request.hpp"
#include "server/http/router.hpp"
#include "server/web_server/api_bridge/errors.hpp"
#include "server/web_server/app_state.hpp"
#include "server/web_server/routes.hpp"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace server::web_server::api_bridge::local_agent {

class LocalAgentService;

// The canonical agent id; fails with a 503, 400 or 403 refusal.
common::Result<std::string> local_agent_gate(std::string_view agent_id);
// Fails with a 429 refusal for a profile that means no profile.
common::Result<void> check_managed_profile(std::string_view profile_id);
// The header's first value, trimmed, when it is all tab and printable ASCII
// and not blank.
std::optional<std::string> header_value(const http::Fields& headers, std::string_view name);
std::filesystem::path request_workspace(const http::Fields& headers);

// The guards of the four routes, in order: the client key (the local agent
// API token or the service token), then the gate and the profile refusal.
http::Guard require_local_agent_credential(LocalAgentCredential credential);
std::optional<http::Response> admission_guard(const http::Request& request);

boost::asio::awaitable<http::Reply> handle_local_agent_request(LocalAgentService& service, std::string agent_id,
                                                               std::string profile_id, const http::Fields& headers,
                                                               const std::string& body, BridgeProtocol protocol);

std::optional<http::Handler> handler_for(const MountedRoute& route, const SharedAppState& state);

}  // namespace server::web_server::api_bridge::local_agent
