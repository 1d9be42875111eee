#pragma once

// The execution plan of a launch: the program and arguments that start the
// agent, its workspace, environment and terminal; and the plan as it is
// shown, with secret-looking environment values masked.

#include "common/json.hpp"
#include "hm_launcher/persist.hpp"
#include "hm_launcher/profile.hpp"
#include "hm_launcher/terminal_choice.hpp"

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hm_launcher::plan {

inline constexpr std::string_view kRedacted = "<redacted>";

struct ExecutionPlan {
  std::string agent;
  std::string command;  // its first word is the program
  std::vector<std::string> args;
  std::filesystem::path workspace;  // canonical, a directory
  std::vector<std::filesystem::path> cleanup_paths;
  std::string window_label;
  std::optional<std::string> profile_id;
  std::optional<std::string> launch_target;
  std::optional<std::filesystem::path> windows_executable_path;
  std::optional<std::string> macos_app_probe;
  std::optional<std::string> windows_process_probe;
  std::map<std::string, std::string> env;  // byte order of names
  TerminalChoice terminal = TerminalChoice::SystemTerminal;
};

// The plan as shown: the terminal as its identifier, secret values masked.
struct PublicExecutionPlan {
  std::string agent;
  std::optional<std::string> profile_id;
  std::optional<std::string> launch_target;
  std::string terminal;
  std::string command;
  std::vector<std::string> args;
  std::optional<std::filesystem::path> windows_executable_path;
  std::filesystem::path workspace;
  std::map<std::string, std::string> env;
  std::vector<std::filesystem::path> cleanup_paths;
  std::string window_label;
  std::optional<std::string> macos_app_probe;
  std::optional<std::string> windows_process_probe;
};

// The JSON object in its fixed key order, absent values left out. Throws
// "path contains invalid UTF-8 characters" for a path that is not UTF-8.
common::Json write_record(const PublicExecutionPlan& plan);

// Workspace, terminal, command (an executable path, else a command, else the
// resume command of a session, else the catalog's command), arguments (the
// catalog's terminal arguments in front unless already present side by side,
// then the base and native arguments), environment (the input's, then the
// catalog's names not yet set) and window label. Errors of each step are
// passed on.
ExecutionPlan build_execution_plan(const NativeLaunchInput& input, Persist persist);

PublicExecutionPlan redacted_execution_plan(const ExecutionPlan& plan);

// Whether the name is a secret name (secrets::is_secret_name: KEY, TOKEN,
// SECRET, PASSWORD, CREDENTIAL, BEARER or AUTH in any case). The value is
// never looked at; the values of other names, the command and the arguments
// are shown with URL logins and secret query values masked.
bool should_redact_env_value(std::string_view name);

}  // namespace hm_launcher::plan
