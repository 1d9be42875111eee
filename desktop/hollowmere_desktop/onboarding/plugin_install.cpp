/*
 * Installs a catalog plug-in into the user's plug-ins folder and reports how far an installed one
 * has got. An install looks up and checks the catalog entry, fills a staging folder from shipped
 * sources, a downloaded archive or git, runs npm there, checks manifest and built entry, and only
 * then swaps the folder into place. Steps share one list of log lines and the progress and cancel
 * callbacks. A failure at any step travels up as an exception to run_install_inner_with_progress,
 * which removes the staging folder and throws it on.
 */
#include "hollowmere_desktop/onboarding/plugin_install.hpp"

#include "common/archive.hpp"
#include "common/config/store.hpp"
#include "common/config/view.hpp"
#include "common/error.hpp"
#include "common/file_read.hpp"
#include "common/json_text.hpp"
#include "common/logging.hpp"
#include "common/plugins/channel.hpp"
#include "common/process/env.hpp"
#include "common/process/run.hpp"
#include "common/unicode.hpp"
#include "common/utf8.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <system_error>

namespace hollowmere_desktop::onboarding::plugin_install {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using common::Error;
using common::Json;
using common::process::spawn::Command;
using common::process::spawn::Stdio;
using common::resources::PluginDef;

namespace {

// The longest excerpt of one stream kept in the logs.
constexpr std::size_t kExcerptBytes = 4000;
// The last lines of a failed command's output that its error names.
constexpr int kFailureLines = 20;

std::shared_ptr<spdlog::logger> plugin_install_logger() {
  return common::logging::get("hollowmere_desktop::onboarding::plugin_install");
}

// Guards the pointer below, not the list behind it.
std::mutex catalog_lock;
// Null means the built-in catalog is in use. The list is const and shared, so a reader copies the
// pointer under the lock and then walks the list without it, even if another catalog is put in
// meanwhile.
std::shared_ptr<const std::vector<PluginDef>> catalog_override;

std::optional<PluginDef> lookup(std::string_view id) {
  std::shared_ptr<const std::vector<PluginDef>> replaced;
  {
    std::lock_guard lock(catalog_lock);
    replaced = catalog_override;
  }
  // A replacement stands in for the whole built-in catalog: an id it lacks is unknown, with no
  // second look among the built-in entries.
  if (replaced) {
    for (const auto& plugin : *replaced)
      if (plugin.id == id) return plugin;
    return std::nullopt;
  }
  if (const PluginDef* found = common::resources::plugin_by_id(id)) return *found;
  return std::nullopt;
}

bool is_alnum_lower(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Also the rule for folder names: lower-case letters, digits and inner "-".
bool valid_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  // So "-chat" and "chat-" are refused while "my-chat" passes. With neither "." nor "/" allowed, a
  // valid name is a single folder name and cannot lead out of the plug-ins folder.
  if (!is_alnum_lower(id.front()) || !is_alnum_lower(id.back())) return false;
  return std::all_of(id.begin(), id.end(), [](char c) { return is_alnum_lower(c) || c == '-'; });
}

std::string install_dir_name(const PluginDef& entry) { return entry.slug ? *entry.slug : entry.id; }

bool has_step(const std::vector<std::string>& steps, std::string_view name) {
  return std::find(steps.begin(), steps.end(), name) != steps.end();
}

void send(const Progress& progress, const std::string& message) {
  // Calling an empty std::function would throw.
  if (progress) progress(message);
}

void note(std::vector<std::string>& logs, const Progress& progress, std::string message) {
  logs.push_back(message);
  send(progress, message);
}

std::string join(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& word : words) {
    if (!out.empty()) out.push_back(' ');
    out += word;
  }
  return out;
}

bool cancelled(const CancelCheck& cancel) { return cancel && cancel(); }

// git never asks: no terminal prompt for a login, nothing to read on its
// standard input.
Command git_command(std::vector<std::string> args, const fs::path& dir) {
  Command command = common::process::env::command("git");
  command.args(args).env("GIT_TERMINAL_PROMPT", "0").current_dir(dir).set_stdin(Stdio::Null);
  return command;
}

bool exists_file(const fs::path& path) {
  // The error_code overload turns a failed lookup into false instead of an exception. Links are
  // followed, so a link to a regular file counts.
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// Does not follow links, so a dangling one still counts as present. An entry that cannot be
// examined counts as absent.
bool exists_any(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

asio::awaitable<void> acquire_catalog_source(const fs::path& staging, const PluginDef& entry,
                                             std::vector<std::string>& logs, const Progress& progress,
                                             const CancelCheck& cancel) {
  if (cancelled(cancel)) throw common::install_callbacks::Cancelled();
  // Present only with the portable toolchain switched on; the archive route then needs no git on
  // the machine.
  if (auto archive = portable_archive_url(entry)) {
    note(logs, progress, fmt::format("Downloading pinned plugin revision {}", entry.revision));
    try {
      auto download = common::archive::download_bytes(*archive);
      auto bytes = co_await std::move(download);
      auto extract =
          common::archive::extract_bytes_strip_root(std::move(bytes), staging, common::archive::ArchiveKind::Zip);
      co_await std::move(extract);
    } catch (...) {
      common::rethrow_with_context("downloading pinned plugin archive");
    }
    co_return;
  }
  struct Step {
    std::vector<std::string> args;
    std::string message;
    std::string label;
  };
  // The order matters: the folder becomes a repository, gets its origin, fetches just the pinned
  // revision with no history, and checks out what that fetch left in FETCH_HEAD. No branch is
  // involved.
  const std::vector<Step> steps{
      {{"init", "--quiet", "."}, "Preparing plugin checkout", "git init"},
      {{"remote", "add", "origin", entry.github}, "Configuring catalog source", "git remote add"},
      {{"fetch", "--depth", "1", "origin", entry.revision},
       fmt::format("Fetching catalog revision {}", entry.revision),
       "git fetch"},
      {{"checkout", "--quiet", "--detach", "FETCH_HEAD"}, "Checking out pinned plugin revision", "git checkout"},
  };
  for (const auto& step : steps) {
    // Each command is awaited before the next begins, and one that fails throws, so the later ones
    // do not run.
    auto run = run_checked_command(step.message, git_command(step.args, staging), step.label, logs, progress, cancel);
    co_await std::move(run);
  }
  if (cancelled(cancel)) throw common::install_callbacks::Cancelled();
}

// The shipped sources copied into the staging folder: regular files and
// folders only, so nothing outside the program's own folder comes along.
void copy_shipped_source(const fs::path& staging, const PluginDef& entry, std::vector<std::string>& logs,
                         const Progress& progress) {
  const fs::path from = shipped_source_dir(entry);
  note(logs, progress, fmt::format("Copying the plugin sources shipped with Hollowmere from {}", from.string()));
  std::error_code ec;
  if (!fs::is_directory(from, ec))
    throw Error(fmt::format("the shipped plugin sources are missing: {}", from.string()));
  // A folder is visited before its contents, so it exists in staging by the time its files are
  // copied. For example `<from>/src/a.ts` lands in `<staging>/src/a.ts`.
  for (auto it = fs::recursive_directory_iterator(from); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path to = staging / fs::relative(it->path(), from);
    // Looks at the link itself, not its target; a link is thus neither folder nor regular file and
    // ends the install below.
    const auto type = it->symlink_status().type();
    if (type == fs::file_type::directory) {
      fs::create_directories(to);
    } else if (type == fs::file_type::regular) {
      fs::copy_file(it->path(), to, fs::copy_options::overwrite_existing);
    } else {
      throw Error(fmt::format("the shipped plugin sources hold something that is not a file: {}", it->path().string()));
    }
  }
}

asio::awaitable<void> run_npm(std::vector<std::string> args, std::string message, std::string label,
                              const fs::path& staging, std::vector<std::string>& logs, const Progress& progress,
                              const CancelCheck& cancel) {
  auto make = common::process::env::npm_process(std::move(args), staging);
  Command command = co_await std::move(make);
  // npm gets end-of-file if it tries to read an answer, so a question cannot hold up the install.
  command.set_stdin(Stdio::Null);
  auto run = run_checked_command(std::move(message), std::move(command), std::move(label), logs, progress, cancel);
  co_await std::move(run);
}

}  // namespace

Json InstallPluginResponse::to_json() const {
  Json out = Json::object();
  out["success"] = success;
  out["message"] = message;
  out["actualPluginId"] = actual_plugin_id ? Json(*actual_plugin_id) : Json(nullptr);
  out["logs"] = logs;
  return out;
}

// The new list is built before the lock is taken. Readers that already hold the old list finish on
// it, and it is freed with its last holder.
void replace_catalog(std::vector<PluginDef> catalog) {
  auto shared = std::make_shared<const std::vector<PluginDef>>(std::move(catalog));
  std::lock_guard lock(catalog_lock);
  catalog_override = std::move(shared);
}

std::vector<PluginDef> read_catalog_file(const fs::path& path) {
  return common::resources::parse_plugins(common::file_read::read_all(path));
}

// The bare entry, without the checks catalog_plugin makes; code about to install should go through
// that one.
std::optional<PluginDef> find_catalog_entry(std::string_view plugin_id) { return lookup(plugin_id); }

std::vector<PluginDef> catalog_entries() {
  std::shared_ptr<const std::vector<PluginDef>> replaced;
  {
    std::lock_guard lock(catalog_lock);
    replaced = catalog_override;
  }
  if (replaced) return *replaced;
  return *common::resources::kPlugins;
}

// The gate in front of an install: the id is checked before the lookup, then the folder name,
// since it is appended to the plug-ins folder, then the kind and the source. The code after it
// relies on these checks.
PluginDef catalog_plugin(std::string_view plugin_id) {
  if (!valid_id(plugin_id)) throw Error(fmt::format("invalid plugin id '{}'", plugin_id));
  auto entry = lookup(plugin_id);
  if (!entry) throw Error(fmt::format("unknown managed plugin '{}'", plugin_id));
  if (!valid_id(install_dir_name(*entry))) throw Error("plugin catalog contains an invalid install directory");
  if (entry->kind != "channel" && entry->kind != "search") throw Error("plugin catalog contains an unsupported kind");
  if (entry->shipped) {
    if (!is_contained_relative_path(*entry->shipped)) throw Error("plugin catalog contains an invalid shipped source");
  } else if (!common::archive::github_revision_archive_url(entry->github, entry->revision)) {
    throw Error("plugin catalog contains an invalid source or revision");
  }
  return *entry;
}

// Answers with the first word that fits: "unknown_plugin", "ready" when discovery finds it,
// "not_installed" without a plugin.json, and otherwise one of two words that depend on whether the
// entry file is there. It does not throw for a bad id or an unreadable manifest.
std::string check_plugin_status_sync(std::string_view plugin_id) {
  PluginDef entry;
  try {
    entry = catalog_plugin(plugin_id);
  } catch (const std::exception&) {
    return "unknown_plugin";
  }
  const bool found = entry.kind == "channel" ? common::plugins::channel::find_user(plugin_id).has_value()
                                             : common::plugins::find_user(plugin_id).has_value();
  if (found) return "ready";
  const fs::path folder = common::plugins::user_plugins_dir() / install_dir_name(entry);
  if (!exists_any(folder / "plugin.json")) return "not_installed";
  // Used unless the manifest names a usable entry of its own.
  fs::path entry_file = folder / "dist" / "main.js";
  try {
    // Read as plain JSON, not through parse_manifest, so a manifest with other faults can still
    // tell where its entry file is.
    Json manifest = common::json_text::parse_json(common::file_read::read_all(folder / "plugin.json"));
    if (manifest.is_object()) {
      auto it = manifest.find("entry");
      if (it != manifest.end() && it->is_string()) {
        std::string trimmed(common::unicode::trim(it->get<std::string>()));
        // An entry such as "../main.js" is passed over and the usual file is looked for.
        if (!trimmed.empty() && is_contained_relative_path(trimmed)) entry_file = folder / trimmed;
      }
    }
  } catch (const std::exception&) {
    // Unreadable or not JSON: the usual entry file is looked for.
  }
  return exists_any(entry_file) ? "installed_not_discoverable" : "installed_not_built";
}

asio::awaitable<InstallPluginResponse> run_install_inner(std::string plugin_id) {
  auto install = run_install_inner_with_progress(std::move(plugin_id), common::install_callbacks::ignore_progress,
                                                 common::install_callbacks::never_cancel);
  InstallPluginResponse response = co_await std::move(install);
  co_return response;
}

asio::awaitable<InstallPluginResponse> run_install_inner_with_progress(std::string plugin_id, Progress progress,
                                                                       CancelCheck cancel) {
  const PluginDef entry = catalog_plugin(plugin_id);
  const fs::path plugins_dir = common::plugins::user_plugins_dir();
  const fs::path target = plugins_dir / install_dir_name(entry);
  const fs::path staging = common::archive::staging_dir_for(target, "plugin");
  try {
    fs::create_directories(plugins_dir);
  } catch (...) {
    common::rethrow_with_context("creating plugins directory");
  }
  common::archive::recreate_dir(staging);

  // Lives here because install_staged_plugin fills it by reference across its awaits. On success
  // the lines move into the response; on failure they are dropped, and the caller has only the
  // exception and what progress was told.
  std::vector<std::string> logs;
  std::exception_ptr failure;
  try {
    // The target folder is handed on for the final swap only, so a failure before that leaves an
    // installed older copy in place.
    auto install = install_staged_plugin(staging, target, entry, logs, std::move(progress), std::move(cancel));
    InstallPluginResponse response = co_await std::move(install);
    co_return response;
  } catch (...) {
    failure = std::current_exception();
  }
  // Removal reports through `ec` and is only logged, so a clean-up problem cannot hide the failure
  // that is thrown on below.
  std::error_code ec;
  if (exists_any(staging)) {
    fs::remove_all(staging, ec);
    if (ec)
      plugin_install_logger()->warn("could not remove failed plugin staging directory {}: {}", staging.string(),
                                    ec.message());
  }
  std::rethrow_exception(failure);
}

asio::awaitable<InstallPluginResponse> install_staged_plugin(fs::path staging, fs::path target, PluginDef entry,
                                                             std::vector<std::string>& logs, Progress progress,
                                                             CancelCheck cancel) {
  const auto steps = install_steps_for(entry);
  if (entry.shipped) {
    if (cancelled(cancel)) throw common::install_callbacks::Cancelled();
    try {
      copy_shipped_source(staging, entry, logs, progress);
    } catch (...) {
      common::rethrow_with_context("copying the shipped plugin sources");
    }
  } else {
    // An entry may list its own steps, and a list without git_clone would leave nothing to build
    // from. The default list contains it.
    if (!has_step(steps, "git_clone")) throw Error("plugin catalog entry must include git_clone");
    auto source = acquire_catalog_source(staging, entry, logs, progress, cancel);
    co_await std::move(source);
  }
  // Checked before npm runs, so sources whose id or kind differs from the catalog are refused
  // before their build script is started.
  validate_plugin_manifest(entry, staging);

  if (has_step(steps, "npm_install")) {
    auto node = ensure_managed_node_for_plugin(progress, cancel);
    co_await std::move(node);
    // With a lock file this becomes `npm ci --ignore-scripts` followed by the registry arguments.
    std::vector<std::string> args = npm_install_args_for(staging);
    for (auto& arg : common::process::env::npm_registry_args()) args.push_back(std::move(arg));
    std::string message = "Running: npm " + join(args);
    auto run = run_npm(std::move(args), std::move(message), "npm install", staging, logs, progress, cancel);
    co_await std::move(run);
  }
  if (has_step(steps, "npm_build")) {
    // Repeated because an entry's own steps may ask for a build without an npm install; when Node
    // is ready the call returns at once.
    auto node = ensure_managed_node_for_plugin(progress, cancel);
    co_await std::move(node);
    auto run = run_npm({"run", "build"}, "Running: npm run build", "npm run build", staging, logs, progress, cancel);
    co_await std::move(run);
  }

  // Read again because the build may have rewritten plugin.json; the entry path and version used
  // from here on are those of the finished folder.
  const auto manifest = validate_plugin_manifest(entry, staging);
  validate_built_entry(manifest, staging);
  // The last point at which a cancel counts. Once the swap has begun the install runs to its end.
  if (cancelled(cancel)) throw common::install_callbacks::Cancelled();
  common::archive::atomic_replace_dir(staging, target);
  note(logs, progress,
       entry.shipped ? fmt::format("Installed the plugin version {} shipped with Hollowmere", manifest.version)
                     : fmt::format("Installed catalog revision {}", entry.revision));

  InstallPluginResponse response;
  response.success = true;
  response.message = fmt::format("Plugin '{}' installed successfully", entry.id);
  response.actual_plugin_id = entry.id;
  // The caller's vector is emptied by the move; clear() puts it in a known state, since a
  // moved-from vector's contents are unspecified.
  response.logs = std::move(logs);
  logs.clear();
  co_return response;
}

// Does nothing when the portable toolchain is switched off or its Node is already in place.
// Otherwise it installs Node and returns when that is done.
asio::awaitable<void> ensure_managed_node_for_plugin(Progress progress, CancelCheck cancel,
                                                     common::toolchain::NodeSource source) {
  if (!common::config::ensure_loaded()->portable_toolchain) co_return;
  auto check = common::toolchain::managed_node_status();
  auto status = co_await std::move(check);
  if (status.ready) co_return;
  // Sent before the next line moves `progress` away.
  send(progress, "Installing Hollowmere portable Node.js");
  auto install = common::toolchain::ensure_node_lts(std::move(source), std::move(progress), std::move(cancel));
  co_await std::move(install);
}

// Tells two failures apart: a command that could not be run to its end gives an Error named by the
// label with the exception as its cause, while one that ended with a failing status gives "<label>
// failed: " and its last lines of output.
asio::awaitable<CommandOutput> run_checked_command(std::string message, Command command, std::string label,
                                                   std::vector<std::string>& logs, Progress progress,
                                                   CancelCheck cancel) {
  note(logs, progress, message);
  CommandOutput output;
  std::exception_ptr failure;
  try {
    auto run = common::process::run::streamed(std::move(command), progress, cancel);
    auto captured = co_await std::move(run);
    output = CommandOutput{captured.status, std::move(captured.out), std::move(captured.err)};
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) throw Error(label, failure);
  // Comes before the status check, so the output is logged for a failing command as well.
  push_output_logs(logs, label, output);
  if (!output.status.success()) throw Error(fmt::format("{} failed: {}", label, failure_lines(output)));
  co_return output;
}

std::string failure_lines(const CommandOutput& output) {
  // A compiler says why on its standard output, npm on its error output
  // after it: the end of both, in that order.
  const std::string out = common::unicode::from_utf8_lossy(output.out);
  const std::string err = common::unicode::from_utf8_lossy(output.err);
  std::string text(common::unicode::trim(out));
  if (!common::unicode::trim(err).empty()) text += (text.empty() ? "" : "\n") + std::string(common::unicode::trim(err));
  std::string_view rest = text;
  std::size_t start = rest.size();
  for (int lines = 0; lines < kFailureLines && start > 0; ++lines) {
    const std::size_t newline = rest.rfind('\n', start - 1);
    start = newline == std::string_view::npos ? 0 : newline;
  }
  return std::string(common::unicode::trim(rest.substr(start)));
}

// The kernel's link gives the running program's real path, whatever link or working directory it
// was started from. A program at `/opt/app/bin/run` with shipped source "plugins/chat" gives
// `/opt/app/bin/_up_/plugins/chat`.
fs::path shipped_source_dir(const PluginDef& entry) {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return exe.parent_path() / "_up_" / (entry.shipped ? *entry.shipped : std::string());
}

std::vector<std::string> install_steps_for(const PluginDef& entry) {
  // An entry's own list replaces the defaults entirely; nothing is added to it.
  if (!entry.install_steps.empty()) return entry.install_steps;
  if (entry.shipped) return {"copy_shipped", "npm_install", "npm_build"};
  return {"git_clone", "npm_install", "npm_build"};
}

std::vector<std::string> npm_install_args_for(const fs::path& checkout) {
  // `npm ci` refuses to work without a lock file, so "install" is used when neither kind is
  // present. Install scripts of the packages are skipped either way.
  const bool locked = exists_file(checkout / "package-lock.json") || exists_file(checkout / "npm-shrinkwrap.json");
  return {locked ? "ci" : "install", "--ignore-scripts"};
}

// Nothing comes back when the portable toolchain is off or no archive URL can be formed;
// acquire_catalog_source then uses git.
std::optional<std::string> portable_archive_url(const PluginDef& entry) {
  if (!common::config::ensure_loaded()->portable_toolchain) return std::nullopt;
  return common::archive::github_revision_archive_url(entry.github, entry.revision);
}

common::plugins::PluginManifest validate_plugin_manifest(const PluginDef& entry, const fs::path& folder) {
  const fs::path path = folder / "plugin.json";
  std::string text;
  try {
    text = common::file_read::read_all(path);
  } catch (...) {
    common::rethrow_with_context("reading " + path.string());
  }
  common::plugins::PluginManifest manifest;
  try {
    manifest = common::plugins::parse_manifest(text);
  } catch (...) {
    common::rethrow_with_context("parsing " + path.string());
  }
  // The catalog decides what is being installed: a manifest with another id or kind would be
  // installed under a name it does not carry.
  if (manifest.id != entry.id)
    throw Error(fmt::format("plugin manifest id '{}' does not match catalog id '{}'", manifest.id, entry.id));
  if (manifest.kind != entry.kind)
    throw Error(fmt::format("plugin manifest kind '{}' does not match catalog kind '{}'", manifest.kind, entry.kind));
  return manifest;
}

// Judges the text of the path only and touches no file. "dist/main.js" passes; an empty path,
// "/dist/main.js" and "../main.js" do not, and neither does "a/../b", though it would stay inside.
// A name like "..a" is fine, since whole parts are compared.
bool is_contained_relative_path(const fs::path& path) {
  if (path.empty() || path.has_root_name() || path.has_root_directory()) return false;
  for (const auto& part : path)
    if (part == "..") return false;
  return true;
}

void validate_built_entry(const common::plugins::PluginManifest& manifest, const fs::path& folder) {
  // Other kinds have no entry file that must exist.
  if (manifest.kind != "channel" && manifest.kind != "search") return;
  const fs::path entry(manifest.entry);
  if (!is_contained_relative_path(entry)) throw Error("plugin manifest contains an invalid entry path");
  // A folder of that name is not enough; it must be a regular file, or a link to one.
  if (!exists_file(folder / entry))
    throw Error(fmt::format("{} plugin install did not produce {}", manifest.kind, entry.string()));
}

std::optional<std::string> output_excerpt(std::string_view heading, std::string_view bytes) {
  // Converted first, so the cut below works on valid UTF-8. `trimmed` views this string, which
  // must stay alive until the body is copied.
  const std::string text = common::unicode::from_utf8_lossy(bytes);
  std::string_view trimmed = common::unicode::trim(text);
  if (trimmed.empty()) return std::nullopt;
  std::string body;
  if (trimmed.size() > kExcerptBytes) {
    // Keeps the end, where errors usually stand. For 5000 bytes `start` is 1000; if that falls
    // inside a three-byte character, it moves on by one or two bytes, and slightly less than the
    // limit is kept behind the "...".
    std::size_t start = trimmed.size() - kExcerptBytes;
    // Forward to the next character's first byte.
    while (start < trimmed.size() && (static_cast<unsigned char>(trimmed[start]) & 0xC0) == 0x80) ++start;
    body = "..." + std::string(trimmed.substr(start));
  } else {
    body = std::string(trimmed);
  }
  return std::string(heading) + ":\n" + body;
}

// Standard output goes before error output, and a stream holding nothing but white space adds no
// line.
void push_output_logs(std::vector<std::string>& logs, std::string_view label, const CommandOutput& output) {
  if (auto line = output_excerpt(std::string(label) + " stdout", output.out)) logs.push_back(std::move(*line));
  if (auto line = output_excerpt(std::string(label) + " stderr", output.err)) logs.push_back(std::move(*line));
}

}  // namespace hollowmere_desktop::onboarding::plugin_install
