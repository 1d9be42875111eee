#include "hollowmere_desktop/dadudari/agent.hpp"

#include "common/agent/install.hpp"
#include "common/agent_detection/availability.hpp"
#include "common/agent_detection/sources.hpp"
#include "common/plugins.hpp"
#include "common/task_group.hpp"
#include "hollowmere_desktop/dadudari/managed.hpp"
#include "hollowmere_desktop/onboarding/plugin_commands.hpp"

#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>

namespace hollowmere_desktop::dadudari::agent {

namespace asio = boost::asio;
namespace install = common::agent::install;
namespace detection = common::agent_detection;

namespace {

constexpr std::string_view kPrefix = "agents.";
constexpr std::string_view kSuffix = ".cli";

bool needs_install(DadudariItemStatus status) {
  return status == DadudariItemStatus::Missing || status == DadudariItemStatus::Outdated ||
         status == DadudariItemStatus::Broken;
}

asio::awaitable<void> scan_one(std::shared_ptr<PlacedReports> out, std::size_t position, DadudariItem item,
                               std::string key, DadudariChoices choices) {
  try {
    auto scan = scan_agent_cli_item(std::move(item), std::move(key), std::move(choices));
    DadudariItemReport report = co_await std::move(scan);
    out->add(position, std::move(report));
  } catch (...) {
    out->fail(std::current_exception());
  }
}

}  // namespace

std::optional<std::string> agent_key(std::string_view item_id) {
  if (item_id.size() < kPrefix.size() + kSuffix.size() || !item_id.starts_with(kPrefix) || !item_id.ends_with(kSuffix))
    return std::nullopt;
  return std::string(item_id.substr(kPrefix.size(), item_id.size() - kPrefix.size() - kSuffix.size()));
}

DadudariItemReport apply_agent_manual_guidance(DadudariItemReport report, std::string_view key) {
  report.found.actions = {"manual"};
  report.found.manual_command = detection::source_command_template(key, "native", "install");
  if (key == "kiro") {
    report.found.manual_url = "https://kiro.dev/docs/cli/installation/";
  } else if (key == "cursor") {
    report.found.manual_url = "https://cursor.com/cli";
  } else {
    report.found.manual_url.reset();
  }
  return report;
}

asio::awaitable<DadudariItemReport> scan_agent_cli_item(DadudariItem item, std::string key, DadudariChoices choices) {
  std::optional<common::agent_availability::AgentCandidate> selected;
  try {
    auto resolve = common::agent_availability::resolve_agent_availability(
        key, choices.toolchain_mode, common::agent_availability::AgentScanPolicy::RescanIfUnselected,
        !is_managed_mode(choices), false);
    auto availability = co_await std::move(resolve);
    selected = std::move(availability.selected);
  } catch (const std::exception&) {
    // A failed detection reads as nothing found; the user is told how to install.
  }
  DadudariItemReport report = base_report(item);
  if (selected) {
    report.status = DadudariItemStatus::Ok;
    report.found.version = selected->version;
    report.found.path = selected->path;
    report.found.message = item.label + " selected from " + selected->source_label;
    co_return report;
  }
  if (detection::agent_uses_npm_install(key) && detection::source_package(key, "npm_global")) {
    report.status = DadudariItemStatus::Missing;
    report.found.actions = {"install"};
    report.found.message =
        item.label + " will be installed " + (is_managed_mode(choices) ? "in Hollowmere managed" : "with npm");
    co_return report;
  }
  report.status = DadudariItemStatus::Blocked;
  report.found.message = choices.toolchain_mode == "managed"
                             ? item.label + " does not have a Hollowmere managed installer."
                             : item.label +
                                   " was not found in the system toolchain. Install it on this computer, then scan "
                                   "again.";
  co_return apply_agent_manual_guidance(std::move(report), key);
}

asio::awaitable<DadudariItemReport> execute_agent_cli_item(DadudariItem item, std::string key, DadudariChoices choices,
                                                           CancelFlag cancel, ItemProgress progress,
                                                           std::chrono::seconds limit) {
  auto first = scan_agent_cli_item(item, key, choices);
  DadudariItemReport checked = co_await std::move(first);
  if (!needs_install(checked.status)) co_return checked;
  const std::optional<std::string> package = detection::source_package(key, "npm_global");
  if (!package) co_return checked;
  if (progress) progress(item, DadudariItemStatus::Running, "Installing " + item.label);
  auto line = [&progress, &item](std::string text) {
    if (progress) progress(item, DadudariItemStatus::Running, std::move(text));
  };
  try {
    if (is_managed_mode(choices)) {
      auto run = install::auto_install_npm_agent_cli_in_dir_with_progress_and_cancel(
          *package, common::plugins::user_plugins_dir(), line, managed::cancel_check(cancel), limit);
      co_await std::move(run);
    } else {
      auto run = install::auto_install_npm_global_package_with_progress_and_cancel(
          *package, line, managed::cancel_check(cancel), limit);
      co_await std::move(run);
    }
  } catch (const std::exception&) {
    // npm's run puts its own context over a cancel; the user asked for it.
    const bool stopped = cancel && cancel->load();
    co_return report_with(
        item, DadudariItemStatus::Error,
        stopped ? std::string("install cancelled") : onboarding::outermost_message(std::current_exception()));
  }
  auto second = scan_agent_cli_item(item, key, choices);
  DadudariItemReport after = co_await std::move(second);
  if (after.status == DadudariItemStatus::Ok) co_return after;
  std::string message = item.label + " install finished, but the CLI is still unavailable";
  if (after.found.message) message += ": " + *after.found.message;
  co_return report_with(item, DadudariItemStatus::Error, std::move(message));
}

asio::awaitable<std::vector<DadudariItemReport>> scan_agent_cli_reports(std::vector<std::string> keys,
                                                                        DadudariChoices choices) {
  const Manifest manifest = load_manifest();
  auto executor = co_await asio::this_coro::executor;
  auto out = std::make_shared<PlacedReports>();
  common::TaskGroup group(executor, "dadudari agent checks");
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const std::string id = std::string(kPrefix) + keys[i] + std::string(kSuffix);
    const DadudariItem* found = find_item(manifest, id);
    if (!found) continue;
    group.spawn(asio::make_strand(executor), scan_one(out, i, *found, keys[i], choices));
  }
  co_await group.wait_empty();
  co_return out->take();
}

}  // namespace hollowmere_desktop::dadudari::agent
