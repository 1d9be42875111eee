#pragma once

// The launch script: a bash script the terminal runs as its program. It
// deletes itself when it starts, exports the plan's environment, changes
// into the workspace, runs the agent and, after it, removes the plan's
// clean-up files, keeping the agent's exit status.
//
// Scripts carry exported API keys, so their folder lies under a private
// folder of this user: $XDG_RUNTIME_DIR when set, else "hollowmere-<uid>"
// (0700) in the temporary directory; either must be a directory of this user
// with no permission for anyone else, or it is refused.

#include "hm_launcher/plan.hpp"

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace hm_launcher::platform {

// The private folder the script folder lies in.
std::filesystem::path private_runtime_dir();

// Creates (0700) and returns the script folder: "hollowmere/launch/scripts"
// under $XDG_RUNTIME_DIR, else "launch/scripts" under the private temporary
// folder. Throws "create {}: {}", or "refusing launch script folder {}: ..."
// for a private folder that is not a directory of this user or that others
// may enter.
std::filesystem::path launch_script_temp_dir();

// The folder of the desktop program's launch profile files, which carry
// keys: "profiles" beside the script folder, made the same way, each level a
// real directory of this user (no link followed). Throws as above, or
// "refusing launch folder {}: not a directory of this user".
std::filesystem::path launch_profile_dir();

// A text of only ASCII letters, digits and "+,-./=_" as it is; anything else
// in single quotes, each single quote and "!" written as quote, backslash,
// the character, quote; the empty text as ''.
std::string shell_quote(std::string_view text);

// The words of the command (word syntax of the executable module), then each
// argument as one word, each quoted, joined by single spaces.
std::string command_with_unix_args(std::string_view command, const std::vector<std::string>& args);

// The script's text; every line ends with a line feed.
std::string build_bash_script(const plan::ExecutionPlan& plan);

// How long a launch script may wait for its terminal before a later launch
// removes it.
inline constexpr std::chrono::minutes kStaleScriptAge{10};

// Removes the scripts of earlier launches in `dir` ("script-*.sh" files of
// this user) last changed more than kStaleScriptAge before `now`: a terminal
// that never ran its script leaves the keys it exports behind. Never throws.
void remove_stale_launch_scripts(const std::filesystem::path& dir,
                                 std::filesystem::file_time_type now = std::filesystem::file_time_type::clock::now());

// Writes the script as "script-<uuid>.sh" in `dir`, after the stale scripts
// there are removed: created exclusively and owner-only, then set to 0700.
// Throws "write launch script {}" or "chmod launch script {}" over the
// system error; a file it created is removed.
std::filesystem::path write_launch_script(const plan::ExecutionPlan& plan, const std::filesystem::path& dir);

}  // namespace hm_launcher::platform
