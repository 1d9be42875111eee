/*
 * Judges whether a subagent's streamed answer carried a valid report. Text chunks pass through a
 * filter that gives back what may be shown; finishing the stream stores the filter's outcome, and
 * validation later turns that outcome into either a result or a text saying what is wrong. A reset
 * empties filter, session id and outcome together. These three are touched only under the mutex,
 * while the agent is constant and read without it.
 */
#include "common/channels/subagent_handler/tracker.hpp"

#include "common/json_outside.hpp"
#include "common/unicode.hpp"

namespace common::channels::subagent_handler {

namespace asio = boost::asio;
using workspace::threads::store::model::ThreadAgentStatus;

namespace {

constexpr std::string_view kMissing = "subagent final response missing hm-agent-protocol report";

const Json* member(const Json& object, const char* name) {
  auto found = object.find(name);
  return found == object.end() ? nullptr : &*found;
}

// Returns the complaint, or nothing when the field matches. The comparison is exact, without
// trimming or case folding: `Report` fails where `report` is expected.
std::optional<std::string> require_field(const Json& object, const char* name, std::string_view expected) {
  const Json* value = member(object, name);
  if (!value || !value->is_string()) return "hm-agent-protocol report missing string field `" + std::string(name) + "`";
  const auto& text = value->get_ref<const std::string&>();
  if (text != expected)
    return "hm-agent-protocol report field `" + std::string(name) + "` expected `" + std::string(expected) +
           "`, got `" + text + "`";
  return std::nullopt;
}

}  // namespace

SubagentCompletionVerdict validate_report_envelope(std::string_view json, const ThreadAgent& agent) {
  Json report;
  try {
    report = json_text::parse_json(json);
  } catch (const json_text::SyntaxError& e) {
    return "invalid hm-agent-protocol report JSON: " + std::string(e.what());
  }
  if (!report.is_object()) return std::string("hm-agent-protocol report must be a JSON object");
  const std::pair<const char*, std::string_view> fields[] = {{"protocol", agent_protocol::kProtocolName},
                                                             {"kind", "report"},
                                                             {"turn_id", agent.turn_id.text()},
                                                             {"from_agent_id", agent.id.text()}};
  // The first mismatch decides the verdict, so a report naming another turn is refused even if its
  // status and summary are fine.
  for (const auto& [name, expected] : fields)
    if (auto failed = require_field(report, name, expected)) return *failed;
  const Json* status = member(report, "status");
  if (!status || !status->is_string()) return std::string("hm-agent-protocol report missing string field `status`");
  const Json* summary = member(report, "summary");
  // A summary of blanks alone counts as missing, whichever status is given.
  if (!summary || !summary->is_string() || unicode::trim(summary->get_ref<const std::string&>()).empty())
    return std::string("hm-agent-protocol report missing non-empty `summary`");
  const auto& state = status->get_ref<const std::string&>();
  SubagentCompletionResult result;
  if (state == "completed") {
    result.status = ThreadAgentStatus::Completed;
  } else if (state == "error") {
    result.status = ThreadAgentStatus::Error;
    // Only the error text is trimmed; the report keeps the summary as sent, so ` disk full `
    // becomes `disk full` here.
    result.last_error = std::string(unicode::trim(summary->get_ref<const std::string&>()));
  } else {
    return "hm-agent-protocol report has invalid status `" + state + "`; expected `completed` or `error`";
  }
  // `status`, `summary` and `state` point into `report`, so it is moved only after their last use.
  result.report = std::move(report);
  return result;
}

std::shared_ptr<SubagentReportTracker> SubagentReportTracker::create(ThreadAgent agent) {
  return std::shared_ptr<SubagentReportTracker>(new SubagentReportTracker(std::move(agent)));
}

std::string SubagentReportTracker::record_notification(std::string session_id, std::string_view chunk) {
  std::lock_guard lock(mutex_);
  session_id_ = std::move(session_id);
  return filter_.feed_text(chunk);
}

std::pair<std::optional<std::string>, std::string> SubagentReportTracker::finish_stream(bool record) {
  std::lock_guard lock(mutex_);
  agent_protocol::AgentProtocolFinish finished = filter_.finish();
  // An earlier outcome never survives this call: without `record` nothing is left, and validation
  // then answers that the report is missing.
  if (record) completion_ = std::move(finished.outcome);
  else completion_.reset();
  return {session_id_, std::move(finished.trailing_text)};
}

asio::awaitable<void> SubagentReportTracker::reset_completion() {
  {
    std::lock_guard lock(mutex_);
    // A new filter also forgets text it was still holding back, which would otherwise run into the
    // next message.
    filter_ = agent_protocol::AgentProtocolFilter{};
    session_id_.reset();
    completion_.reset();
  }
  co_return;
}

asio::awaitable<SubagentCompletionVerdict> SubagentReportTracker::validate_completion() {
  std::optional<agent_protocol::FinishOutcome> completion;
  {
    std::lock_guard lock(mutex_);
    // Copied, not taken, so asking again gives the same verdict until the next finish or reset;
    // the parsing then runs outside the lock.
    completion = completion_;
  }
  if (!completion || std::holds_alternative<agent_protocol::finish::NoEnvelope>(*completion))
    co_return SubagentCompletionVerdict(std::string(kMissing));
  if (const auto* failed = std::get_if<agent_protocol::finish::Failed>(&*completion))
    co_return SubagentCompletionVerdict(failed->message);
  co_return validate_report_envelope(std::get<agent_protocol::finish::Envelope>(*completion).json, agent_);
}

}  // namespace common::channels::subagent_handler
