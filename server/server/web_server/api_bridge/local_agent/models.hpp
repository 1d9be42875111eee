#pragma once

// The models an installed agent offers: the values of the model option of a
// fresh session of the agent, which is started for the question and shut
// down before the answer.

#include "common/json.hpp"
#include "common/result.hpp"
#include "server/http/request.hpp"
#include "server/web_server/api_bridge/local_agent/turn.hpp"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace server::web_server::api_bridge::local_agent {

// Every model option's values (a select's entries, group by group, then its
// current value), trimmed, each once, in the order first seen.
std::vector<std::string> models_from_acp_config_options(const common::Json& options);
void push_acp_model(std::vector<std::string>& models, std::set<std::string>& seen, std::string_view candidate);

// Fails with the refusal of the agent's start or of its session.
boost::asio::awaitable<common::Result<std::vector<std::string>>> fetch_local_agent_models(const TurnContext& context,
                                                                                          std::string agent_id,
                                                                                          std::string profile_id,
                                                                                          std::filesystem::path cwd);

http::Response local_agent_models_response(const std::string& agent_id, const std::string& profile_id,
                                           const std::vector<std::string>& models);

}  // namespace server::web_server::api_bridge::local_agent
