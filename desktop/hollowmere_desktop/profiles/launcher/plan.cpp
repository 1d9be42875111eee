/*
 * Builds what hm-launch is to start: command, arguments, environment, working folder and title.
 * The build goes one of four ways: direct without a profile, the built-in terminal program, a
 * desktop app whose own config file is changed, or an ordinary agent that gets the rendered
 * profile as arguments. For the last two, the profile's route to the target decides whether the
 * agent talks to its provider or to the local bridge. Rendering and environment both depend on
 * that answer and have to agree, or the proxy settings would not fit the address in use.
 */
#include "hollowmere_desktop/profiles/launcher/plan.hpp"

#include "common/agent_detection/resolve.hpp"
#include "common/agent_detection/sources.hpp"
#include "common/agent_state.hpp"
#include "common/auth/token.hpp"
#include "common/error.hpp"
#include "common/profiles/bridge_url.hpp"
#include "common/profiles/runtime.hpp"
#include "common/sidecar.hpp"
#include "common/unicode.hpp"
#include "hollowmere_desktop/profiles/launcher/claude_desktop.hpp"
#include "hollowmere_desktop/profiles/launcher/codex.hpp"
#include "hollowmere_desktop/profiles/launcher/codex_desktop.hpp"
#include "hollowmere_desktop/profiles/terminal.hpp"
#include "server/launch/plan.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace hollowmere_desktop::profiles::launcher {
namespace {

namespace connections = common::profiles::connections;
namespace runtime = common::profiles::runtime;
using common::profiles::render::RenderedProfile;
using common::resources::AgentDef;

// The variables that identify a launch; values of these names already in the environment are
// dropped before the new ones are added.
constexpr std::array<std::string_view, 3> kContextVars{"HOLLOWMERE_LAUNCH_ID", "HOLLOWMERE_PROFILE_ID",
                                                       "HOLLOWMERE_LAUNCH_TARGET"};
// Where Codex's direct rendering puts the basic authorization of a login in
// the provider's address: the bridge is not that provider.
constexpr std::string_view kCodexBaseUrlLoginVar = "HOLLOWMERE_CODEX_BASE_URL_AUTHORIZATION";

template <std::size_t N>
void remove_names(EnvList& env, const std::array<std::string_view, N>& names) {
  // The list may hold a name more than once, so every entry with an exactly equal name goes, not
  // just the first.
  std::erase_if(env,
                [&](const auto& entry) { return std::find(names.begin(), names.end(), entry.first) != names.end(); });
}

// Throws instead of returning nothing, so callers can use the route unchecked.
connections::ProfileAgentRoute route_for(const ProfileDef& profile, std::string_view target) {
  auto route = connections::resolve_profile_agent_route(profile, target);
  if (!route) throw common::Error(fmt::format("profile '{}' cannot launch '{}'", profile.id, target));
  return std::move(*route);
}

bool compatibility_bridge_on() {
  return terminal::read_prefs_file().compatibility_bridge != terminal::CompatibilityBridgeMode::Off;
}

// Codex on a direct "openai-chat" route, with the compatibility bridge not off.
bool uses_compatibility_bridge(const connections::ProfileAgentRoute& route, std::string_view target) {
  // The setting is tested last, so the prefs file is read only for an unbridged Codex route of
  // this API type. A route that is already bridged needs no second bridge.
  return !route.bridged() && target == "codex" && route.api_type == "openai-chat" && compatibility_bridge_on();
}

const AgentDef& catalog_agent(std::string_view id) {
  const AgentDef* agent = common::resources::agent_by_id(id);
  if (!agent) throw common::Error(fmt::format("agent '{}' not found in the agent registry", id));
  return *agent;
}

bool is_desktop_app(std::string_view agent_id) { return agent_id == "claude-desktop" || agent_id == "codex-desktop"; }

// Neither desktop app has a Linux build, and the catalog's command for them
// is macOS's `open` (another program on Debian): only an executable the user
// configured starts one. Checked before any of the app's files is touched.
std::string desktop_app_command(const AgentDef& agent) {
  const auto configured =
      common::agent_state::resolve_agent_executable_path(common::agent_state::read_prefs(), agent.id);
  // An empty path counts as not configured.
  if (!configured || configured->empty())
    throw common::Error(fmt::format("no executable configured for '{}' on this platform", agent.display_name));
  std::error_code ec;
  // With the error_code overload a path that cannot be examined gives false, and so the message
  // below instead of a filesystem exception.
  if (!std::filesystem::is_regular_file(*configured, ec))
    throw common::Error(fmt::format("configured executable for '{}' is not a file: {}", agent.display_name,
                                    common::unicode::from_utf8_lossy(configured->native())));
  return common::agent_detection::shell_command_word(common::unicode::from_utf8_lossy(configured->native()));
}

std::vector<std::string> terminal_args(std::string_view agent_id) {
  return common::agent_state::resolve_agent_terminal_args(common::agent_state::read_prefs(), agent_id);
}

std::string agent_command(const AgentDef& agent) {
  return common::agent_detection::resolve_agent_command_strict(agent.id, agent.launch_command_for_current_platform());
}

// The unquoted text of a TOML string the renderer wrote ('...' or "...").
std::string toml_text(std::string_view value) {
  // "responses" in quotes gives responses. The size check keeps a lone quote character from being
  // taken for both ends; text without a matching pair comes back unchanged, and escapes inside are
  // left as written.
  if (value.size() >= 2 && (value.front() == '\'' || value.front() == '"') && value.back() == value.front())
    return std::string(value.substr(1, value.size() - 2));
  return std::string(value);
}

// Codex reads its key from the variable its provider's env_key names; at the
// bridge that key is the bridge token, and the provider's own key stays out
// of the agent's environment.
void present_bridge_token(RenderedProfile& rendered, std::string_view prefix, const std::string& token) {
  // With the prefix model_providers.acme, the argument model_providers.acme.env_key="ACME_KEY"
  // makes ACME_KEY the variable that receives the token.
  const std::string key = std::string(prefix) + ".env_key=";
  std::string variable = "OPENAI_API_KEY";
  // The last matching argument wins; without one, the name set above stays.
  for (const auto& arg : rendered.args)
    if (arg.starts_with(key)) variable = toml_text(std::string_view(arg).substr(key.size()));
  // Old entries are erased before the token is added, so the variable occurs exactly once and
  // cannot still carry the provider's key.
  std::erase_if(rendered.env,
                [&](const auto& entry) { return entry.first == variable || entry.first == kCodexBaseUrlLoginVar; });
  rendered.env.emplace_back(variable, token);
}

}  // namespace

