#pragma once

// Which executable serves an agent: the user's configured executable, the
// cached detection, the managed toolchain; and the agent's command line
// rewritten to run it. Conversions between detection candidates and the
// executable preferences stored with the launcher's choices.

#include "common/agent_detection/records.hpp"
#include "common/agent_state.hpp"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace common::agent_detection {

// The mode text, trimmed, is "managed" in any ASCII case.
bool is_managed_mode(std::string_view toolchain_mode);
// "managed" or "system", from the settings' agent toolchain.
std::string settings_toolchain_mode();

// The first stored candidate whose real path (else path) is the path's key.
std::optional<AgentCandidate> candidate_for_path(const AgentDetection& detection, const std::filesystem::path& path);
// candidate_for_path in the agent's cached detection.
std::optional<AgentCandidate> configured_candidate_from_detection(std::string_view agent_id,
                                                                  const std::filesystem::path& path);

// The user's choice as a candidate: realpath stored or resolved now, the user's default.
AgentCandidate candidate_from_executable_preference(agent_state::AgentExecutablePreference preference);
// How a choice among the listed candidates is stored, under `path`.
agent_state::AgentExecutablePreference executable_preference_from_candidate_path(const AgentCandidate& candidate,
                                                                                 const std::filesystem::path& path);

// The configured executable of the launch preferences, when its file exists:
// the stored candidate for it, else one built from the preference.
std::optional<AgentCandidate> configured_candidate(std::string_view agent_id);
// The same; a candidate built from the preference without a version gets one
// probed (up to 30 seconds). Absent when the agent has no spec.
boost::asio::awaitable<std::optional<AgentCandidate>> configured_candidate_with_version(std::string agent_id);

// The detection's system choice unless it is a managed or app-bundled copy.
std::optional<AgentCandidate> usable_system_selection(const AgentDetection& detection);

// Managed mode: the first managed candidate, for agents with an npm package.
// System mode: the detection's system choice unless it is managed or app-bundled.
std::optional<AgentCandidate> preferred_managed_candidate(std::string_view agent_id, const AgentDetection& detection,
                                                          std::string_view toolchain_mode);

// The candidate chosen from the cache, never scanning or running anything.
std::optional<AgentCandidate> selected_candidate_for_mode(std::string_view agent_id, std::string_view toolchain_mode);
std::optional<AgentCandidate> selected_candidate(std::string_view agent_id);

// The command with its first word replaced by the selected executable (quoted
// for a POSIX shell). A direct-only agent's command, and in system mode one
// with nothing selected, stays as it is; in managed mode nothing selected
// throws common::Error with managed_agent_missing_message.
std::string resolve_agent_command_for_mode_strict(std::string_view agent_id, std::string_view command,
                                                  std::string_view toolchain_mode);
std::string resolve_agent_command_strict(std::string_view agent_id, std::string_view command);

// "<display name> is not installed in the Hollowmere managed toolchain. ..."
std::string managed_agent_missing_message(std::string_view agent_id);

}  // namespace common::agent_detection
