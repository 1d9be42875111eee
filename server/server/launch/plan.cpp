#include "server/launch/plan.hpp"

#include "common/agent_state.hpp"
#include "common/blocking.hpp"
#include "common/error.hpp"
#include "common/profiles/connections.hpp"
#include "common/profiles/runtime.hpp"
#include "common/random.hpp"
#include "common/sidecar.hpp"
#include "common/unicode.hpp"
#include "server/http/json_body.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <exception>

namespace server::launch {

namespace asio = boost::asio;
using common::profiles::schema::ProfileDef;
using common::resources::AgentDef;

namespace {

constexpr std::string_view kLaunchId = "HOLLOWMERE_LAUNCH_ID";
constexpr std::string_view kProfileId = "HOLLOWMERE_PROFILE_ID";
constexpr std::string_view kLaunchTarget = "HOLLOWMERE_LAUNCH_TARGET";
constexpr std::string_view kSessionId = "HOLLOWMERE_SESSION_ID";
constexpr std::string_view kLoopbackNoProxy = "localhost,127.0.0.1,::1,0.0.0.0,127.0.0.0/8";

common::Failure bad_request(std::string message, std::exception_ptr cause = nullptr) {
  return http::refuse(http::Status::bad_request, std::move(message), std::move(cause));
}

std::string path_text(const std::filesystem::path& path) { return common::unicode::from_utf8_lossy(path.native()); }

void remove_keys(EnvList& env, std::span<const std::string_view> keys) {
  env.erase(
      std::remove_if(env.begin(), env.end(),
                     [&](const auto& entry) { return std::find(keys.begin(), keys.end(), entry.first) != keys.end(); }),
      env.end());
}

std::vector<LaunchPlanEnvVar> plan_env(EnvList env) {
  std::vector<LaunchPlanEnvVar> out;
  out.reserve(env.size());
  for (auto& [key, value] : env) out.push_back(LaunchPlanEnvVar{std::move(key), std::move(value)});
  return out;
}

void append(std::vector<std::string>& to, const std::vector<std::string>& more) {
  to.insert(to.end(), more.begin(), more.end());
}

struct Command {
  std::string text;
  bool is_path = false;
};

// The chosen executable when there is one, else the catalog's command.
Command fresh_command(const common::agent_state::AgentsPrefsFile& prefs, const AgentDef& agent,
                      const std::optional<std::string>& terminal) {
  if (auto path = common::agent_state::resolve_agent_executable_path(prefs, agent.id)) return {path_text(*path), true};
  return {std::string(agent.launch_command_for_terminal(terminal)), false};
}

common::Result<common::resources::ResumeCommand> resume_command_for_agent(std::string_view agent_id,
                                                                          std::string_view session_id,
                                                                          const std::optional<std::string>& terminal) {
  const AgentDef* agent = common::resources::agent_by_id(agent_id);
  if (!agent) return bad_request(fmt::format("unknown agent: '{}'", agent_id));
  auto resume = agent->launch_resume_for_terminal(session_id, terminal);
  if (!resume) return bad_request(fmt::format("resume launch is not supported for agent '{}'", agent_id));
  return std::move(*resume);
}

common::Result<BuiltPlan> build_direct_plan(const LaunchPlanBody& body, const std::string& launch_id) {
  const auto [config, prefs] = common::agent_state::read_config_and_prefs();
  std::string agent_id;
  if (body.agent_id) {
    const AgentDef* named = common::resources::agent_by_alias(*body.agent_id);
    if (!named) return bad_request(fmt::format("unknown agent: '{}'", *body.agent_id));
    agent_id = named->id;
  } else {
    agent_id = common::agent_state::resolve_selected_agent(prefs, config);
  }
  const AgentDef* agent = common::resources::agent_by_id(agent_id);
  if (!agent) return bad_request(fmt::format("unknown agent: '{}'", agent_id));
  const std::string workspace = path_text(common::agent_state::resolve_agent_workspace(prefs, config, agent->id));
  const std::string launch_target = body.launch_target.value_or(agent->id);
  if (agent->built_in)
    return build_tui_launch_plan(launch_id, *agent, nullptr, launch_target, body.session_id, workspace);

  std::vector<std::string> args = agent->launch_args_for_terminal(body.terminal);
  Command command;
  std::vector<std::string> resume_args;
  if (body.session_id) {
    auto resume = agent->launch_resume_for_terminal(*body.session_id, body.terminal);
    if (!resume) return bad_request(fmt::format("resume launch is not supported for agent '{}'", agent->id));
    command.text = std::move(resume->program);
    resume_args = std::move(resume->args);
  } else {
    command = fresh_command(prefs, *agent, body.terminal);
  }
  append(args, common::agent_state::resolve_agent_terminal_args(prefs, agent->id));
  append(args, resume_args);

  BuiltPlan out;
  out.command_is_path = command.is_path;
  LaunchPlanResponse& plan = out.plan;
  plan.launch_id = launch_id;
  plan.agent_id = agent->id;
  plan.launch_target = launch_target;
  plan.command = std::move(command.text);
  plan.args = std::move(args);
  plan.env = plan_env(agent->launch_env_for_terminal(body.terminal));
  plan.cwd = workspace;
  plan.resume_session_id = body.session_id;
  plan.native_execution = agent->direct_only;
  plan.display.title = agent->display_name + " (direct)";
  return out;
}

common::Result<BuiltPlan> build_profile_launch_plan(const LaunchPlanBody& body, const std::string& launch_id) {
  const auto [config, prefs] = common::agent_state::read_config_and_prefs();
  const std::string& profile_id = *body.profile_id;
  std::optional<ProfileDef> profile;
  try {
    profile = common::profiles::schema::load(profile_id);
  } catch (const std::exception&) {
    profile.reset();
  }
  if (!profile) return http::refuse(http::Status::not_found, fmt::format("profile '{}' not found", profile_id));
  if (!body.launch_target) return bad_request("launchTarget is required for profile launch plans");
  const std::string& launch_target = *body.launch_target;
  std::string agent_id;
  try {
    agent_id = common::profiles::runtime::agent_id_for(launch_target);
  } catch (const common::Error& e) {
    return bad_request(e.message(), e.cause());
  }
  const AgentDef* agent = common::resources::agent_by_id(agent_id);
  if (!agent) return bad_request(fmt::format("unknown agent: '{}'", agent_id));
  auto route = common::profiles::connections::resolve_profile_agent_route(*profile, launch_target);
  if (!route) return bad_request(fmt::format("profile '{}' cannot launch '{}'", profile->id, launch_target));
  const std::string workspace = path_text(common::agent_state::resolve_agent_workspace(prefs, config, agent->id));
  if (agent->built_in)
    return build_tui_launch_plan(launch_id, *agent, &*profile, launch_target, body.session_id, workspace);

  common::profiles::render::RenderedProfile rendered;
  try {
    rendered = common::profiles::runtime::render_for_agent_route(*profile, launch_target, *route);
  } catch (const common::Error& e) {
    return bad_request(e.message(), e.cause());
  }
  const std::vector<std::string> rendered_args = rendered.args;
  EnvList env;
  try {
    env = common::profiles::runtime::materialize_env(profile->id, std::move(rendered));
  } catch (const common::Error& e) {
    return http::refuse(http::Status::internal_server_error, e.message(), e.cause());
  }
  if (route->bridged()) {
    append_local_bridge_proxy_bypass_env(env);
  } else {
    try {
      common::profiles::runtime::append_settings_proxy_env(*profile, env);
    } catch (const common::Error& e) {
      return bad_request(e.message(), e.cause());
    }
  }
  append_hollowmere_launch_context_env(env, profile->id, launch_target, launch_id);
  append_env_defaults(env, agent->launch_env_for_terminal(body.terminal));

  std::vector<std::string> args = agent->launch_args_for_terminal(body.terminal);
  Command command;
  std::vector<std::string> resume_args;
  if (body.session_id) {
    auto resume = resume_command_for_agent(agent->id, *body.session_id, body.terminal);
    if (!resume) return http::refusal_of(resume);
    auto& found = *resume;
    command.text = std::move(found.program);
    resume_args = std::move(found.args);
  } else {
    command = fresh_command(prefs, *agent, body.terminal);
  }
  append(args, rendered_args);
  append(args, common::agent_state::resolve_agent_terminal_args(prefs, agent->id));
  append(args, resume_args);

  BuiltPlan out;
  out.command_is_path = command.is_path;
  LaunchPlanResponse& plan = out.plan;
  plan.launch_id = launch_id;
  plan.agent_id = agent->id;
  plan.profile_id = profile->id;
  plan.launch_target = launch_target;
  plan.command = std::move(command.text);
  plan.args = std::move(args);
  plan.env = plan_env(std::move(env));
  plan.cwd = workspace;
  plan.resume_session_id = body.session_id;
  plan.native_execution = agent->direct_only;
  plan.display.title = profile->label;
  return out;
}

}  // namespace

void read_record(const common::record::Value& v, LaunchPlanBody& out) {
  common::record::Fields fields("LaunchPlanBody");
  fields.opt_by_name("agentId", out.agent_id);
  fields.opt_by_name("profileId", out.profile_id);
  fields.opt_by_name("launchTarget", out.launch_target);
  fields.opt_by_name("sessionId", out.session_id);
  fields.read(v);
}

void append_env_defaults(EnvList& env, const EnvList& defaults) {
  for (const auto& entry : defaults) {
    const bool set = std::any_of(env.begin(), env.end(), [&](const auto& have) { return have.first == entry.first; });
    if (!set) env.push_back(entry);
  }
}

void append_local_bridge_proxy_bypass_env(EnvList& env) {
  static constexpr std::array<std::string_view, 8> kKeys{"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY",
                                                         "http_proxy", "https_proxy", "all_proxy", "no_proxy"};
  remove_keys(env, kKeys);
  for (std::string_view key : {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy"})
    env.emplace_back(std::string(key), std::string());
  env.emplace_back("NO_PROXY", std::string(kLoopbackNoProxy));
  env.emplace_back("no_proxy", std::string(kLoopbackNoProxy));
}

void append_hollowmere_launch_context_env(EnvList& env, const std::string& profile_id, const std::string& launch_target,
                                          const std::string& launch_id) {
  static constexpr std::array<std::string_view, 3> kKeys{kLaunchId, kProfileId, kLaunchTarget};
  remove_keys(env, kKeys);
  env.emplace_back(std::string(kLaunchId), launch_id);
  env.emplace_back(std::string(kProfileId), profile_id);
  env.emplace_back(std::string(kLaunchTarget), launch_target);
}

BuiltPlan build_tui_launch_plan(const std::string& launch_id, const AgentDef& agent, const ProfileDef* profile,
                                const std::string& launch_target, const std::optional<std::string>& session_id,
                                const std::string& workspace) {
  BuiltPlan out;
  LaunchPlanResponse& plan = out.plan;
  plan.env.push_back({std::string(kLaunchId), launch_id});
  plan.env.push_back({std::string(kLaunchTarget), launch_target});
  if (profile) plan.env.push_back({std::string(kProfileId), profile->id});
  if (session_id) plan.env.push_back({std::string(kSessionId), *session_id});
  try {
    plan.command = path_text(common::sidecar::find("hm-tui", "HOLLOWMERE_HM_TUI_BIN"));
    out.command_is_path = true;
  } catch (const common::Error&) {
    plan.command = std::string(agent.launch_command_for_terminal(std::nullopt));
  }
  const std::string name = profile ? profile->label : agent.display_name;
  if (session_id) plan.display.title = name + " (resume)";
  else plan.display.title = profile ? name : name + " (direct)";
  plan.launch_id = launch_id;
  plan.agent_id = agent.id;
  if (profile) plan.profile_id = profile->id;
  plan.launch_target = launch_target;
  plan.cwd = workspace;
  plan.resume_session_id = session_id;
  plan.native_execution = false;
  return out;
}

common::Result<BuiltPlan> build_launch_plan(const LaunchPlanBody& body) {
  const std::string launch_id = common::random::uuid_v4();
  if (body.profile_id) return build_profile_launch_plan(body, launch_id);
  return build_direct_plan(body, launch_id);
}

asio::awaitable<http::Reply> plan_handler(http::Request& request) {
  auto body = http::json_body::record_body<LaunchPlanBody>(request);
  if (auto* refused = std::get_if<http::Response>(&body)) co_return std::move(*refused);
  auto work = [body = std::get<LaunchPlanBody>(body)] { return build_launch_plan(body); };
  common::Result<BuiltPlan> built = http::refuse(http::Status::internal_server_error, "");
  try {
    built = co_await common::blocking::run(std::move(work));
  } catch (const std::exception& e) {
    co_return http::text(http::Status::internal_server_error, e.what());
  }
  if (!built) co_return http::response_of(built.error());
  co_return http::json(http::Status::ok, api_types::write_record(built->plan));
}

}  // namespace server::launch
