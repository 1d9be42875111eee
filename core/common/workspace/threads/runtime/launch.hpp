#pragma once

// What host agents and subagents alike add to their start after their own
// environment: the model profile, its id, the launch preferences.

#include "common/result.hpp"
#include "common/workspace/threads/runtime.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

namespace common::workspace::threads::runtime::launching {

// Appends the profile's pairs and arguments when `profile` routes the agent
// through our credentials, then the profile id variable from `profile_id`,
// then the launch arguments the preferences hold for `agent_id`. A rendering
// failure is -32603 with its whole chain. `start` must outlive the wait.
boost::asio::awaitable<Result<void>> add_profile_and_preferences(AgentStart& start, std::string agent_id,
                                                                 std::string profile,
                                                                 std::optional<std::string> profile_id);

}  // namespace common::workspace::threads::runtime::launching
