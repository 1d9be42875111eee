#pragma once

// The Launch page's one answer: every launcher choice as the launches will
// resolve it, read afresh and never repaired. Also the agent-and-profile
// check the setters run before they store a choice.

#include "common/agent_state.hpp"
#include "common/config/view.hpp"
#include "common/json.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace hollowmere_desktop::profiles::preferences {

// The LauncherPreferences object, members in the window's order; never fails.
common::Json launcher_preferences();

// Agent id to its display summary, for agents that store anything.
common::Json summarize_agent_preferences(const common::config::Config& config,
                                         const common::agent_state::AgentsPrefsFile& prefs);

// The agent's catalog id and the trimmed profile id (none when absent or
// blank). Throws common::Error "unknown agent: '<agent>'", "profile '<id>'
// not found" or "profile '<id>' cannot launch '<agent id>'".
std::pair<std::string, std::optional<std::string>> validate_agent_profile_selection(
    std::string_view agent, std::optional<std::string_view> profile);

}  // namespace hollowmere_desktop::profiles::preferences
