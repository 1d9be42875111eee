/*
 * Pins the exact texts and JSON built for a subagent, the checks on an assignment, and the folder
 * its worktrees go under. The prompt, schema and validation tests start from planner(), whose ids,
 * branch and path are repeated literally in the expected strings, so a change there must be made
 * in both places. Validation is a table of cases fed through one test body, where an empty error
 * text means the assignment is accepted. The worktree tests run in a temporary home because their
 * expected paths hang off its data directory.
 */
#include "common/workspace/threads/runtime.hpp"
#include "common/workspace/threads/runtime/assignments.hpp"

#include "support/temp_home.hpp"

#include <gtest/gtest.h>

namespace common::workspace::threads::runtime {
namespace {

namespace model = common::workspace::threads::store::model;
using common::Json;

// The default task contains double quotes so that the prompt test also covers JSON escaping.
// Passing std::nullopt gives an agent with no task, which is different from leaving the argument
// out.
model::ThreadAgent planner(std::optional<std::string> task = std::string("Write the \"notes\" file.")) {
  return model::ThreadAgent::ready(model::ThreadAgentId::from("0f1e2d3c-0000-4000-8000-000000000001"),
                                   model::MultiAgentTurnId::from("mat_0123456789abcdef0123456789abcdef"), "planner",
                                   "codex", std::nullopt, "hm/subagents/a0123456/planner-0f1e2d3c",
                                   "/data/worktrees/alpha/planner-0f1e2d3c", std::move(task));
}

// Both prompt tests embed this text and compare it byte for byte, so indentation and member order
// count. It ends right after the closing tag with no newline; whoever appends more text must bring
// the line breaks.
constexpr const char* kReportShape = R"txt(<hm-agent-protocol>
{
  "protocol": "hm-agent-protocol",
  "kind": "report",
  "turn_id": "mat_0123456789abcdef0123456789abcdef",
  "from_agent_id": "0f1e2d3c-0000-4000-8000-000000000001",
  "status": "completed",
  "summary": "One or two sentences describing the outcome.",
  "files_changed": [
    "relative/path.rs"
  ],
  "tests": [
    "cargo test --manifest-path path/Cargo.toml"
  ],
  "notes": [
    "Important caveats, blockers, or follow-up needed."
  ]
}
</hm-agent-protocol>)txt";

TEST(SubagentTexts, AssignmentPromptIsTheFixedTemplateAroundReportShapeAndAssignment) {
  // In a raw string the backslashes in the task line are real characters, so the expected prompt
  // holds the escaped JSON form. The second piece opens with two line breaks, which leaves one
  // blank line between the report shape and the assignment.
  const std::string expected = std::string(R"txt(You are a Hollowmere subagent named planner.
Work only inside your current git worktree. Do not merge branches or clean up worktrees.
Complete the assignment independently. You may stream progress and tool output normally.
When the assignment is complete, end your final assistant content with exactly one `hm-agent-protocol` report envelope. Do not put any prose after that envelope.
The JSON inside the final report must match this report shape:
)txt") + kReportShape + R"txt(

<hm-agent-protocol>
{
  "protocol": "hm-agent-protocol",
  "kind": "assignment",
  "turn_id": "mat_0123456789abcdef0123456789abcdef",
  "to_agent_id": "0f1e2d3c-0000-4000-8000-000000000001",
  "task": "Write the \"notes\" file.",
  "context": {
    "name": "planner",
    "branch": "hm/subagents/a0123456/planner-0f1e2d3c",
    "worktree": "/data/worktrees/alpha/planner-0f1e2d3c"
  }
}
</hm-agent-protocol>)txt";
  EXPECT_EQ(subagent_assignment_prompt(planner()), expected);

  // Without a task the assignment still goes out, with an empty one.
  const std::string untasked = subagent_assignment_prompt(planner(std::nullopt));
  // Matching the line breaks, indent and comma around the member shows that it is written as an
  // empty string, neither null nor left out, and that another member follows it.
  EXPECT_NE(untasked.find("\n  \"task\": \"\",\n"), std::string::npos) << untasked;

  // A host's own assignment is shown as it came, extra members included.
  Json own = Json::parse(R"({"protocol":"hm-agent-protocol","kind":"assignment","extra":[1]})");
  // This value has no turn, addressee or task and is still rendered, so building the prompt does
  // not validate it. Only the end of the text is checked here.
  const std::string shown = subagent_assignment_prompt_from_value(planner(), own);
  EXPECT_TRUE(shown.ends_with("<hm-agent-protocol>\n" + common::json::pretty(own) + "\n</hm-agent-protocol>")) << shown;
}

TEST(SubagentTexts, RepairPromptTrimsTheReasonAndRepeatsTheReportShape) {
  const std::string expected = std::string(
                                   R"txt(Your previous response could not be accepted as a Hollowmere subagent report.
Reason: subagent final response missing hm-agent-protocol report

Do not continue task work. Emit exactly one final `hm-agent-protocol` report envelope now. Do not put any prose before or after the envelope.
The JSON inside the final report must match this report shape:
)txt") + kReportShape;
  // The reason goes in with two line breaks and a space before it and one line break after it, yet
  // the expected text has a single space after "Reason:" and one blank line below.
  EXPECT_EQ(subagent_report_repair_prompt(planner(), "\n\n subagent final response missing hm-agent-protocol report\n"),
            expected);
}

TEST(SubagentTexts, NewSessionRequestCarriesTheSystemPromptTwice) {
  const std::string system =
      "You are a Hollowmere subagent named planner. Work only inside your assigned git worktree. Treat host "
      "assignments wrapped in <hm-agent-protocol> as control messages. You may stream ordinary progress messages for "
      "the web UI, but control/report data must be wrapped in <hm-agent-protocol>. Your completion report envelope "
      "must be the final content you emit, with no prose after it. Do not merge branches or clean up worktrees; the "
      "host reviews and merges results.";
  Json request = subagent_new_session_request(planner());
  // Comparing dumped text instead of parsed values makes member order part of the expectation.
  // Dumping the system prompt through Json adds its quotes and any escapes in both places.
  EXPECT_EQ(
      request.dump(),
      R"({"cwd":"/data/worktrees/alpha/planner-0f1e2d3c","mcpServers":[],"_meta":{"systemPrompt":)" +
          Json(system).dump() + R"(,"hollowmere":{"role":"subagent","system_prompt":)" + Json(system).dump() +
          R"(,"turn_id":"mat_0123456789abcdef0123456789abcdef","subagent_id":"0f1e2d3c-0000-4000-8000-000000000001","subagent_name":"planner"}}})");
}

TEST(SubagentTexts, ReportShapesOfOneTurnDifferOnlyInTheSender) {
  auto one = planner();
  auto two = planner();
  two.id = model::ThreadAgentId::from("99999999-0000-4000-8000-000000000002");
  two.name = "reviewer";
  Json a = subagent_report_schema(one);
  Json b = subagent_report_schema(two);
  EXPECT_EQ(b["from_agent_id"], two.id.text());
  // With the sender levelled out, full equality proves that nothing else depends on the agent; the
  // different name must not show up in the shape.
  b["from_agent_id"] = a["from_agent_id"];
  EXPECT_EQ(a, b);
}

struct ValidationCase {
  // GoogleTest finds this friend by argument lookup and prints the case name on failure instead of
  // a dump of the struct.
  friend void PrintTo(const ValidationCase& c, std::ostream* out) { *out << c.name; }
  std::string name;
  Json assignment;
  std::string error;  // empty: accepted
};

// Starts from an assignment that passes and applies the change last, so a case can overwrite or
// remove any member and fail for that reason alone.
Json assignment_with(const model::ThreadAgent& agent, std::function<void(Json&)> change) {
  Json a = Json::object();
  a["protocol"] = "hm-agent-protocol";
  a["kind"] = "assignment";
  a["turn_id"] = agent.turn_id.text();
  a["to_agent_id"] = agent.id.text();
  a["task"] = "Do it.";
  change(a);
  return a;
}

std::vector<ValidationCase> validation_cases() {
  const auto agent = planner();
  // The change runs before this helper returns, so cases may capture locals such as two_byte by
  // reference.
  auto with = [&](std::function<void(Json&)> change) { return assignment_with(agent, std::move(change)); };
  std::string two_byte;
  // Each pair of bytes is one character, so the text is 24000 characters in 48000 bytes. Its
  // acceptance below shows that the limit counts characters.
  for (int i = 0; i < 24000; ++i) two_byte += "\xC3\xA9";
  // A missing, non-text or blank task gives one and the same message. In the last row five blanks,
  // one of them the wide U+3000, bring the text to 24005 characters, and it passes because the
  // ends are trimmed before counting.
  return {
      {"Accepted", with([](Json&) {}), ""},
      {"OtherMembersAreNotRead", with([](Json& a) { a["context"] = 5; }), ""},
      {"AnArray", Json::array({1}), "assignment must be a JSON object"},
      {"AText", Json("assignment"), "assignment must be a JSON object"},
      {"ProtocolInOtherCase", with([](Json& a) { a["protocol"] = "HM-Agent-Protocol"; }),
       "assignment `protocol` expected `hm-agent-protocol`, got `HM-Agent-Protocol`"},
      {"ProtocolNotAText", with([](Json& a) { a["protocol"] = 1; }), "assignment `protocol` must be a string"},
      {"KindReport", with([](Json& a) { a["kind"] = "report"; }),
       "assignment `kind` expected `assignment`, got `report`"},
      {"TurnIdAndTaskMissing", with([](Json& a) {
         // Two members are missing but only the turn is reported, which fixes the order: the turn
         // is checked before the task.
         common::json::swap_remove(a, "turn_id");
         common::json::swap_remove(a, "task");
       }),
       "assignment `turn_id` must be a string"},
      {"OtherAddressee", with([](Json& a) { a["to_agent_id"] = "someone"; }),
       "assignment `to_agent_id` expected `0f1e2d3c-0000-4000-8000-000000000001`, got `someone`"},
      {"EmptyTask", with([](Json& a) { a["task"] = " \n\t "; }), "assignment `task` must be a non-empty string"},
      {"TaskNotAText", with([](Json& a) { a["task"] = 3; }), "assignment `task` must be a non-empty string"},
      {"TaskMissing", with([](Json& a) { common::json::swap_remove(a, "task"); }),
       "assignment `task` must be a non-empty string"},
      {"TaskAtTheLimit", with([](Json& a) { a["task"] = std::string(24000, 'x'); }), ""},
      {"TaskOneCharacterTooLong", with([](Json& a) { a["task"] = std::string(24001, 'x'); }),
       "assignment `task` is too large"},
      {"TaskAtTheLimitInTwoByteCharacters", with([&](Json& a) { a["task"] = two_byte; }), ""},
      {"TwoByteTaskOneCharacterTooLong", with([&](Json& a) { a["task"] = two_byte + "x"; }),
       "assignment `task` is too large"},
      {"BlanksAroundTheLimitAreNotCounted",
       with([](Json& a) { a["task"] = "  \n" + std::string(24000, 'x') + "\u3000 "; }), ""},
  };
}

class AssignmentValidation : public ::testing::TestWithParam<ValidationCase> {};

TEST_P(AssignmentValidation, FirstFailingCheckIsTheInvalidParamsError) {
  const ValidationCase& c = GetParam();
  const auto agent = planner();
  auto result = validate_subagent_assignment(agent, agent.id, c.assignment);
  if (c.error.empty()) {
    // The streamed message is evaluated only when the expectation fails, so error() is not called
    // on a successful result.
    EXPECT_TRUE(result.ok()) << result.error().what();
    return;
  }
  ASSERT_FALSE(result.ok());
  const auto* rpc = dynamic_cast<const RpcError*>(&result.error());
  ASSERT_NE(rpc, nullptr);
  // The JSON-RPC code for invalid params.
  EXPECT_EQ(rpc->code(), -32602);
  EXPECT_EQ(rpc->rpc_message(), c.error);
  EXPECT_FALSE(rpc->data());
}

// The case name becomes the last part of the test name, so it must be unique in the table and made
// of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Table, AssignmentValidation, ::testing::ValuesIn(validation_cases()),
                         [](const auto& info) { return info.param.name; });

class SubagentWorktreeRoot : public hm_test::TempHomeTest {};

TEST_F(SubagentWorktreeRoot, IsTheWorkspaceSlugUnderTheDataDirectory) {
  const auto worktrees = data() / "worktrees";
  // The slug comes from the last path component, lowercased, with the space turned into a hyphen;
  // the trailing slash does not count.
  EXPECT_EQ(subagent_worktree_root("/home/me/My Project/"), worktrees / "my-project");
  // Outer hyphens go, the underscore and the space become hyphens, and the non-ASCII first letter
  // leaves nothing behind.
  EXPECT_EQ(subagent_worktree_root("/home/me/--Über_App 2--"), worktrees / "ber-app-2");
  // A valid name with no usable character falls back to "agent", whereas the next two, a path with
  // no last component and a name that is not valid UTF-8, fall back to "workspace".
  EXPECT_EQ(subagent_worktree_root("/home/me/\xC3\x9C"), worktrees / "agent");
  EXPECT_EQ(subagent_worktree_root("/"), worktrees / "workspace");
  EXPECT_EQ(subagent_worktree_root("/home/me/\xFF"), worktrees / "workspace");
}

}  // namespace

}  // namespace common::workspace::threads::runtime
