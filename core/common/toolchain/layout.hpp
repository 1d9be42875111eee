#pragma once

// Where the managed runtimes (a private Node.js, a Git) live under the data
// directory, the manifest that names the release in use, and the PATH helpers
// of an environment map. Apart from the rest of the toolchain because the
// child environment reads it, and installing a runtime runs children.

#include "common/process/spawn.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace common::toolchain {

using process::spawn::EnvMap;

std::filesystem::path runtime_dir();         // <data>/runtime
std::filesystem::path node_root_dir();       // <data>/runtime/node
std::filesystem::path node_manifest_path();  // <data>/runtime/node/current.json
std::filesystem::path git_root_dir();        // <data>/runtime/git
std::filesystem::path git_manifest_path();   // <data>/runtime/git/current.json
std::filesystem::path node_version_dir(std::string_view version);
std::filesystem::path git_version_dir(std::string_view version);
std::filesystem::path node_executable_in(const std::filesystem::path& release_dir);  // <release>/bin/node
std::filesystem::path git_executable_in(const std::filesystem::path& release_dir);   // <release>/bin/git

// ASCII letters, digits, "-", "." and "_" stay; any other character becomes
// one "_"; "", "." and ".." become "_". The result is always one entry.
std::string sanitize_version_path(std::string_view version);

// The "current.json" of a managed runtime: the release in use.
struct RuntimeManifest {
  std::string version;
  std::filesystem::path install_dir;
  std::uint64_t installed_at_unix_ms = 0;
};

// Throws common::Error "reading <path>" or "parsing <path>" over the cause.
RuntimeManifest read_runtime_manifest(const std::filesystem::path& path);
// Names `release_dir` as the runtime in use, stamped with the current time.
// The file is replaced atomically. Throws common::Error "creating <parent>",
// "serializing runtime manifest" or "writing <path>" over the cause.
void write_runtime_manifest(const std::filesystem::path& path, std::string_view version,
                            const std::filesystem::path& release_dir);

// From the manifests; nothing when a manifest is missing or broken, or the
// release it names lacks the program.
std::optional<std::filesystem::path> managed_node_executable();
std::optional<std::filesystem::path> managed_node_bin_dir();
std::optional<std::filesystem::path> managed_git_bin_dir();

// The value of "PATH" exactly, if present.
std::optional<std::string> path_value(const EnvMap& env);
void set_path_value(EnvMap& env, std::string value);
// Puts an existing directory first on PATH unless PATH already lists it.
void prepend_path(EnvMap& env, const std::filesystem::path& dir);

}  // namespace common::toolchain
