#pragma once

// What the installer says about one item (a check, an install, a progress
// event), and the progress events the window follows.

#include "common/json.hpp"
#include "hollowmere_desktop/dadudari/manifest.hpp"

#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hollowmere_desktop::dadudari {

enum class DadudariItemStatus {
  Pending,
  Running,
  Ok,
  Missing,
  Outdated,
  Broken,
  NeedsConfig,
  Blocked,
  Error,
  Skipped,
};

// "pending", ..., "needs_config", ..., "skipped".
std::string_view status_word(DadudariItemStatus status);

// What a check found of an item: what a script reports, what a report carries.
struct ItemFindings {
  std::optional<std::string> version;
  std::optional<std::string> latest_version;
  std::optional<std::string> path;
  std::optional<std::string> message;
  std::vector<std::string> actions;
  std::optional<std::string> manual_command;
  std::optional<std::string> manual_url;
};

struct DadudariItemReport {
  std::string id;
  std::string label;
  std::string group;
  std::string category;
  DadudariItemStatus status = DadudariItemStatus::Pending;
  std::optional<std::string> severity;
  ItemFindings found;
  bool secret = false;
  std::optional<std::string> settings_key;
};

// The item's own fields, status pending, nothing found yet.
DadudariItemReport base_report(const DadudariItem& item);
// base_report with a status and a message.
DadudariItemReport report_with(const DadudariItem& item, DadudariItemStatus status, std::string message);

// Reports made side by side, each with its place in the caller's list; the
// first failure of any of them stands for all.
class PlacedReports {
 public:
  void add(std::size_t place, DadudariItemReport report);
  void fail(std::exception_ptr failure);
  // In the order of their places; throws the first failure.
  std::vector<DadudariItemReport> take();

 private:
  std::mutex lock_;
  std::vector<std::pair<std::size_t, DadudariItemReport>> reports_;
  std::exception_ptr failure_;
};

// camelCase keys in field order; latestVersion, manualCommand and manualUrl
// left out when absent, the other absent values null.
common::Json report_json(const DadudariItemReport& report);
common::Json reports_json(const std::vector<DadudariItemReport>& reports);

// Sends one named event to the window (the desktop shell's emit); it may throw.
using EventSink = std::function<void(std::string, common::Json)>;

inline constexpr std::string_view kProgressEvent = "dadudari-progress";

// The payload of "dadudari-progress": "runId" left out without a run id,
// "message" and "report" null when there are none.
common::Json progress_event_json(const std::optional<std::string>& run_id, std::string_view id, std::string_view label,
                                 DadudariItemStatus status, const std::optional<std::string>& message,
                                 const std::optional<DadudariItemReport>& report);

// Sends "dadudari-progress"; a failure to deliver is dropped.
void emit_progress_event(const EventSink& sink, const std::optional<std::string>& run_id, std::string_view id,
                         std::string_view label, DadudariItemStatus status,
                         const std::optional<std::string>& message = std::nullopt,
                         const std::optional<DadudariItemReport>& report = std::nullopt);
void emit_progress(const EventSink& sink, const std::optional<std::string>& run_id, const DadudariItem& item,
                   DadudariItemStatus status, const std::optional<std::string>& message = std::nullopt,
                   const std::optional<DadudariItemReport>& report = std::nullopt);

// What the item executors announce while they work (always with running).
using ItemProgress =
    std::function<void(const DadudariItem&, DadudariItemStatus, const std::optional<std::string>& message)>;

}  // namespace hollowmere_desktop::dadudari
