/*
 * Checks installer items and turns what it finds into reports. scan_item picks the check that fits
 * one item, and scan_item_within runs it as a task raced against a timer, so that a slow check
 * ends as an error report. The callers on top differ in how they use that pair: one starts the
 * checks for a list of ids together and gathers the reports by position, another walks a plan item
 * by item and sends progress events, and the tunnel scan first maps the chosen tunnel to an item
 * id. Tasks get their own copies of the manifest, paths and choices, because scan_item takes
 * references that must stay valid while it is suspended.
 */
#include "hollowmere_desktop/dadudari/scan.hpp"

#include "common/task_group.hpp"
#include "common/unicode.hpp"
#include "hollowmere_desktop/dadudari/agent.hpp"
#include "hollowmere_desktop/dadudari/channels.hpp"
#include "hollowmere_desktop/dadudari/managed.hpp"
#include "hollowmere_desktop/onboarding/plugin_commands.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>

namespace hollowmere_desktop::dadudari {

namespace asio = boost::asio;
using common::Json;

namespace {

// Counts plugins for the whole choice instead of reporting each one. With 3 chosen and 1 ready the
// report is Missing with "2 of 3 channel plugins need installation" and offers "install". The
// subtraction is unsigned, so it relies on the ready count not exceeding the chosen count.
DadudariItemReport channel_plugins_report(const DadudariItem& item, const DadudariChoices& choices) {
  const std::size_t chosen = choices.channels.size();
  if (chosen == 0) return report_with(item, DadudariItemStatus::Skipped, "No channel plugins selected");
  const std::size_t ready = channels::ready_channel_plugins(choices);
  if (ready == chosen) return report_with(item, DadudariItemStatus::Ok, "Channel plugins are ready");
  DadudariItemReport report =
      report_with(item, DadudariItemStatus::Missing,
                  fmt::format("{} of {} channel plugins need installation", chosen - ready, chosen));
  report.found.actions = {"install"};
  return report;
}

// Takes its arguments by value so that this coroutine's frame owns everything scan_item refers to
// until the check ends. The result goes through a shared pointer, which keeps the slot alive for
// both the task and the frame that waits for it.
asio::awaitable<void> keep_report(std::shared_ptr<std::optional<DadudariItemReport>> out, Manifest manifest,
                                  DadudariPaths paths, DadudariItem item, Json settings, DadudariChoices choices,
                                  std::string platform) {
  auto scan = scan_item(manifest, paths, item, settings, choices, std::move(platform));
  DadudariItemReport report = co_await std::move(scan);
  out->emplace(std::move(report));
}

// Runs one check of a parallel scan. Whatever it throws is handed to the shared collector here,
// since the code that waits for the group reads its results from there and not from the task.
asio::awaitable<void> scan_at(std::shared_ptr<PlacedReports> out, std::size_t position, std::chrono::milliseconds limit,
                              Manifest manifest, DadudariPaths paths, DadudariItem item, Json settings,
                              DadudariChoices choices, std::string platform) {
  try {
    auto scan = scan_item_within(limit, std::move(manifest), std::move(paths), std::move(item), std::move(settings),
                                 std::move(choices), std::move(platform));
    DadudariItemReport report = co_await std::move(scan);
    out->add(position, std::move(report));
  } catch (...) {
    out->fail(std::current_exception());
  }
}

// These tunnels are reported without an item from the manifest, so the fields that report_with
// would take from an item are filled in by hand.
DadudariItemReport fixed_tunnel_report(std::string id, std::string label, std::string message) {
  DadudariItemReport report;
  report.id = std::move(id);
  report.label = std::move(label);
  report.group = "remote";
  report.category = "tunnels";
  report.status = DadudariItemStatus::Ok;
  report.found.message = std::move(message);
  return report;
}

}  // namespace

Manifest ScanSource::load() const { return manifest_text ? load_manifest_text(*manifest_text) : load_manifest(); }

// Walks the dotted key one piece at a time. For "a.b" it needs an object holding "a", whose value
// is an object holding "b". A missing piece, or a value on the way that is not an object, ends the
// walk as not configured, and so does an item without a key.
DadudariItemReport scan_config_item(const DadudariItem& item, const Json& settings) {
  bool filled = false;
  if (item.settings_key) {
    const Json* current = &settings;
    std::string_view rest = *item.settings_key;
    bool found = true;
    for (;;) {
      const std::size_t dot = rest.find('.');
      // Without a dot, substr(0, npos) takes all that is left, which makes this the last piece.
      const std::string piece(rest.substr(0, dot));
      if (!current->is_object() || !current->contains(piece)) {
        found = false;
        break;
      }
      current = &(*current)[piece];
      if (dot == std::string_view::npos) break;
      rest.remove_prefix(dot + 1);
    }
    // The order of the tests matters: get_ref throws on a value of another type, so is_string has
    // to come first. A string of nothing but white space counts as unset.
    filled = found && current->is_string() && !common::unicode::trim(current->get_ref<const std::string&>()).empty();
  }
  if (filled) return report_with(item, DadudariItemStatus::Ok, "Configured");
  DadudariItemReport report = report_with(item, DadudariItemStatus::NeedsConfig, "Needs configuration");
  report.found.actions = {"configure"};
  return report;
}

// The order of the tests decides which check an item gets. The managed toolchain is asked first
// and may decline by giving no report, then the agent ids are tried, then the kinds with a
// built-in check, and what is left needs a detect script. The references must outlive the
// coroutine, which is why the callers here keep the arguments in their own frames.
asio::awaitable<DadudariItemReport> scan_item(const Manifest& manifest, const DadudariPaths& paths,
                                              const DadudariItem& item, const Json& settings,
                                              const DadudariChoices& choices, std::string platform, CancelFlag cancel) {
  auto toolchain = managed::scan_managed_toolchain_item(item, choices, platform);
  std::optional<DadudariItemReport> managed_report = co_await std::move(toolchain);
  if (managed_report) co_return std::move(*managed_report);
  if (auto key = agent::agent_key(item.id)) {
    auto check = agent::scan_agent_cli_item(item, *key, choices);
    DadudariItemReport report = co_await std::move(check);
    co_return report;
  }
  if (item.kind == "config") co_return scan_config_item(item, settings);
  if (item.kind == "managed_npm_package") co_return managed::scan_managed_npm_package_item(item);
  if (item.kind == "builtin_channel_plugins") co_return channel_plugins_report(item, choices);
  if (!item.detect) co_return report_with(item, DadudariItemStatus::Pending, "No detect script configured");
  const std::optional<std::string_view> script = item.detect->for_platform(platform);
  // An item that has a detect entry, but none for this platform, is Blocked, while an item with no
  // detect entry at all is Pending.
  if (!script) co_return report_with(item, DadudariItemStatus::Blocked, "No detect script for " + platform);
  std::optional<ScriptOutput> output;
  std::optional<std::string> failure;
  try {
    auto run = run_script(manifest, paths, item, choices, *item.detect, platform, std::string(*script), cancel);
    output = co_await std::move(run);
  } catch (const std::exception&) {
    // A script that is missing, fails to start, times out or prints no result arrives here as an
    // exception and becomes an Error report, so one bad script does not end the scan of the other
    // items.
    failure = onboarding::outermost_message(std::current_exception());
  }
  if (failure) co_return report_with(item, DadudariItemStatus::Error, std::move(*failure));
  co_return apply_manual_guidance(report_from_script(item, std::move(*output)), item, choices);
}

// Starts the check in a task group and waits for the group to empty or the timer to fire,
// whichever comes first. The parameters are values because they are moved on into the task.
asio::awaitable<DadudariItemReport> scan_item_within(std::chrono::milliseconds limit, Manifest manifest,
                                                     DadudariPaths paths, DadudariItem item, Json settings,
                                                     DadudariChoices choices, std::string platform) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  auto out = std::make_shared<std::optional<DadudariItemReport>>();
  // Built before the race because item is moved into the task below and could not be read
  // afterwards.
  const DadudariItemReport timed_out = report_with(item, DadudariItemStatus::Error, "Check timed out");
  {
    // Leaving this frame early ends the check with it.
    common::TaskGroup group(ex, "dadudari check");
    group.spawn(keep_report(out, std::move(manifest), std::move(paths), std::move(item), std::move(settings),
                            std::move(choices), std::move(platform)));
    asio::steady_timer timer(ex);
    timer.expires_after(limit);
    // The operator cancels the side that loses. Index 0 means that the group became empty, index 1
    // that the timer fired.
    auto race = group.wait_empty() || timer.async_wait(asio::use_awaitable);
    auto woke = co_await std::move(race);
    if (woke.index() == 1) {
      // The check's script goes with it: its runner ends the group when cancelled.
      group.cancel(asio::cancellation_type::terminal);
      // Waits once more so that the cancelled check has unwound before the answer goes out. A
      // report it may still store while stopping is not used: the timeout has been decided.
      co_await group.wait_empty();
      co_return timed_out;
    }
  }
  // A task that ended without storing a report leaves the slot empty, and that gives the same
  // answer as a timeout.
  if (!*out) co_return timed_out;
  co_return std::move(**out);
}

