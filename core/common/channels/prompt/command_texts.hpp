#pragma once

// What the chat commands that report something answer. Chat platforms show
// these texts as they are, so every line is fixed here; nothing is sorted,
// items come in the order given.

#include "common/workspace/manager/sessions.hpp"
#include "common/workspace/registry.hpp"
#include "common/workspace/threads/runtime.hpp"

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace common::channels::prompt::handler {

inline constexpr std::string_view kHelpText =
    "Commands:\n/status\n/workspace [--list]\n/workspace --switch <workspace_id>\n/agent [--list]\n"
    "/agent --switch <agent_id>\n/agent <agent-command>\n/profile [--list]\n/profile --switch <profile_id>\n"
    "/session [--list]\n/session --switch <session_id>\n/pair <code>\n/pickup <code>\n/new\n/cancel\n/close\n\n"
    "Bare /workspace, /agent, /profile, and /session default to --list. /stop is an alias for /cancel. Prefix "
    "with /hm, /hollowmere, hm, or hollowmere when a channel cannot send slash commands. Legacy /switch commands "
    "still work.";

// One agent's resumable session in the thread's directory.
struct ResumableSession {
  std::string agent_id;
  workspace::manager::LaunchSession session;

  bool operator==(const ResumableSession&) const = default;
};

// Six lines: workspace, thread, agent, profile ("direct" without one) and
// session ("(not started)" without one).
std::string format_status(const workspace::threads::runtime::ThreadRuntimeState& state);
std::string format_workspace_list(std::span<const workspace::registry::WorkspaceRecord> workspaces,
                                  std::string_view current_workspace_id);
// The settings' enabled agents, else the whole catalog.
std::string format_agent_list(std::string_view current_agent_id);
std::string format_agent_list(std::string_view current_agent_id, std::span<const std::string> agent_ids);
// "direct", then every stored profile in the profile order; one the agent
// cannot use is still listed, marked incompatible.
std::string format_profile_list(const workspace::threads::runtime::ThreadRuntimeState& state);
std::string format_session_list(const workspace::threads::runtime::ThreadRuntimeState& state,
                                std::span<const ResumableSession> sessions);

}  // namespace common::channels::prompt::handler