namespace bridge {

std::string compatibility_base_url(std::uint16_t port, std::string_view profile_id) {
  return common::profiles::bridge_url::local_api_v1_base(port, profile_id, "codex-openai-chat", "openai-chat");
}

// True for a route that is bridged by itself as well as for Codex going through the compatibility
// bridge; callers use it to choose proxy variables that fit the address.
bool launch_uses_local_bridge(const ProfileDef& profile, std::string_view launch_target) {
  const auto route = route_for(profile, launch_target);
  return route.bridged() || uses_compatibility_bridge(route, launch_target);
}

RenderedProfile render_for_launch(const ProfileDef& profile, std::string_view launch_target) {
  const auto route = route_for(profile, launch_target);
  // A bridged route is rendered for the bridge from the start. The other kind is rendered for the
  // provider first and then redirected if the compatibility bridge applies.
  if (route.bridged()) return runtime::render_for_agent_route(profile, launch_target, route);
  RenderedProfile rendered = runtime::render_for_launch_api_type(profile, launch_target, route.api_type);
  if (uses_compatibility_bridge(route, launch_target)) apply_compatibility_bridge(profile, rendered);
  return rendered;
}

void apply_compatibility_bridge(const ProfileDef& profile, RenderedProfile& rendered) {
  // The bridge's address and token come from the auth file, as for bridged
  // launches: the service may run on another port than its default.
  const auto auth = common::auth::token::read_local_api_token_file();
  // A missing auth file and a blank token both end as an empty string, and so in the same error.
  const std::string token = auth ? std::string(common::unicode::trim(auth->token)) : std::string();
  if (token.empty()) throw common::Error("local API bridge auth token is unavailable; restart Hollowmere");
  // The auth file was read if this line is reached, since a missing one has thrown above. Port 0
  // stands for no recorded port.
  const std::uint16_t port = auth->port != 0 ? auth->port : common::profiles::bridge_url::kDefaultPort;
  const std::string prefix = "model_providers." + profile.provider;
  // Only the address, protocol and websocket settings of the provider are set here; its name stays
  // as rendered, so the profile's other settings for it still apply.
  codex::push_config_arg(rendered.args, prefix + ".base_url",
                         codex::toml_string(compatibility_base_url(port, profile.id)));
  codex::push_config_arg(rendered.args, prefix + ".wire_api", codex::toml_string("responses"));
  codex::push_config_arg(rendered.args, prefix + ".supports_websockets", "false");
  // Needs the rendered arguments, because the variable's name is looked up in them under the same
  // prefix.
  present_bridge_token(rendered, prefix, token);
}

}  // namespace bridge

