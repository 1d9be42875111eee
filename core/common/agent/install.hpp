#pragma once

// The npm-distributed tools the system installs itself (agent-protocol
// adapters, agent programs, the installer's npm items): package specs,
// install checks, npm runs with streamed output and cancellation, and the
// installs built on them.

#include "common/install_callbacks.hpp"
#include "common/process/run.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace common::agent::install {

// A package spec split into its name and the version after the separating
// "@" (possibly empty). Both are pieces of the trimmed spec.
struct NpmPackageSpec {
  std::string_view name;
  std::optional<std::string_view> version;
  bool operator==(const NpmPackageSpec&) const = default;
};

// "@scope/pkg@1.0" gives ("@scope/pkg", "1.0"); a scoped name is split only
// at an "@" after its "/".
NpmPackageSpec npm_package_spec(std::string_view spec);
// The name after its last "/": the executable npm links for the package.
std::string npm_package_bin_name(std::string_view spec);
// The trimmed spec, with "@latest" when it names no version.
std::string npm_global_install_target(std::string_view spec);

// What a failed install's row says of npm's standard error: its last six
// lines that are not blank, trimmed, at most 1200 bytes (an ellipsis before a
// longer tail, cut between characters).
std::string npm_failure_tail(std::string_view stderr_text);
// `args`, then the registry arguments.
std::vector<std::string> npm_install_args(std::vector<std::string> args);

// Whether <dir>/node_modules/.bin/<bin> resolves and, when the package spec names a
// version, the package's package.json says exactly that version.
bool npm_package_installed_in_dir(std::string_view spec, std::string_view bin, const std::filesystem::path& dir);
// The same in the managed plug-in directory.
bool npm_package_installed(std::string_view spec, std::string_view bin);

// Whether "which" finds `program` on child_env()'s PATH. Blocks while it runs.
bool is_program_available(std::string_view program);

// ---------------------------------------------------------------------------
// npm runs

// npm_process(args, cwd) run by process::run::streamed: every line to
// `progress` as "stdout: ..." / "stderr: ...", `cancel` polled; a stop ends
// npm's whole process group with install_callbacks::Cancelled. A login in a
// URL is masked in the lines and the texts. A non-zero exit is not an error
// here. Past `limit` npm's group is ended too, with process::run::TimedOut.
boost::asio::awaitable<process::run::Captured> npm_command_streaming(
    std::vector<std::string> args, std::filesystem::path cwd, install_callbacks::Progress progress,
    install_callbacks::CancelCheck cancel, std::optional<std::chrono::milliseconds> limit = std::nullopt);

// ---------------------------------------------------------------------------
// Installs

// The output of a successful install, decoded as UTF-8 with replacement.
struct InstallOutput {
  std::string stdout_text;
  std::string stderr_text;
};

// The "package.json" written into an install directory that has none (53 bytes).
inline constexpr std::string_view kManagedPackageJson =
    "{\n  \"name\": \"hollowmere-managed\",\n  \"private\": true\n}";

// With the portable-toolchain setting on, or on a machine whose PATH holds
// no node, and the managed Node.js not ready: "Installing Hollowmere portable
// Node.js", then ensure_node_lts from the official source. Nothing otherwise.
boost::asio::awaitable<void> ensure_managed_node_for_npm(install_callbacks::Progress progress,
                                                         install_callbacks::CancelCheck cancel);

// An agent program chosen by the user, installed in `dir` as the directory
// install below does, but with no dependency's install script run: npm
// installs with --ignore-scripts, then "npm rebuild <name>" runs the agent's
// own package's scripts alone (Claude Code's puts its native program in
// place). Throws as the directory install does, and "npm rebuild <name>
// failed: <stderr>". Each of the two npm runs may take up to `limit`: a
// registry that never answers holds npm for many minutes of its own retries,
// and then the install fails with "npm install <package> timed out after <n>
// seconds" (or "npm rebuild ...").
boost::asio::awaitable<InstallOutput> auto_install_npm_agent_cli_in_dir_with_progress_and_cancel(
    std::string package, std::filesystem::path dir, install_callbacks::Progress progress,
    install_callbacks::CancelCheck cancel, std::optional<std::chrono::milliseconds> limit = std::nullopt);

