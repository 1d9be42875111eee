#include "hollowmere_desktop/dadudari/managed.hpp"

#include "common/agent/install.hpp"
#include "common/archive.hpp"
#include "common/error.hpp"
#include "common/logging.hpp"
#include "common/plugins.hpp"
#include "common/process/env.hpp"
#include "common/unicode.hpp"

#include <fmt/format.h>

#include <system_error>
#include <utility>

namespace hollowmere_desktop::dadudari::managed {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using common::toolchain::ManagedToolStatus;

namespace {

bool is_toolchain_item(const DadudariItem& item, const DadudariChoices& choices) {
  return portable_toolchain_wanted(choices) && (item.id == kNodeItem || item.id == kGitItem);
}

DadudariItemReport git_not_needed(const DadudariItem& item) {
  DadudariItemReport report = base_report(item);
  report.status = DadudariItemStatus::Skipped;
  report.found.message = std::string(kGitNotNeeded);
  return report;
}

bool cancelled(const CancelFlag& cancel) { return cancel && cancel->load(); }

// Copies the folder as it is, links as links, so npm starts from what is
// installed and only the swap changes what the system sees.
fs::path staged_copy(const fs::path& folder) {
  const fs::path staging = common::archive::staging_dir_for(folder, "npm");
  std::error_code ec;
  if (fs::exists(folder, ec)) {
    fs::copy(folder, staging, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    if (ec) {
      std::error_code ignored;
      fs::remove_all(staging, ignored);
      throw common::Error(fmt::format("copying {}: {}", folder.string(), ec.message()));
    }
  } else {
    fs::create_directories(staging, ec);
    if (ec) throw common::Error(fmt::format("creating {}: {}", staging.string(), ec.message()));
  }
  return staging;
}

void remove_staging(const fs::path& staging) {
  std::error_code ec;
  fs::remove_all(staging, ec);
  if (ec)
    common::logging::get("hollowmere_desktop::dadudari")
        ->warn("could not remove npm staging directory {}: {}", staging.string(), ec.message());
}

}  // namespace

common::install_callbacks::CancelCheck cancel_check(const CancelFlag& cancel) {
  if (!cancel) return common::install_callbacks::never_cancel;
  return [cancel] { return cancel->load(); };
}

DadudariItemReport report_from_managed_tool_status(const DadudariItem& item, const ManagedToolStatus& status) {
  DadudariItemReport report = base_report(item);
  report.status = status.ready       ? DadudariItemStatus::Ok
                  : status.installed ? DadudariItemStatus::Outdated
                                     : DadudariItemStatus::Missing;
  report.found.version = status.version;
  if (status.path) report.found.path = common::unicode::from_utf8_lossy(status.path->string());
  if (status.message) {
    report.found.message = status.message;
  } else {
    report.found.message = status.ready ? item.label + " is ready" : item.label + " will be installed by Hollowmere";
  }
  if (!status.ready) report.found.actions = {"install"};
  return report;
}

common::toolchain::NodeSource node_source_for_choices(const Manifest& manifest, const DadudariChoices& choices) {
  const SourceConfig& source = resolve_source(manifest.sources, choices.source);
  common::toolchain::NodeSource node = common::toolchain::NodeSource::defaults();
  node.index_url = source.node_index;
  node.dist_url = source.node_dist;
  return node;
}

fs::path managed_item_dependency_dir(const DadudariItem& item) {
  if (!item.plugin_dependency) throw common::Error(fmt::format("managed item '{}' has no dependency id", item.id));
  return common::plugins::user_plugin_dependency_dir(*item.plugin_dependency);
}

asio::awaitable<std::optional<DadudariItemReport>> scan_managed_toolchain_item(DadudariItem item,
                                                                               DadudariChoices choices,
                                                                               std::string platform) {
  if (!is_toolchain_item(item, choices)) co_return std::nullopt;
  if (item.id == kNodeItem) {
    auto read = common::toolchain::managed_node_status(item.min_version);
    ManagedToolStatus status = co_await std::move(read);
    co_return report_from_managed_tool_status(item, status);
  }
  if (platform == "windows") {
    ManagedToolStatus status = co_await common::toolchain::managed_git_status();
    co_return report_from_managed_tool_status(item, status);
  }
  co_return git_not_needed(item);
}

asio::awaitable<std::optional<DadudariItemReport>> execute_managed_toolchain_item(
    const Manifest& manifest, DadudariItem item, DadudariChoices choices, std::string platform, CancelFlag cancel,
    ItemProgress progress) {
  if (!is_toolchain_item(item, choices)) co_return std::nullopt;
  auto say = [&progress, &item](std::string message) {
    if (progress) progress(item, DadudariItemStatus::Running, std::move(message));
  };
  if (item.id == kNodeItem) {
    say("Installing Hollowmere portable Node.js");
    common::toolchain::NodeSource source = node_source_for_choices(manifest, choices);
    auto ensure = common::toolchain::ensure_node_lts(std::move(source), say, cancel_check(cancel));
    co_await std::move(ensure);
    ManagedToolStatus status = co_await common::toolchain::managed_node_status();
    co_return report_from_managed_tool_status(item, status);
  }
  if (platform != "windows") co_return git_not_needed(item);
  if (cancelled(cancel)) throw common::install_callbacks::Cancelled();
  auto ensure = common::toolchain::ensure_windows_portable_git(say, cancel_check(cancel));
  co_await std::move(ensure);
  ManagedToolStatus status = co_await common::toolchain::managed_git_status();
  co_return report_from_managed_tool_status(item, status);
}

DadudariItemReport scan_managed_npm_package_item(const DadudariItem& item) {
  DadudariItemReport report = base_report(item);
  if (!item.npm_package) {
    report.status = DadudariItemStatus::Blocked;
    report.found.message = "No npm package is configured";
    return report;
  }
  const std::string program =
      item.program ? *item.program : common::agent::install::npm_package_bin_name(*item.npm_package);
  if (!item.plugin_dependency) {
    report.status = DadudariItemStatus::Blocked;
    report.found.message = "No managed dependency directory is configured";
    return report;
  }
  const fs::path folder = managed_item_dependency_dir(item);
  if (!common::agent::install::npm_package_installed_in_dir(*item.npm_package, program, folder)) {
    report.status = DadudariItemStatus::Missing;
    report.found.actions = {"install"};
    report.found.message = item.label + " will be installed";
    return report;
  }
  report.status = DadudariItemStatus::Ok;
  report.found.message = item.label + " is ready";
  try {
    report.found.path =
        common::unicode::from_utf8_lossy(common::process::env::resolve_npm_bin_in_dir(folder, program).string());
  } catch (const std::exception&) {
  }
  return report;
}

asio::awaitable<DadudariItemReport> run_managed_npm_package_item(EventSink sink, std::string run_id, DadudariItem item,
                                                                 CancelFlag cancel, std::chrono::seconds limit) {
  DadudariItemReport checked = scan_managed_npm_package_item(item);
  if (checked.status != DadudariItemStatus::Missing && checked.status != DadudariItemStatus::Outdated &&
      checked.status != DadudariItemStatus::Broken)
    co_return checked;
  const std::optional<std::string> id(run_id);
  emit_progress(sink, id, item, DadudariItemStatus::Running, "Installing " + item.label);
  const fs::path folder = managed_item_dependency_dir(item);
  const fs::path staging = staged_copy(folder);
  try {
    auto line = [&sink, &id, &item](std::string text) {
      emit_progress(sink, id, item, DadudariItemStatus::Running, std::move(text));
    };
    auto install = common::agent::install::auto_install_npm_package_in_dir_with_progress_and_cancel(
        *item.npm_package, staging, line, cancel_check(cancel), limit);
    co_await std::move(install);
    // npm may have finished just as the cancel came: nothing moves then.
    if (cancelled(cancel)) throw common::install_callbacks::Cancelled();
    common::archive::atomic_replace_dir(staging, folder);
  } catch (...) {
    remove_staging(staging);
    // npm's run puts its own context over the cancel; the user asked for it.
    if (cancelled(cancel)) throw common::install_callbacks::Cancelled();
    throw;
  }
  DadudariItemReport after = scan_managed_npm_package_item(item);
  if (after.status == DadudariItemStatus::Ok) co_return after;
  DadudariItemReport failed = base_report(item);
  failed.status = DadudariItemStatus::Error;
  failed.found.message = item.label + " install finished, but it is still unavailable";
  co_return failed;
}

}  // namespace hollowmere_desktop::dadudari::managed
