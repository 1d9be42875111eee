#pragma once

// The one environment every child runs in: the user's login-shell
// environment, taken once per process, with the managed toolchain first on
// PATH. No child inherits this program's environment directly.

#include "common/process/spawn.hpp"

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace common::process::env {

using spawn::EnvMap;

// How long the login shell may take to print its environment.
inline constexpr std::chrono::milliseconds kLoginShellLimit{6000};

// The enriched environment: probed on the first call (concurrent first
// callers wait for that one probe), the same map ever after.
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
EnvMap child_env_from(const EnvMap& enriched, const ToolchainSettings& settings);

}  // namespace detail

}  // namespace common::process::env