// Starts a check for each known id and waits for the whole group. An id listed twice is checked
// twice.
asio::awaitable<std::vector<DadudariItemReport>> scan_dadudari_item_reports(ScanSource source,
                                                                            std::chrono::milliseconds limit,
                                                                            Json settings, DadudariChoices choices,
                                                                            std::vector<std::string> ids) {
  const Manifest manifest = source.load();
  const DadudariPaths paths(dadudari_root());
  auto ex = co_await asio::this_coro::executor;
  auto out = std::make_shared<PlacedReports>();
  common::TaskGroup group(ex, "dadudari item checks");
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const DadudariItem* item = find_item(manifest, ids[i]);
    if (!item) continue;
    // Each check gets a strand of its own, so its steps do not overlap one another while separate
    // checks can still run side by side. The position is the index in ids: when the second of
    // three ids is unknown, the reports are placed at 0 and 2.
    group.spawn(asio::make_strand(ex),
                scan_at(out, i, limit, manifest, paths, *item, settings, choices, source.platform));
  }
  // The reports may be taken only after the group is empty, because the tasks write to the
  // collector until then.
  co_await group.wait_empty();
  co_return out->take();
}

asio::awaitable<Json> scan_with_progress(ScanSource source, EventSink sink, Json settings, DadudariChoices choices) {
  const Manifest manifest = source.load();
  const DadudariPlan plan = plan_from_manifest(manifest, choices, source.platform);
  const DadudariPaths paths(dadudari_root());
  std::vector<DadudariItemReport> reports;
  for (const auto& id : plan.item_ids) {
    const DadudariItem* item = find_item(manifest, id);
    // The ids come from a plan made from this same manifest, so a miss here is an error and not,
    // as in the scan by ids, something to skip.
    if (!item) throw common::Error("unknown dadudari item: " + id);
    if (sink) emit_progress(sink, std::nullopt, *item, DadudariItemStatus::Running, "Checking");
    auto scan = scan_item_within(kCheckLimit, manifest, paths, *item, settings, choices, source.platform);
    DadudariItemReport report = co_await std::move(scan);
    // The event has to go out before the next line, which moves the report away.
    if (sink) emit_progress(sink, std::nullopt, *item, report.status, report.found.message, report);
    reports.push_back(std::move(report));
  }
  Json answer = Json::object();
  answer["plan"] = plan_json(plan);
  answer["reports"] = reports_json(reports);
  co_return answer;
}

