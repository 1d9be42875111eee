#include "hm_launcher/plan.hpp"

#include "common/error.hpp"
#include "common/resources/agents.hpp"
#include "common/secrets.hpp"
#include "common/unicode.hpp"
#include "hm_launcher/executable.hpp"
#include "hm_launcher/launch.hpp"
#include "hm_launcher/paths.hpp"
#include "hm_launcher/terminal_config.hpp"
#include "hm_launcher/workspace.hpp"

#include <algorithm>
#include <array>

namespace fs = std::filesystem;

namespace hm_launcher::plan {
namespace {

bool contains_run(const std::vector<std::string>& list, const std::vector<std::string>& run) {
  return std::search(list.begin(), list.end(), run.begin(), run.end()) != list.end();
}

common::Json path_json(const fs::path& path) {
  if (!common::unicode::is_valid_utf8(path.native())) throw common::Error("path contains invalid UTF-8 characters");
  return path.native();
}

}  // namespace

ExecutionPlan build_execution_plan(const NativeLaunchInput& input, Persist persist) {
  ExecutionPlan plan;
  plan.workspace = workspace::resolve_workspace_path(input.workspace);
  plan.terminal = terminal_config::resolve_terminal_choice(input.terminal, persist);
  std::string_view terminal = terminal_id(plan.terminal);

  const auto* def = common::resources::agent_by_id(input.agent);
  std::vector<std::string> terminal_args;
  if (def) terminal_args = def->launch_args_for_terminal(terminal);

  std::vector<std::string> base_args;
  if (input.executable_path) {
    plan.command = paths::display(executable::resolve_executable_path(*input.executable_path));
  } else if (input.command) {
    plan.command = executable::resolve_agent_launch_command(input.agent, *input.command, persist);
  } else if (input.session_id) {
    auto [command, args] = native_resume_args_for_terminal(input.agent, *input.session_id, terminal);
    plan.command = executable::resolve_agent_launch_command(input.agent, command, persist);
    base_args = std::move(args);
  } else {
    plan.command =
        executable::resolve_agent_launch_command(input.agent, default_command_for_agent(input.agent), persist);
    base_args = terminal_args;
  }

  bool add_terminal_args = !terminal_args.empty() && !contains_run(base_args, terminal_args) &&
                           !contains_run(input.native_args, terminal_args);
  if (add_terminal_args) plan.args = terminal_args;
  plan.args.insert(plan.args.end(), base_args.begin(), base_args.end());
  plan.args.insert(plan.args.end(), input.native_args.begin(), input.native_args.end());

  plan.env = input.env;
  if (def)
    for (auto& [name, value] : def->launch_env_for_terminal(terminal)) plan.env.try_emplace(name, value);

  plan.window_label = input.window_label ? *input.window_label
                      : input.profile_id ? *input.profile_id
                                         : input.agent + " launch";
  plan.agent = input.agent;
  plan.cleanup_paths = input.cleanup_paths;
  plan.profile_id = input.profile_id;
  plan.launch_target = input.launch_target;
  plan.windows_executable_path = input.windows_executable_path;
  plan.macos_app_probe = input.macos_app_probe;
  plan.windows_process_probe = input.windows_process_probe;
  return plan;
}

bool should_redact_env_value(std::string_view name) { return common::secrets::is_secret_name(name); }

namespace {

// An argument "--api-key=<value>" (or "<table>.api_key=<value>" after "-c")
// shows its name and the mask in place of the value, as a secret-named
// variable does; any other has its URL logins and secret query values masked.
std::string shown_arg(std::string_view arg) {
  const auto eq = arg.find('=');
  if (eq != std::string_view::npos) {
    std::string_view name = arg.substr(0, eq);
    while (!name.empty() && name.front() == '-') name.remove_prefix(1);
    const bool plain_name = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
             c == '.';
    });
    if (plain_name && should_redact_env_value(name)) return std::string(arg.substr(0, eq + 1)) + std::string(kRedacted);
  }
  return common::secrets::masked_text(arg);
}

}  // namespace

PublicExecutionPlan redacted_execution_plan(const ExecutionPlan& plan) {
  PublicExecutionPlan out;
  out.agent = plan.agent;
  out.profile_id = plan.profile_id;
  out.launch_target = plan.launch_target;
  out.terminal = terminal_id(plan.terminal);
  // A login in a URL ("https://user:pw@host") or a key in its query shows in
  // no printed plan, whatever carries it.
  out.command = common::secrets::masked_text(plan.command);
  for (const auto& arg : plan.args) out.args.push_back(shown_arg(arg));
  out.windows_executable_path = plan.windows_executable_path;
  out.workspace = plan.workspace;
  for (const auto& [name, value] : plan.env)
    out.env.emplace(name, should_redact_env_value(name) ? std::string(kRedacted) : common::secrets::masked_text(value));
  out.cleanup_paths = plan.cleanup_paths;
  out.window_label = plan.window_label;
  out.macos_app_probe = plan.macos_app_probe;
  out.windows_process_probe = plan.windows_process_probe;
  return out;
}

common::Json write_record(const PublicExecutionPlan& plan) {
  common::Json out = common::Json::object();
  out["agent"] = plan.agent;
  if (plan.profile_id) out["profileId"] = *plan.profile_id;
  if (plan.launch_target) out["launchTarget"] = *plan.launch_target;
  out["terminal"] = plan.terminal;
  out["command"] = plan.command;
  out["args"] = plan.args;
  if (plan.windows_executable_path) out["windowsExecutablePath"] = path_json(*plan.windows_executable_path);
  out["workspace"] = path_json(plan.workspace);
  common::Json env = common::Json::object();
  for (const auto& [name, value] : plan.env) env[name] = value;
  out["env"] = std::move(env);
  common::Json cleanup = common::Json::array();
  for (const auto& path : plan.cleanup_paths) cleanup.push_back(path_json(path));
  out["cleanupPaths"] = std::move(cleanup);
  out["windowLabel"] = plan.window_label;
  if (plan.macos_app_probe) out["macosAppProbe"] = *plan.macos_app_probe;
  if (plan.windows_process_probe) out["windowsProcessProbe"] = *plan.windows_process_probe;
  return out;
}

}  // namespace hm_launcher::plan
