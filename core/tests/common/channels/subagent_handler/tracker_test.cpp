// The report a subagent's final answer must end with, as its tracker
// captures it from the streamed text and judges it for the thread runtime.

#include "common/channels/subagent_handler/tracker.hpp"

#include "support/async.hpp"

#include <gtest/gtest.h>

#include <ostream>

namespace {

namespace sh = common::channels::subagent_handler;
namespace tr = common::workspace::threads::runtime;
namespace model = common::workspace::threads::store::model;
using common::Json;

// The agent that reports are judged against. Its agent id and turn id are the ones report() fills
// in, so an unchanged report is accepted, while one for `mat_2` is refused.
model::ThreadAgent helper() {
  return model::ThreadAgent::ready(model::ThreadAgentId::from("agent-1"), model::MultiAgentTurnId::from("mat_1"),
                                   "Helper", "claude", std::nullopt, "hm/subagents/a1/helper-1", "/w/helper-1",
                                   std::nullopt);
}

// Builds a valid report and applies `changes` to it: a null erases the key, any other value
// replaces or adds it. So {"kind", nullptr} gives a report without `kind`, and an empty change
// list gives the valid report itself. A field holding a JSON null cannot be made this way.
Json report(Json changes) {
  Json r = {{"protocol", "hm-agent-protocol"}, {"kind", "report"},      {"turn_id", "mat_1"},
            {"from_agent_id", "agent-1"},      {"status", "completed"}, {"summary", "Wrote notes."}};
  for (auto& [key, value] : changes.items()) {
    if (value.is_null()) r.erase(key);
    else r[key] = value;
  }
  return r;
}

std::string envelope(const Json& body) { return "<hm-agent-protocol>" + body.dump() + "</hm-agent-protocol>"; }

// A verdict holds either the refusal text or a completion result. Mapping the result to "accepted"
// lets both outcomes be compared as strings, and shows the reason when an assertion fails.
std::string error_of(const tr::SubagentCompletionVerdict& verdict) {
  const auto* text = std::get_if<std::string>(&verdict);
  return text ? *text : "accepted";
}

// One message fed in chunks, ended normally, then judged.
tr::SubagentCompletionVerdict judged(sh::SubagentReportTracker& tracker, const std::vector<std::string>& chunks) {
  // The visible text that each call returns is ignored here; the verdict depends on what the
  // tracker collected.
  for (const auto& chunk : chunks) tracker.record_notification("s-1", chunk);
  // The message counts for the verdict only once its stream has ended with true, so this has to
  // come before validate_completion.
  tracker.finish_stream(true);
  return hm_test::run_async(tracker.validate_completion());
}

// `name` becomes part of the test's name, so it must be unique and made of letters, digits and
// underscores.
struct ReportCase {
  // gtest finds this by argument-dependent lookup and prints the name; otherwise it would dump the
  // bytes of the struct.
  friend void PrintTo(const ReportCase& c, std::ostream* os) { *os << c.name; }
  std::string name;
  std::vector<std::string> chunks;
  std::string error;
};

class ReportValidation : public ::testing::TestWithParam<ReportCase> {};

TEST_P(ReportValidation, RefusesWithTheFirstProblemInOrder) {
  auto tracker = sh::SubagentReportTracker::create(helper());
  EXPECT_EQ(error_of(judged(*tracker, GetParam().chunks)), GetParam().error);
}

// The cases go from the outside in: the envelope, the JSON syntax, the object, then its fields.
// The deeply nested one is refused at column 128, so parsing stops there and does not descend
// through all 100,000 brackets. The report with status "done" and a summary of two spaces has two
// faults and is refused for the summary, which fixes the order of those checks and shows that
// blank counts as empty.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReportValidation,
    ::testing::Values(
        ReportCase{"no_envelope", {"All done."}, "subagent final response missing hm-agent-protocol report"},
        ReportCase{"text_after_report",
                   {"Done.", envelope(report({})), " and more"},
                   "hm-agent-protocol envelope must be the final content in the assistant message"},
        ReportCase{"unclosed", {"<hm-agent-protocol>{"}, "hm-agent-protocol envelope was opened but not closed"},
        ReportCase{
            "nested_past_the_readers_limit",
            {"<hm-agent-protocol>" + std::string(100'000, '[') + std::string(100'000, ']') + "</hm-agent-protocol>"},
            "invalid hm-agent-protocol report JSON: recursion limit exceeded at line 1 column 128"},
        ReportCase{"not_an_object",
                   {"<hm-agent-protocol>[1]</hm-agent-protocol>"},
                   "hm-agent-protocol report must be a JSON object"},
        ReportCase{"other_turn",
                   {envelope(report({{"turn_id", "mat_2"}}))},
                   "hm-agent-protocol report field `turn_id` expected `mat_1`, got `mat_2`"},
        ReportCase{"numeric_sender",
                   {envelope(report({{"from_agent_id", 7}}))},
                   "hm-agent-protocol report missing string field `from_agent_id`"},
        ReportCase{"missing_kind",
                   {envelope(report({{"kind", nullptr}}))},
                   "hm-agent-protocol report missing string field `kind`"},
        ReportCase{"empty_summary_before_bad_status",
                   {envelope(report({{"status", "done"}, {"summary", "  "}}))},
                   "hm-agent-protocol report missing non-empty `summary`"},
        ReportCase{"status_in_other_case",
                   {envelope(report({{"status", "Completed"}}))},
                   "hm-agent-protocol report has invalid status `Completed`; expected `completed` or `error`"}),
    [](const auto& info) { return info.param.name; });

TEST(SubagentReportTracker, AcceptedReportsKeepTheWholeObjectAndAnErrorsTrimmedSummary) {
  auto tracker = sh::SubagentReportTracker::create(helper());
  // Carries three keys beyond the base report, to show that the result keeps the object whole and
  // not just the checked fields.
  const Json full = report({{"files_changed", {"notes.txt"}}, {"tests", {"make test"}}, {"notes", "none"}});
  // The envelope never shows, wherever the chunks cut it.
  const std::string text = "Finished.\n" + envelope(full);
  std::string visible;
  // Steps of seven cut the 19-character opening tag into several chunks. The second chunk is "d.",
  // a line break and "<hm-", so the tracker must hold back a possible start of a tag until it can
  // tell.
  for (std::size_t at = 0; at < text.size(); at += 7)
    visible += tracker->record_notification("s-1", text.substr(at, 7));
  // Text still held back at the end is returned here. How much comes out early depends on the
  // cuts, so only the sum of both parts is compared.
  auto [session, held_back] = tracker->finish_stream(true);
  EXPECT_EQ(visible + held_back, "Finished.\n");
  EXPECT_EQ(session, "s-1");
  auto verdict = hm_test::run_async(tracker->validate_completion());
  ASSERT_TRUE(std::holds_alternative<tr::SubagentCompletionResult>(verdict)) << error_of(verdict);
  EXPECT_EQ(std::get<tr::SubagentCompletionResult>(verdict),
            (tr::SubagentCompletionResult{std::nullopt, full, model::ThreadAgentStatus::Completed}));

  // A report of failure is still a valid report. The verdict's error is the trimmed "tests fail"
  // and its status is Error, while the stored object keeps the summary with its spaces and line
  // break.
  const Json failed = report({{"status", "error"}, {"summary", "  tests fail \n"}});
  verdict = judged(*tracker, {envelope(failed)});
  ASSERT_TRUE(std::holds_alternative<tr::SubagentCompletionResult>(verdict)) << error_of(verdict);
  EXPECT_EQ(std::get<tr::SubagentCompletionResult>(verdict),
            (tr::SubagentCompletionResult{"tests fail", failed, model::ThreadAgentStatus::Error}));
}

TEST(SubagentReportTracker, OnlyTheLastNormallyEndedMessageCountsUntilReset) {
  auto tracker = sh::SubagentReportTracker::create(helper());
  const std::string missing = "subagent final response missing hm-agent-protocol report";
  ASSERT_EQ(error_of(judged(*tracker, {envelope(report({}))})), "accepted");
  // Asked again without a new message: the same answer.
  EXPECT_EQ(error_of(hm_test::run_async(tracker->validate_completion())), "accepted");
  // A later message without a report replaces the earlier one.
  EXPECT_EQ(error_of(judged(*tracker, {"more words"})), missing);

  // Accepts a report first, so that the refusal after the reset can only come from the reset.
  ASSERT_EQ(error_of(judged(*tracker, {envelope(report({}))})), "accepted");
  hm_test::run_async(tracker->reset_completion());
  EXPECT_EQ(error_of(hm_test::run_async(tracker->validate_completion())), missing);

  // A cancelled or failed prompt leaves nothing to accept, report or not.
  tracker->record_notification("s-2", envelope(report({})));
  // With false the session id is still returned, but the complete report in the stream is not
  // kept, and its text is not handed out as held-back text either.
  auto [session, held_back] = tracker->finish_stream(false);
  EXPECT_EQ(session, "s-2");
  EXPECT_EQ(held_back, "");
  EXPECT_EQ(error_of(hm_test::run_async(tracker->validate_completion())), missing);
}

}  // namespace
