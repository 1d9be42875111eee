#pragma once

// Installing a catalog plug-in from the revision the catalog pins: the
// catalog check, a hidden staging folder beside the plug-in's folder, the
// git checkout and npm runs in it, the manifest and entry checks, and one
// replacement of the plug-in's folder at the end, so that a failure leaves an
// earlier install as it was. Also the status word of an installed plug-in.

#include "common/install_callbacks.hpp"
#include "common/json.hpp"
#include "common/plugins.hpp"
#include "common/process/spawn.hpp"
#include "common/resources/plugins.hpp"
#include "common/toolchain.hpp"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hollowmere_desktop::onboarding::plugin_install {

using common::install_callbacks::CancelCheck;
using common::install_callbacks::Progress;

struct InstallPluginResponse {
  bool success = false;
  std::string message;
  std::optional<std::string> actual_plugin_id;
  std::vector<std::string> logs;

  // {success, message, actualPluginId, logs}, in that order.
  common::Json to_json() const;
};

// The catalog the installs and status checks read; the built-in one unless
// the test probe gave another (its pinned revisions are real commits).
void replace_catalog(std::vector<common::resources::PluginDef> catalog);
// Reads a catalog file as the built-in plugins.json is read. Throws.
std::vector<common::resources::PluginDef> read_catalog_file(const std::filesystem::path& path);

// The entry for `plugin_id` when the id, its install folder name, its kind
// and its pinned source are usable. Throws common::Error "invalid plugin id
// '<id>'", "unknown managed plugin '<id>'", "plugin catalog contains an
// invalid install directory", "... an unsupported kind" or "... an invalid
// source or revision".
common::resources::PluginDef catalog_plugin(std::string_view plugin_id);

// The catalog in use, in catalog order.
std::vector<common::resources::PluginDef> catalog_entries();

// The catalog's entry with exactly `plugin_id`, checked or not.
std::optional<common::resources::PluginDef> find_catalog_entry(std::string_view plugin_id);

// "unknown_plugin", "ready", "not_installed", "installed_not_built" or
// "installed_not_discoverable". Blocking; never fails.
std::string check_plugin_status_sync(std::string_view plugin_id);

// The window's install: no progress, never cancelled.
boost::asio::awaitable<InstallPluginResponse> run_install_inner(std::string plugin_id);
// The install of `plugin_id` into <data>/plugins/<slug or id>. A failure
// removes its staging folder and throws the install's error; the plug-in's
// folder is then as it was.
boost::asio::awaitable<InstallPluginResponse> run_install_inner_with_progress(std::string plugin_id, Progress progress,
                                                                              CancelCheck cancel);

// The pipeline inside an existing empty `staging` folder; `logs` is moved into
// the answer on success and keeps what was written on failure.
boost::asio::awaitable<InstallPluginResponse> install_staged_plugin(std::filesystem::path staging,
                                                                    std::filesystem::path target,
                                                                    common::resources::PluginDef entry,
                                                                    std::vector<std::string>& logs, Progress progress,
                                                                    CancelCheck cancel);

// With the portable toolchain chosen and no managed Node.js that reports a
// version: "Installing Hollowmere portable Node.js", then the newest LTS
// release of `source`. Nothing otherwise.
boost::asio::awaitable<void> ensure_managed_node_for_plugin(
    Progress progress, CancelCheck cancel,
    common::toolchain::NodeSource source = common::toolchain::NodeSource::defaults());

// One streamed run of `command`: `message` logged and sent first, the
// output's excerpts logged after. Throws `label` over a start failure or a
// cancellation, and "<label> failed: <the last lines of its output>" for an
// unsuccessful exit.
struct CommandOutput {
  common::process::spawn::ExitStatus status = common::process::spawn::ExitStatus::exited(0);
  std::string out;
  std::string err;
};
boost::asio::awaitable<CommandOutput> run_checked_command(std::string message, common::process::spawn::Command command,
                                                          std::string label, std::vector<std::string>& logs,
                                                          Progress progress, CancelCheck cancel);

// ---- the rules the pipeline reads ----

// The last 20 lines of a failed command's standard output followed by its
// error output.
std::string failure_lines(const CommandOutput& output);
// Where the program keeps an entry's shipped sources: <exe dir>/_up_/<shipped>.
std::filesystem::path shipped_source_dir(const common::resources::PluginDef& entry);
// The entry's steps, or "git_clone", "npm_install", "npm_build" when it names none.
std::vector<std::string> install_steps_for(const common::resources::PluginDef& entry);
// "ci --ignore-scripts" for a checkout with a lock file, else "install
// --ignore-scripts": no dependency's own script runs, only the plug-in's build.
std::vector<std::string> npm_install_args_for(const std::filesystem::path& checkout);
// The revision's archive with the portable toolchain chosen; none otherwise.
std::optional<std::string> portable_archive_url(const common::resources::PluginDef& entry);
// <folder>/plugin.json read and matched with the entry's id and kind. Throws
// "reading <path>", "parsing <path>", "plugin manifest id '<m>' does not match
// catalog id '<c>'" or "plugin manifest kind '<m>' does not match catalog kind '<c>'".
common::plugins::PluginManifest validate_plugin_manifest(const common::resources::PluginDef& entry,
                                                         const std::filesystem::path& folder);
// A channel or search plug-in's entry file exists inside the folder. Throws
// "plugin manifest contains an invalid entry path" or "<kind> plugin install
// did not produce <entry>".
void validate_built_entry(const common::plugins::PluginManifest& manifest, const std::filesystem::path& folder);
// Plain names and "." parts only: no root, no "..", not empty.
bool is_contained_relative_path(const std::filesystem::path& path);
// "<heading>:\n<text>" of the trimmed text, its last 4,000 bytes after
// "..." when longer; none for an empty text.
std::optional<std::string> output_excerpt(std::string_view heading, std::string_view bytes);
void push_output_logs(std::vector<std::string>& logs, std::string_view label, const CommandOutput& output);

}  // namespace hollowmere_desktop::onboarding::plugin_install
