#pragma once

// What is already in place for each installer item, without installing
// anything: the window's "dadudari_scan", the tunnel status and the check
// before an install.

#include "common/json.hpp"
#include "hollowmere_desktop/dadudari/manifest.hpp"
#include "hollowmere_desktop/dadudari/plan.hpp"
#include "hollowmere_desktop/dadudari/report.hpp"
#include "hollowmere_desktop/dadudari/script.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace hollowmere_desktop::dadudari {

// The limit of one item's check in a scan.
inline constexpr std::chrono::seconds kCheckLimit{8};

// Where the items come from and which platform they are checked for.
struct ScanSource {
  std::string platform = std::string(kPlatform);
  std::optional<std::string> manifest_text;  // none: the built-in manifest
  Manifest load() const;
};

// A setting of a "config" item: filled when the dotted key leads to a
// non-blank string. The value never enters the report.
DadudariItemReport scan_config_item(const DadudariItem& item, const common::Json& settings);

// The check that fits the item. Never fails: a failure is the report. A
// detect script sees `cancel` (the check before an install).
boost::asio::awaitable<DadudariItemReport> scan_item(const Manifest& manifest, const DadudariPaths& paths,
                                                     const DadudariItem& item, const common::Json& settings,
                                                     const DadudariChoices& choices, std::string platform,
                                                     CancelFlag cancel = nullptr);

// scan_item within `limit`; past it the check is stopped (a detect script's
// group ends with it) and the report is error, "Check timed out".
boost::asio::awaitable<DadudariItemReport> scan_item_within(std::chrono::milliseconds limit, Manifest manifest,
                                                            DadudariPaths paths, DadudariItem item,
                                                            common::Json settings, DadudariChoices choices,
                                                            std::string platform);

// The checks of `ids` at once, in their order; unknown ids are passed over.
boost::asio::awaitable<std::vector<DadudariItemReport>> scan_dadudari_item_reports(ScanSource source,
                                                                                   std::chrono::milliseconds limit,
                                                                                   common::Json settings,
                                                                                   DadudariChoices choices,
                                                                                   std::vector<std::string> ids);

// {"plan", "reports"}: each planned item checked in turn, with a "running"
// "Checking" event before and the result after, when there is a sink.
// Throws "unknown dadudari item: <id>" and the manifest's and planner's errors.
boost::asio::awaitable<common::Json> scan_with_progress(ScanSource source, EventSink sink, common::Json settings,
                                                        DadudariChoices choices);

// The chosen tunnel's reports: none, a fixed one, or its item's check.
boost::asio::awaitable<std::vector<DadudariItemReport>> scan_tunnel_reports(ScanSource source, common::Json settings,
                                                                            DadudariChoices choices);

}  // namespace hollowmere_desktop::dadudari
