#include "hollowmere_desktop/dadudari/run.hpp"

#include "common/error.hpp"
#include "common/logging.hpp"
#include "common/random.hpp"
#include "common/unicode.hpp"
#include "hollowmere_desktop/dadudari/agent.hpp"
#include "hollowmere_desktop/dadudari/channels.hpp"
#include "hollowmere_desktop/dadudari/managed.hpp"
#include "hollowmere_desktop/onboarding/plugin_commands.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <utility>

namespace hollowmere_desktop::dadudari {

namespace asio = boost::asio;
using common::Json;

namespace {

bool needs_install(DadudariItemStatus status) {
  return status == DadudariItemStatus::Missing || status == DadudariItemStatus::Outdated ||
         status == DadudariItemStatus::Broken;
}

bool is_set(const CancelFlag& flag) { return flag && flag->load(); }

// The runner's one time limit, which its scripts have, holds for the npm runs
// that take their place too.
std::chrono::seconds step_limit(const Manifest& manifest) {
  return std::chrono::seconds(manifest.runner.default_timeout_secs);
}

auto dadudari_logger() { return common::logging::get("hollowmere_desktop::dadudari"); }

// Each item's outcome in the log too, as the window's row may be gone by the
// time someone asks why an install failed.
void log_outcome(const DadudariItem& item, DadudariItemStatus status, const std::optional<std::string>& message) {
  const bool failed = status == DadudariItemStatus::Error || status == DadudariItemStatus::Blocked;
  dadudari_logger()->log(failed ? spdlog::level::warn : spdlog::level::info, "[dadudari] {} ({}): {}{}{}", item.label,
                         item.id, status_word(status), message ? ": " : "", message.value_or(""));
}

}  // namespace

std::string normalize_run_id(const std::optional<std::string>& run_id) {
  if (run_id) {
    const std::string_view trimmed = common::unicode::trim(*run_id);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return common::random::uuid_v4();
}

bool is_active_run(DadudariRunSlot& slot, const std::string& run_id) {
  std::lock_guard lock(slot.lock);
  return slot.active && slot.active->run_id == run_id;
}

bool finish_active_run(DadudariRunSlot& slot, const std::string& run_id) {
  std::lock_guard lock(slot.lock);
  if (!slot.active || slot.active->run_id != run_id) return false;
  slot.active.reset();
  return true;
}

std::string install_phase_message(const DadudariItem& item) {
  if (item.id == "tunnels.cloudflare.binary") return "Installing cloudflared";
  if (item.id == "essentials.node") return "Downloading Node.js";
  if (item.id == "tunnels.localtunnel.package") return "Installing localtunnel";
  return "Installing " + item.label;
}

asio::awaitable<DadudariItemReport> execute_item_with_cancel(ScanSource source, Json settings, std::string item_id,
                                                             DadudariChoices choices, CancelFlag cancel,
                                                             ItemProgress progress) {
  const Manifest manifest = source.load();
  const std::string& platform = source.platform;
  const DadudariPaths paths(dadudari_root());
  const DadudariItem* found = find_item(manifest, item_id);
  if (!found) throw common::Error("unknown dadudari item: " + item_id);
  const DadudariItem& item = *found;

  auto toolchain = managed::execute_managed_toolchain_item(manifest, item, choices, platform, cancel, progress);
  std::optional<DadudariItemReport> managed_report = co_await std::move(toolchain);
  if (managed_report) co_return std::move(*managed_report);

  if (auto key = agent::agent_key(item.id)) {
    auto install = agent::execute_agent_cli_item(item, *key, choices, cancel, progress, step_limit(manifest));
    DadudariItemReport report = co_await std::move(install);
    co_return report;
  }

  // The check before an install sees the cancel, so a cancel never waits for
  // a detect script.
  auto check = scan_item(manifest, paths, item, settings, choices, platform, cancel);
  DadudariItemReport scanned = co_await std::move(check);
  if (!needs_install(scanned.status)) co_return scanned;
  if (!item.install)
    co_return report_with(item, DadudariItemStatus::Blocked, "No automatic install action is available");
  const std::optional<std::string_view> script = item.install->for_platform(platform);
  if (!script) co_return report_with(item, DadudariItemStatus::Blocked, "No install script for " + platform);
  if (progress) progress(item, DadudariItemStatus::Running, install_phase_message(item));

  std::optional<ScriptOutput> output;
  std::optional<std::string> failure;
  try {
    auto run = run_script(manifest, paths, item, choices, *item.install, platform, std::string(*script), cancel);
    output = co_await std::move(run);
  } catch (const std::exception&) {
    failure = onboarding::outermost_message(std::current_exception());
  }
  if (failure) co_return report_with(item, DadudariItemStatus::Error, std::move(*failure));
  DadudariItemReport installed = report_from_script(item, std::move(*output));
  if (installed.status == DadudariItemStatus::Error || installed.status == DadudariItemStatus::Blocked)
    co_return installed;

  // What the script says it did is not proof: the item is checked again and
  // that check counts.
  auto recheck = scan_item(manifest, paths, item, settings, choices, platform, cancel);
  DadudariItemReport after = co_await std::move(recheck);
  if (!needs_install(after.status)) co_return after;
  std::string message = item.label + " install finished, but it is still unavailable";
  if (after.found.message) message += ": " + *after.found.message;
  co_return report_with(item, DadudariItemStatus::Error, std::move(message));
}

asio::awaitable<std::string> run_dadudari_install(RunHost host, DadudariChoices choices, std::string run_id,
                                                  Json settings, CancelFlag cancel, std::set<std::string> skipped) {
  const Manifest manifest = host.source.load();
  const std::string& platform = host.source.platform;
  const DadudariPlan plan = plan_from_manifest(manifest, choices, platform);
  const std::optional<std::string> run(run_id);
  const EventSink& sink = host.emit;
  std::set<std::string> not_ready;
  bool error = false;
  bool needs_input = false;
  ItemProgress progress = [&sink, &run](const DadudariItem& item, DadudariItemStatus status,
                                        const std::optional<std::string>& message) {
    emit_progress(sink, run, item, status, message);
  };

  for (const auto& id : plan.item_ids) {
    if (is_set(cancel)) co_return std::string("cancelled");
    const DadudariItem* found = find_item(manifest, id);
    if (!found) throw common::Error("unknown dadudari item: " + id);
    const DadudariItem& item = *found;
    if (skipped.contains(id)) {
      not_ready.insert(id);
      DadudariItemReport report = report_with(item, DadudariItemStatus::Skipped, "Skipped for now");
      emit_progress(sink, run, item, DadudariItemStatus::Skipped, report.found.message, report);
      continue;
    }
    bool blocked_by_dependency = false;
    for (const auto& dependency : effective_item_dependencies(item, choices, platform))
      if (not_ready.contains(dependency)) blocked_by_dependency = true;
    if (blocked_by_dependency) {
      not_ready.insert(id);
      DadudariItemReport report =
          report_with(item, DadudariItemStatus::Skipped, "Skipped because a dependency is not ready");
      emit_progress(sink, run, item, DadudariItemStatus::Skipped, report.found.message, report);
      continue;
    }

    std::optional<DadudariItemReport> report;
    std::optional<std::string> failure;
    try {
      if (item.kind == "managed_npm_package") {
        auto execute = managed::run_managed_npm_package_item(sink, run_id, item, cancel, step_limit(manifest));
        report = co_await std::move(execute);
      } else if (item.kind == "builtin_channel_plugins") {
        auto execute = channels::run_channel_plugins_item(sink, run_id, item, choices, cancel, skipped);
        report = co_await std::move(execute);
      } else {
        auto execute = execute_item_with_cancel(host.source, settings, id, choices, cancel, progress);
        report = co_await std::move(execute);
      }
    } catch (const std::exception&) {
      failure = onboarding::outermost_message(std::current_exception());
    }
    if (failure) {
      error = true;
      not_ready.insert(id);
      log_outcome(item, DadudariItemStatus::Error, failure);
      emit_progress(sink, run, item, DadudariItemStatus::Error, failure);
      continue;
    }
    if (report->status == DadudariItemStatus::Blocked || report->status == DadudariItemStatus::Error) {
      error = true;
      not_ready.insert(id);
    }
    if (report->status == DadudariItemStatus::NeedsConfig) needs_input = true;
    log_outcome(item, report->status, report->found.message);
    emit_progress(sink, run, item, report->status, report->found.message, *report);
  }
  if (is_set(cancel)) co_return std::string("cancelled");
  if (error) co_return std::string("error");
  if (needs_input) co_return std::string("needs_input");
  co_return std::string("complete");
}

}  // namespace hollowmere_desktop::dadudari