asio::awaitable<std::vector<DadudariItemReport>> scan_tunnel_reports(ScanSource source, Json settings,
                                                                     DadudariChoices choices) {
  // A reference into choices, which is moved into the scan further down. The id is therefore built
  // as a string of its own before that, and tunnel must not be read after it.
  const std::string& tunnel = choices.tunnel;
  if (tunnel == "none") co_return std::vector<DadudariItemReport>{};
  if (tunnel == "ngrok")
    co_return std::vector<DadudariItemReport>{
        fixed_tunnel_report("tunnels.ngrok.sdk", "Ngrok", "Ngrok uses the built-in SDK")};
  std::string id;
  if (tunnel == "localtunnel") {
    if (!is_managed_mode(choices))
      co_return std::vector<DadudariItemReport>{
          fixed_tunnel_report("tunnels.localtunnel.system", "localtunnel", "System npx will be checked during setup")};
    id = "tunnels.localtunnel.package";
  } else {
    // For example, "cloudflare" gives "tunnels.cloudflare.binary". A name with no such item in the
    // manifest yields an empty list, because the scan by ids skips what it does not find.
    id = "tunnels." + tunnel + ".binary";
  }
  auto scan = scan_dadudari_item_reports(std::move(source), kCheckLimit, std::move(settings), std::move(choices),
                                         std::vector<std::string>{id});
  std::vector<DadudariItemReport> reports = co_await std::move(scan);
  co_return reports;
}

}  // namespace hollowmere_desktop::dadudari
