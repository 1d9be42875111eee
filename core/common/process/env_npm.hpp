#pragma once

// npm's registry choice, the npm command, npm-installed executables and the
// user's PATH for future terminals.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace common::process::env {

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

}  // namespace common::process::env
