#pragma once

// The one environment every child runs in: the user's login-shell
// environment, taken once per process (once per home it serves), with the
// managed toolchain first on PATH. No child inherits this program's environment directly.

#include "common/process/spawn.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace common::process::env {

using spawn::EnvMap;

// How long the login shell may take to print its environment.
inline constexpr std::chrono::milliseconds kLoginShellLimit{6000};
// How much it may print: a start-up file that prints without end is stopped
// there, not read until the time limit.
inline constexpr std::size_t kLoginShellOutputLimit = 1024 * 1024;

// The enriched environment: probed on the first call (concurrent first
// callers wait for that one probe), the same map ever after while HOME and
// HOLLOWMERE_DATA_DIR stay as they were; probed again once they change.
const EnvMap& enriched_env();

// The uncached probe behind enriched_env().
EnvMap probe_enriched_env();

// Adds the Homebrew, /usr/local and nvm directories to PATH.
void enrich_unix_path_fallback(EnvMap& env);

// The enriched environment plus the managed toolchain directories the
// settings ask for; read afresh on every call.
EnvMap child_env();

// <data>/plugins/node_modules/.bin
std::filesystem::path managed_npm_bin_dir();

// A command whose child gets exactly child_env(). It serves blocking and
// asynchronous use alike (Child has both kinds of wait), and the child is
// not killed when its handle is dropped.
spawn::Command command(std::string program);

// The toolchain settings child_env() follows.
struct ToolchainSettings {
  bool managed = false;             // "dadudari" / "toolchain_mode" names the managed toolchain
  bool portable_toolchain = false;  // "dadudari" / "portable_toolchain"
};
// From the shared settings view.
ToolchainSettings read_toolchain_settings();

// Whether a PATH entry of `env` holds `program` as an executable file.
bool program_on_path(const EnvMap& env, std::string_view program);

// ---------------------------------------------------------------------------
// npm and the user's PATH

// The public npm registry and the mirror for mainland China that the
// start-kit sources "global" and "cn" stand for.
inline constexpr std::string_view kGlobalNpmRegistry = "https://registry.npmjs.org";
inline constexpr std::string_view kChinaNpmRegistry = "https://registry.npmmirror.com";

// DADUDARI_NPM_REGISTRY, else HOLLOWMERE_NPM_REGISTRY (trimmed, when not
// blank), else the start-kit source "dadudari"/"source" of settings.json
// ("global" or "cn" exactly); none leaves npm on its own configuration.
std::optional<std::string> npm_registry_url();
// "--registry" and the URL, or nothing.
std::vector<std::string> npm_registry_args();

// How long `node` may take to say where it is installed.
inline constexpr std::chrono::milliseconds kNodeProbeLimit{8000};

// npm run as `node npm-cli.js <args>` in `cwd`, with child_env() and its
// standard output and standard error piped, never through a wrapper script
// or a shell. npm-cli.js is looked for next to the node that child_env()'s
// PATH gives (asked with "node -p process.execPath", killed with its group
// after kNodeProbeLimit), then in the usual Homebrew, /usr/local and Debian
// places. Throws the probe's start error unchanged, "cannot determine node
// install directory", or "npm-cli.js not found in any of: [...] — is npm
// installed with Node.js?". Logs "[npm] node <script> <args>".
boost::asio::awaitable<spawn::Command> npm_process(std::vector<std::string> args, std::filesystem::path cwd);

// <data>/plugins: where the agent-protocol adapters are installed with npm.
std::filesystem::path acp_agents_dir();

// The real file behind <dir>/node_modules/.bin/<name> (npm links it into its
// package). Throws common::Error "npm binary '<name>' not found at <path>.
// Run onboarding to install it." or "cannot resolve symlink <path>: <error>".
std::filesystem::path resolve_npm_bin_in_dir(const std::filesystem::path& dir, std::string_view name);
// resolve_npm_bin_in_dir(acp_agents_dir(), name).
std::filesystem::path resolve_acp_agent_bin(std::string_view name);

// Backslash, double quote, backtick and dollar escaped with a backslash.
std::string escape_double_quoted_shell_path(std::string_view text);

// Makes `dir` (created when missing) part of PATH in future terminals: a
// marked block appended once to ~/.zshrc, ~/.bashrc or ~/.profile by SHELL,
// and to ~/.config/fish/config.fish (in fish's syntax) for fish. Nothing is
// written when the file already names the directory. Throws common::Error
// ("creating shell profile dir <dir>", "opening shell profile <file>",
// "updating shell profile <file>"), or the folder creation's OsError.
void ensure_user_path_dir(const std::filesystem::path& dir);

namespace detail {

struct ProbeInput {
  EnvMap process_env;
  bool has_terminal = false;        // any of the three standard streams is one
  std::vector<std::string> shells;  // tried in order
  std::chrono::milliseconds limit = kLoginShellLimit;
};

// SHELL (when set), /bin/zsh, /bin/bash.
std::vector<std::string> shell_candidates(const EnvMap& process_env);
EnvMap probe(const ProbeInput& input);
// The managed Node.js first on PATH with the portable toolchain, else last
// when PATH holds no node; the managed npm folder first in managed mode.
EnvMap child_env_from(const EnvMap& enriched, const ToolchainSettings& settings);

}  // namespace detail

}  // namespace common::process::env
