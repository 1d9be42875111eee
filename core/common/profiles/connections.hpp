#pragma once

// How a coding agent reaches a model profile: the API kinds each agent's
// client speaks, the recommended kinds and bridge targets, and the clean-up of
// a connection preference before the profile store keeps it.

#include "common/agent_state.hpp"
#include "common/profiles/schema.hpp"

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace common::profiles::connections {

// The API kinds the agent's client speaks, in its order of preference; empty
// for an agent without a client of its own. Ids are compared exactly.
std::span<const std::string_view> agent_client_api_types(std::string_view agent_id);

// The agent's first client kind that the profile enables, else its first
// client kind; nothing for an agent without client kinds.
std::optional<std::string> recommended_client_api_type(const schema::ProfileDef& profile, std::string_view agent_id);

// The first candidate target for this agent and client kind that is among
// `enabled_api_types`; nothing when there is none.
std::optional<std::string> recommended_bridge_target(std::span<const std::string> enabled_api_types,
                                                     std::string_view agent_id, std::string_view client_api_type);

// Why the bridge cannot forward to `target` for this profile, or nothing when
// it can: "profile '{}' does not expose api kind '{}'", "api kind '{}' cannot
// be used as a bridge target".
std::optional<std::string> validate_bridge_target(const schema::ProfileDef& profile, std::string_view target);

// Header names trimmed, blank names dropped, values as given; of names that
// trim alike, the one whose untrimmed name sorts last wins.
std::map<std::string, std::string> prune_bridge_headers(std::map<std::string, std::string> headers);

// The preference as it is stored for the agent in the profile: the selected
// kind filled in and checked, bridge keys and targets trimmed and checked,
// blank models and headers dropped. Throws common::Error with the reason
// ("unsupported connection target: '{}'", "{} does not support api kind '{}'",
// "profile '{}' has no API kind that can be used as a bridge target", or a
// text of validate_bridge_target).
agent_state::ProfileConnectionPreference sanitize_profile_connection_preference(
    const schema::ProfileDef& profile, std::string_view agent_id, agent_state::ProfileConnectionPreference preference);

}  // namespace common::profiles::connections