// npm's "install <package>" in `dir` (created, with kManagedPackageJson when
// it has no package.json), after ensure_managed_node_for_npm. Throws
// "creating <dir>", "writing package.json", "running npm install <package>"
// over the run's error (install_callbacks::Cancelled among them), or
// "npm install <package> failed: <stderr>", or past `limit` "npm install
// <package> timed out after <n> seconds".
boost::asio::awaitable<InstallOutput> auto_install_npm_package_in_dir_with_progress_and_cancel(
    std::string package, std::filesystem::path dir, install_callbacks::Progress progress,
    install_callbacks::CancelCheck cancel, std::optional<std::chrono::milliseconds> limit = std::nullopt);

// Whether a spec names one exact version ("pi-acp@0.0.27"), not a range, a
// tag or nothing.
bool is_pinned_npm_spec(std::string_view spec);

// The managed plug-in install: the directory install into <data>/plugins,
// with "--ignore-scripts" (no package's own install script runs).
// These run on their own when an agent starts, so they install pinned
// specs only and refuse others ("<spec> is not a pinned npm package").
boost::asio::awaitable<InstallOutput> auto_install_npm_agent_with_progress_and_cancel(
    std::string package, install_callbacks::Progress progress, install_callbacks::CancelCheck cancel);
boost::asio::awaitable<InstallOutput> auto_install_npm_agent_with_progress(std::string package,
                                                                           install_callbacks::Progress progress);
boost::asio::awaitable<InstallOutput> auto_install_npm_agent_with_output(std::string package);
boost::asio::awaitable<void> auto_install_npm_agent(std::string package);

// npm's "install -g <spec>@<version or latest>" in the data directory, then
// npm's global bin directory put on the user's PATH ("Added <dir> to user
// PATH"). Throws "creating <dir>", "running npm install -g <target>", "npm
// install -g <target> failed: <stderr>", npm_global_bin_dir's errors, or
// "adding <dir> to user PATH"; past `limit` "npm install -g <target> timed
// out after <n> seconds".
boost::asio::awaitable<InstallOutput> auto_install_npm_global_package_with_progress_and_cancel(
    std::string spec, install_callbacks::Progress progress, install_callbacks::CancelCheck cancel,
    std::optional<std::chrono::milliseconds> limit = std::nullopt);

// <npm prefix -g>/bin. Throws npm_process's errors, "running npm prefix -g",
// "npm prefix -g failed: <stderr>" or "npm prefix -g returned no output".
boost::asio::awaitable<std::filesystem::path> npm_global_bin_dir(std::filesystem::path cwd);

// ("sh", {"-lc", command}).
std::pair<std::string, std::vector<std::string>> install_command_invocation(std::string_view command);

// How long an agent's own install command may run.
inline constexpr std::chrono::minutes kInstallCommandLimit{20};

// An agent's own install command from the catalog is a shell line that often
// pipes a download into a shell, so it never runs on its own: this form,
// used when an agent starts, only answers that the agent is not installed
// and how to install it.
boost::asio::awaitable<InstallOutput> auto_install_agent_cmd_with_output(std::string command, std::string agent_id);

// The install command run because the user asked for it: "sh -lc <command>"
// with child_env(), as the leader of its own process group, lines streamed to
// `progress`, `cancel` polled, ended with its group after
// kInstallCommandLimit. Throws "running install cmd for <agent>" over the
// run's error, or "install <agent> failed: <stderr>".
boost::asio::awaitable<InstallOutput> run_agent_install_command(std::string command, std::string agent_id,
                                                                install_callbacks::Progress progress,
                                                                install_callbacks::CancelCheck cancel);

}  // namespace common::agent::install