void append_local_bridge_proxy_bypass_env(EnvList& env) { server::launch::append_local_bridge_proxy_bypass_env(env); }

void append_hollowmere_launch_context_env(EnvList& env, const ProfileDef* profile, std::string_view launch_target,
                                          std::string_view launch_id) {
  // Removal comes first and covers the profile id too, so without a profile a leftover id does not
  // make the launch look like a profile launch.
  remove_names(env, kContextVars);
  env.emplace_back("HOLLOWMERE_LAUNCH_ID", launch_id);
  if (profile) env.emplace_back("HOLLOWMERE_PROFILE_ID", profile->id);
  env.emplace_back("HOLLOWMERE_LAUNCH_TARGET", launch_target);
}

EnvList materialized_profile_env(const ProfileDef& profile, std::string_view launch_target, std::string_view launch_id,
                                 RenderedProfile rendered) {
  EnvList env = runtime::materialize_env(profile.id, std::move(rendered));
  // The bridge listens on this machine, so its traffic must go around a proxy; an agent that talks
  // to its provider gets the proxy from the settings instead.
  if (bridge::launch_uses_local_bridge(profile, launch_target)) {
    append_local_bridge_proxy_bypass_env(env);
  } else {
    runtime::append_settings_proxy_env(profile, env);
  }
  // Added last, so that a profile defining one of these names cannot displace the values of this
  // launch.
  append_hollowmere_launch_context_env(env, &profile, launch_target, launch_id);
  return env;
}

std::filesystem::path resolve_launch_workspace(std::string_view agent_id) {
  const auto [config, prefs] = common::agent_state::read_config_and_prefs();
  return terminal::canonical_workspace_path(common::agent_state::resolve_agent_workspace(prefs, config, agent_id));
}

common::resources::ResumeCommand resume_command_for_agent(const AgentDef& agent, std::string_view id,
                                                          std::string_view session_id) {
  std::optional<common::resources::ResumeCommand> resume;
  try {
    resume = agent.launch_resume_for_current_platform(session_id);
  } catch (const std::exception&) {
    // The catalog's own reason is not the user's: the agent cannot resume.
  }
  // An empty answer from the catalog and an exception from it end in the same message.
  if (!resume) throw common::Error(fmt::format("resume launch is not supported for agent '{}'", id));
  return std::move(*resume);
}

LaunchPlan LaunchPlanBuilder::build() const {
  if (launch_target.empty()) throw common::Error("launch target is required");
  if (!profile) return build_direct_plan();
  // One agent may be reached under different launch targets: the agent id selects the catalog
  // entry and workspace, while the target goes on selecting the route.
  const std::string agent_id = runtime::agent_id_for(launch_target);
  const AgentDef& agent = catalog_agent(agent_id);
  // The built-in program is handled before rendering, so it needs no route for its profile.
  if (agent.built_in) return build_tui_plan(agent_id, agent, &*profile);
  // With a session id a desktop app takes the general resume path below, which throws if the
  // catalog has no resume command for it.
  if (is_desktop_app(agent_id) && !resume_session_id) return build_desktop_app_plan(agent);
  RenderedProfile rendered = bridge::render_for_launch(*profile, launch_target);
  LaunchPlan plan;
  if (resume_session_id) {
    // Passes a copy, because the rendered arguments are still needed below.
    plan.env = materialized_profile_env(*profile, launch_target, launch_id, rendered);
    plan.cwd = resolve_launch_workspace(agent_id);
    auto resume = resume_command_for_agent(agent, agent_id, *resume_session_id);
    plan.args = rendered.args;
    const auto extra = terminal_args(agent_id);
    plan.args.insert(plan.args.end(), extra.begin(), extra.end());
    // The resume arguments close the line: rendered {-c, x}, configured {--verbose} and resume
    // {resume, 42} give -c x --verbose resume 42.
    plan.args.insert(plan.args.end(), resume.args.begin(), resume.args.end());
    // The program comes from the resume command, which may differ from the one for a new session.
    plan.command = common::agent_detection::resolve_agent_command_strict(agent_id, resume.program);
    plan.title = profile->label + " (resume)";
    return plan;
  }
  plan.cwd = resolve_launch_workspace(agent_id);
  plan.args = rendered.args;
  const auto extra = terminal_args(agent_id);
  plan.args.insert(plan.args.end(), extra.begin(), extra.end());
  // Gives the rendered profile away, so its arguments must have been copied before this line.
  plan.env = materialized_profile_env(*profile, launch_target, launch_id, std::move(rendered));
  plan.command = agent_command(agent);
  plan.title = profile->label;
  return plan;
}

