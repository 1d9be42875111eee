#pragma once

// The npm-distributed tools the system installs itself: package specs and
// install checks.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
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
// `args`, then the registry arguments.
std::vector<std::string> npm_install_args(std::vector<std::string> args);

// Whether <dir>/node_modules/.bin/<bin> resolves and, when the spec names a
// version, the package's package.json says exactly that version.
bool npm_package_installed_in_dir(std::string_view spec, std::string_view bin, const std::filesystem::path& dir);
// The same in the managed plug-in directory.
bool npm_package_installed(std::string_view spec, std::string_view bin);

}  // namespace common::agent::install
