#pragma once

// The window's changes of the launcher's stored choices: the selected and
// default agent and profile, each agent's profile and launch arguments, how an
// agent reaches a profile, and the local agent API's agents and switch. Each
// checks its arguments, then makes one locked write; a refusal writes
// nothing. All throw common::Error with the text the window shows.

#include "common/agent_state.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hollowmere_desktop::profiles::setters {

inline constexpr std::size_t kMaxLaunchArgs = 64;

// Trimmed, blank entries dropped; "<label> launch args cannot exceed 64
// entries" (counted before dropping) or "... cannot contain line breaks".
std::vector<std::string> sanitize_arg_list(std::string_view label, const std::vector<std::string>& list);
// "terminal" first, then "acp".
common::agent_state::AgentLaunchArgs sanitize_agent_launch_args(const common::agent_state::AgentLaunchArgs& args);
// The id when it is one of the seven connection targets, exactly.
std::string validate_connection_agent_id(std::string_view agent_id);

void set_profile_connection(std::string_view profile_id, std::string_view agent_id,
                            common::agent_state::ProfileConnectionPreference preference);
void set_local_agent_api_agent(std::string_view agent_id, bool enabled);
void set_local_agent_api_enabled(bool enabled);
void set_selected_agent(std::string_view agent_id);
void set_agent_launch_args(std::string_view agent_id, const common::agent_state::AgentLaunchArgs& launch_args);
void set_agent_profile(std::string_view agent_id, std::optional<std::string_view> profile_id);
void set_default(std::string_view agent_id, std::optional<std::string_view> profile_id);

}  // namespace hollowmere_desktop::profiles::setters
