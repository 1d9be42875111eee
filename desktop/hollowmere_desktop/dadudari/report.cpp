#include "hollowmere_desktop/dadudari/report.hpp"

#include <algorithm>

#include "common/logging.hpp"

namespace hollowmere_desktop::dadudari {

namespace {

using common::Json;

Json text_or_null(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

}  // namespace

std::string_view status_word(DadudariItemStatus status) {
  switch (status) {
    case DadudariItemStatus::Pending:
      return "pending";
    case DadudariItemStatus::Running:
      return "running";
    case DadudariItemStatus::Ok:
      return "ok";
    case DadudariItemStatus::Missing:
      return "missing";
    case DadudariItemStatus::Outdated:
      return "outdated";
    case DadudariItemStatus::Broken:
      return "broken";
    case DadudariItemStatus::NeedsConfig:
      return "needs_config";
    case DadudariItemStatus::Blocked:
      return "blocked";
    case DadudariItemStatus::Error:
      return "error";
    case DadudariItemStatus::Skipped:
      return "skipped";
  }
  return "error";
}

DadudariItemReport base_report(const DadudariItem& item) {
  DadudariItemReport report;
  report.id = item.id;
  report.label = item.label;
  report.group = item.group;
  report.category = item.category;
  report.severity = item.severity;
  report.secret = item.secret;
  report.settings_key = item.settings_key;
  return report;
}

Json report_json(const DadudariItemReport& report) {
  Json out = Json::object();
  out["id"] = report.id;
  out["label"] = report.label;
  out["group"] = report.group;
  out["category"] = report.category;
  out["status"] = status_word(report.status);
  out["severity"] = text_or_null(report.severity);
  out["version"] = text_or_null(report.found.version);
  if (report.found.latest_version) out["latestVersion"] = *report.found.latest_version;
  out["path"] = text_or_null(report.found.path);
  out["message"] = text_or_null(report.found.message);
  out["actions"] = report.found.actions;
  if (report.found.manual_command) out["manualCommand"] = *report.found.manual_command;
  if (report.found.manual_url) out["manualUrl"] = *report.found.manual_url;
  out["secret"] = report.secret;
  out["settingsKey"] = text_or_null(report.settings_key);
  return out;
}

Json reports_json(const std::vector<DadudariItemReport>& reports) {
  Json out = Json::array();
  for (const auto& report : reports) out.push_back(report_json(report));
  return out;
}

Json progress_event_json(const std::optional<std::string>& run_id, std::string_view id, std::string_view label,
                         DadudariItemStatus status, const std::optional<std::string>& message,
                         const std::optional<DadudariItemReport>& report) {
  Json out = Json::object();
  if (run_id) out["runId"] = *run_id;
  out["id"] = id;
  out["label"] = label;
  out["status"] = status_word(status);
  out["message"] = text_or_null(message);
  out["report"] = report ? report_json(*report) : Json(nullptr);
  return out;
}

void emit_progress_event(const EventSink& sink, const std::optional<std::string>& run_id, std::string_view id,
                         std::string_view label, DadudariItemStatus status, const std::optional<std::string>& message,
                         const std::optional<DadudariItemReport>& report) {
  if (!sink) return;
  try {
    sink(std::string(kProgressEvent), progress_event_json(run_id, id, label, status, message, report));
  } catch (const std::exception& e) {
    // The window may be gone; the work goes on without it.
    common::logging::get("hollowmere_desktop::dadudari")->debug("progress event not delivered: {}", e.what());
  }
}

void emit_progress(const EventSink& sink, const std::optional<std::string>& run_id, const DadudariItem& item,
                   DadudariItemStatus status, const std::optional<std::string>& message,
                   const std::optional<DadudariItemReport>& report) {
  emit_progress_event(sink, run_id, item.id, item.label, status, message, report);
}

DadudariItemReport report_with(const DadudariItem& item, DadudariItemStatus status, std::string message) {
  DadudariItemReport report = base_report(item);
  report.status = status;
  report.found.message = std::move(message);
  return report;
}

void PlacedReports::add(std::size_t place, DadudariItemReport report) {
  std::lock_guard lock(lock_);
  reports_.emplace_back(place, std::move(report));
}

void PlacedReports::fail(std::exception_ptr failure) {
  std::lock_guard lock(lock_);
  if (!failure_) failure_ = std::move(failure);
}

std::vector<DadudariItemReport> PlacedReports::take() {
  std::lock_guard lock(lock_);
  if (failure_) std::rethrow_exception(failure_);
  std::stable_sort(reports_.begin(), reports_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<DadudariItemReport> out;
  for (auto& entry : reports_) out.push_back(std::move(entry.second));
  reports_.clear();
  return out;
}

}  // namespace hollowmere_desktop::dadudari
