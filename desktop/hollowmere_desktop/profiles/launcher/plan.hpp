#pragma once

// The launch plan: what hm-launch runs in its terminal window for one launch
// request (the terminal dashboard for the built-in agent, a command-line
// agent with or without a model profile, new or resumed), its environment
// and its working folder. Settings and preferences are read afresh at every
// build; a profile launch writes the profile's rendered files into its state
// folder on the way.

#include "common/profiles/connections.hpp"
#include "common/profiles/render.hpp"
#include "common/profiles/schema.hpp"
#include "common/resources/agents.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hollowmere_desktop::profiles::launcher {

using EnvList = common::profiles::render::EnvList;
using common::profiles::schema::ProfileDef;

struct LaunchPlan {
  EnvList env;  // a name may come twice: the last one counts
  std::string command;
  std::vector<std::string> args;
  std::vector<std::filesystem::path> cleanup_paths;
  std::string title;
  std::filesystem::path cwd;
  std::optional<std::string> macos_app_probe;
  std::optional<std::string> windows_process_probe;
  std::optional<std::filesystem::path> windows_executable_path;
};

// The dashboard's companion program and its override variable.
inline constexpr std::string_view kTuiProgram = "hm-tui";
inline constexpr std::string_view kTuiOverrideVar = "HOLLOWMERE_HM_TUI_BIN";

// One launch request. Every failure throws common::Error; its message is
// what the window shows, its cause what went wrong below.
struct LaunchPlanBuilder {
  std::string launch_target;  // a profile's launch target, or the agent id of a direct launch
  std::optional<ProfileDef> profile;
  std::string launch_id;
  std::optional<std::string> resume_session_id;

  LaunchPlan build() const;
  LaunchPlan build_tui_plan(std::string_view agent_id, const common::resources::AgentDef& agent,
                            const ProfileDef* profile) const;
  LaunchPlan build_direct_plan() const;
  // A desktop app under the profile: its own configuration files point it at
  // the profile; the app gets no arguments.
  LaunchPlan build_desktop_app_plan(const common::resources::AgentDef& agent) const;
};

// The agent's resume program and arguments with the session filled in;
// "resume launch is not supported for agent '<id>'" without one.
common::resources::ResumeCommand resume_command_for_agent(const common::resources::AgentDef& agent, std::string_view id,
                                                          std::string_view session_id);

// The environment of a profile launch: the rendered files written, the
// bridge's proxy bypass or the settings' proxy, then the launch context.
EnvList materialized_profile_env(const ProfileDef& profile, std::string_view launch_target, std::string_view launch_id,
                                 common::profiles::render::RenderedProfile rendered);

// Every proxy variable emptied, loopback bypassed; earlier ones removed (the
// service's launch plans do the same).
void append_local_bridge_proxy_bypass_env(EnvList& env);
// HOLLOWMERE_LAUNCH_ID, HOLLOWMERE_PROFILE_ID (with a profile) and
// HOLLOWMERE_LAUNCH_TARGET, each once, at the end.
void append_hollowmere_launch_context_env(EnvList& env, const ProfileDef* profile, std::string_view launch_target,
                                          std::string_view launch_id);

// The agent's canonical working folder: its own workspace, else the
// settings' default one.
std::filesystem::path resolve_launch_workspace(std::string_view agent_id);

namespace bridge {

// The local bridge's base address for Codex on a direct "openai-chat" route.
std::string compatibility_base_url(std::uint16_t port, std::string_view profile_id);

// Whether the agent reaches the profile through the local bridge: a bridged
// route, or Codex on a direct "openai-chat" route unless the compatibility
// bridge is "off". Throws "profile '<id>' cannot launch '<target>'".
bool launch_uses_local_bridge(const ProfileDef& profile, std::string_view launch_target);

// The profile rendered for the launch; for Codex through the compatibility
// bridge with the three overrides that point it at the bridge, and the
// bridge token in place of the provider's key.
common::profiles::render::RenderedProfile render_for_launch(const ProfileDef& profile, std::string_view launch_target);

// The three overrides that point Codex at the compatibility bridge (the
// auth file's port), and the bridge token in the variable its provider's
// env_key names, in place of the provider's key. Throws "local API bridge
// auth token is unavailable; restart Hollowmere".
void apply_compatibility_bridge(const ProfileDef& profile, common::profiles::render::RenderedProfile& rendered);

}  // namespace bridge

}  // namespace hollowmere_desktop::profiles::launcher
