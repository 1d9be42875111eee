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