// Here the launch target itself is the agent id. Except for the built-in program, the plan's
// environment gets no additions, not even the launch context.
LaunchPlan LaunchPlanBuilder::build_direct_plan() const {
  const AgentDef& agent = catalog_agent(launch_target);
  if (agent.built_in) return build_tui_plan(launch_target, agent, nullptr);
  LaunchPlan plan;
  plan.cwd = resolve_launch_workspace(launch_target);
  plan.args = terminal_args(launch_target);
  // Returns before the desktop branch, so a resumed launch does not touch a desktop app's config.
  if (resume_session_id) {
    auto resume = resume_command_for_agent(agent, launch_target, *resume_session_id);
    plan.args.insert(plan.args.end(), resume.args.begin(), resume.args.end());
    plan.command = common::agent_detection::resolve_agent_command_strict(agent.id, resume.program);
    plan.title = agent.display_name + " (resume)";
    return plan;
  }
  if (is_desktop_app(launch_target)) {
    // Comes before the restoring, so a missing executable throws while the app's config is still
    // as it was.
    plan.command = desktop_app_command(agent);
    // An earlier profile launch may have left its settings in the app's own config; a direct
    // launch has to take them out, or the app would still run under that profile.
    if (launch_target == "claude-desktop") {
      common::with_context("restore Claude Desktop config before direct launch",
                           [] { claude_desktop::cleanup_profile_config(); });
    } else {
      common::with_context("restore Codex Desktop config before direct launch",
                           [] { codex_desktop::cleanup_profile_overlay(); });
    }
  } else {
    plan.command = agent_command(agent);
  }
  plan.title = agent.display_name + " (direct)";
  return plan;
}

LaunchPlan LaunchPlanBuilder::build_desktop_app_plan(const AgentDef& agent) const {
  LaunchPlan plan;
  plan.command = desktop_app_command(agent);
  // Resolved before the config is changed, so a failure here leaves the app's files alone.
  plan.cwd = resolve_launch_workspace(agent.id);
  const std::string failure = fmt::format(
      "prepare {} profile '{}'", agent.id == "claude-desktop" ? "Claude Desktop" : "Codex Desktop", profile->id);
  if (agent.id == "claude-desktop") {
    common::with_context(failure, [&] { claude_desktop::apply_profile_config(*profile); });
    // Claude Desktop gets the profile through its config alone; the environment carries just the
    // launch context.
    append_hollowmere_launch_context_env(plan.env, &*profile, launch_target, launch_id);
  } else {
    // Rendered variables are not put into the plan's environment here; they go with the rendered
    // profile to the overlay.
    RenderedProfile rendered = bridge::render_for_launch(*profile, launch_target);
    append_hollowmere_launch_context_env(plan.env, &*profile, launch_target, launch_id);
    if (bridge::launch_uses_local_bridge(*profile, launch_target)) append_local_bridge_proxy_bypass_env(plan.env);
    // The overlay is written last, after the route, rendering and bridge token have had their
    // chance to throw, so those failures do not leave a half-prepared launch in the config.
    common::with_context(failure,
                         [&] { codex_desktop::apply_profile_overlay(*profile, launch_id, std::move(rendered)); });
  }
  plan.title = profile->label;
  return plan;
}

LaunchPlan LaunchPlanBuilder::build_tui_plan(std::string_view agent_id, const AgentDef& agent,
                                             const ProfileDef* tui_profile) const {
  LaunchPlan plan;
  // This program is told its profile, target and session through variables; the plan's argument
  // list stays empty. A null profile marks a direct launch.
  append_hollowmere_launch_context_env(plan.env, tui_profile, launch_target, launch_id);
  if (resume_session_id) plan.env.emplace_back("HOLLOWMERE_SESSION_ID", *resume_session_id);
  const std::string name = tui_profile ? tui_profile->label : agent.display_name;
  if (resume_session_id) {
    plan.title = name + " (resume)";
  } else {
    // A profile labelled Work gives "Work", or "Work (resume)" with a session; without a profile
    // the agent's name gets "(direct)" or "(resume)".
    plan.title = tui_profile ? name : name + " (direct)";
  }
  // The search throws if the program is not found, so no plan with an empty command results.
  plan.command = common::unicode::from_utf8_lossy(common::sidecar::find(kTuiProgram, kTuiOverrideVar).string());
  plan.cwd = resolve_launch_workspace(agent_id);
  return plan;
}

}  // namespace hollowmere_desktop::profiles::launcher
