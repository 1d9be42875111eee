/*
 * Pins down how the stored records of a workspace thread turn into JSON text and back, and how a
 * turn's status follows from its subagents. The tests build records through their factories or
 * from hand-made text, write them with record::to_compact, read them with record::from_text, and
 * compare key order, values and exact error texts. Small helpers supply a subagent in a chosen
 * state, the keys of an object in written order, and an event line with its shared members. The
 * tests share no mutable state, so their order is free.
 */
#include "common/workspace/threads/store/model.hpp"

#include "support/error_text.hpp"

#include <gtest/gtest.h>

namespace common::workspace::threads::store::model {
namespace {

namespace record = common::record;
using common::Json;

// The factory gives a Ready subagent, so the wanted status is written over it afterwards. The
// other values are fillers: the status derivation that uses this helper looks subagents up by id
// and reads their status.
ThreadAgent agent(std::string id, ThreadAgentStatus status) {
  ThreadAgent a = ThreadAgent::ready(ThreadAgentId::from(id), MultiAgentTurnId::from("mat_1"), "n", "codex",
                                     std::nullopt, "b", "/w", std::nullopt);
  a.status = status;
  return a;
}

// Lists the top-level keys in the order the parsed object holds them. The order checks depend on
// Json keeping members as they stood in the text; a parser that sorted its keys would make these
// lists alphabetical.
std::vector<std::string> keys_of(const std::string& text) {
  std::vector<std::string> out;
  Json parsed = Json::parse(text);
  for (const auto& [key, value] : parsed.items()) out.push_back(key);
  return out;
}

// Written twice: first with the optional members unset, which must leave no key behind, then with
// them set, which must slot them in at fixed places. For example, profile_id and session_id land
// between agent_id and status, not at the end where they were assigned.
TEST(ThreadAgentRecord, WritesOnlyWhatItHoldsInTheFixedOrder) {
  ThreadAgent a = ThreadAgent::ready(ThreadAgentId::from("a1"), MultiAgentTurnId::from("mat_1"), "docs", "codex",
                                     std::nullopt, "hm/docs", "/w/docs", std::nullopt);
  // A fresh record carries one moment in both fields. Two separate clock readings could differ and
  // break this equality.
  EXPECT_EQ(a.created_at, a.updated_at);
  EXPECT_EQ(keys_of(record::to_compact(a)),
            (std::vector<std::string>{"id", "turn_id", "name", "agent_id", "status", "branch", "worktree", "created_at",
                                      "updated_at"}));
  a.profile_id = "p";
  a.session_id = "s";
  a.task = "t";
  a.last_error = "e";
  // "z" comes before "a" on purpose: a report that was sorted on the way in or out would come back
  // as "a", "z" and fail the search below.
  a.report = Json::parse(R"({"z":1,"a":[true,null]})");
  std::string full = record::to_compact(a);
  EXPECT_EQ(keys_of(full), (std::vector<std::string>{"id", "turn_id", "name", "agent_id", "profile_id", "session_id",
                                                     "status", "branch", "worktree", "task", "last_error", "report",
                                                     "created_at", "updated_at"}));
  EXPECT_NE(full.find(R"("report":{"z":1,"a":[true,null]})"), std::string::npos) << "report members keep their order";
  EXPECT_EQ(record::from_text<ThreadAgent>(full), a);
}

TEST(ThreadAgentRecord, ReadingDropsNullReportsAndUnknownKeysAndRefusesWhatIsMissingOrMisspelt) {
  // Head and tail hold the members that stay the same, so each body supplies status, branch and
  // worktree or spoils one of them. Head ends with a comma and tail starts without one, so a body
  // has to end with its own comma.
  const std::string head = R"({"id":"a1","turn_id":"mat_1","name":"n","agent_id":"codex",)";
  const std::string tail = R"("created_at":"t0","updated_at":"t1")";
  ThreadAgent read = record::from_text<ThreadAgent>(
      head + R"("status":"running","branch":"b","worktree":"/w","report":null,"extra":{"x":1},)" + tail + "}");
  EXPECT_EQ(read.report, std::nullopt);
  EXPECT_EQ(read.task, std::nullopt);
  EXPECT_EQ(read.status, ThreadAgentStatus::Running);
  // Writing the record again shows that neither the null report nor the unknown key survived
  // reading. A rewrite of such a line therefore loses members this model does not know.
  std::string again = record::to_compact(read);
  EXPECT_EQ(again.find("report"), std::string::npos);
  EXPECT_EQ(again.find("extra"), std::string::npos);

  struct Case {
    std::string body;
    std::string error;
  };
  // Variant names match by exact case, so "Ready" is as unknown as "done". The last body repeats
  // "name", which head already gave; a repeated key is refused instead of the later value winning.
  const Case bad[] = {
      {R"("status":"Ready","branch":"b","worktree":"/w",)",
       "unknown variant `Ready`, expected one of `ready`, `running`, `completed`, `error`"},
      {R"("status":"done","branch":"b","worktree":"/w",)", "unknown variant `done`"},
      {R"("status":"ready","worktree":"/w",)", "missing field `branch`"},
      {R"("status":"ready","branch":"b","worktree":"/w","name":"again",)", "duplicate field `name`"},
  };
  for (const auto& c : bad) {
    std::string error = hm_test::error_of<ThreadAgent>(head + c.body + tail + "}");
    // A search, not an equality, because the expected texts are only the leading part of the
    // message; the full one goes on, for instance with the position.
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
}

TEST(MultiAgentTurnRecord, AgentsAreRequiredButMayBeEmpty) {
  MultiAgentTurn turn = MultiAgentTurn::make(MultiAgentTurnId::from("mat_1"), MultiAgentTurnMode::Brainstorming, {});
  EXPECT_EQ(turn.created_at, turn.updated_at);
  EXPECT_EQ(turn.status, ThreadAgentStatus::Ready);
  std::string text = record::to_compact(turn);
  // The expected text borrows the two times from the turn, since they are set when it is made and
  // cannot be spelt out beforehand. The empty agents list is written as [] and not left out,
  // because reading insists on the key.
  EXPECT_EQ(text, R"({"id":"mat_1","mode":"brainstorming","status":"ready","agents":[],"created_at":")" +
                      turn.created_at + R"(","updated_at":")" + turn.updated_at + "\"}");
  EXPECT_EQ(record::from_text<MultiAgentTurn>(text), turn);
  std::string error = hm_test::error_of<MultiAgentTurn>(
      R"({"id":"m","mode":"parallel","status":"ready","created_at":"a","updated_at":"b"})");
  // The text is 79 characters long, so a missing field is reported at the closing brace, the first
  // point at which the reader can know that it will not come.
  EXPECT_EQ(error, "missing field `agents` at line 1 column 79");
  EXPECT_NE(hm_test::error_of<MultiAgentTurn>(
                R"({"id":"m","mode":"Parallel","status":"ready","agents":[],"created_at":"a","updated_at":"b"})")
                .find("unknown variant `Parallel`, expected one of `parallel`, `collaboration`, `brainstorming`"),
            std::string::npos);
}

TEST(HostBindingRecord, AbsentProfileIsLeftOutAndSortsFirst) {
  HostBinding bare{"codex", std::nullopt};
  EXPECT_EQ(record::to_compact(bare), R"({"agent_id":"codex"})");
  // Null counts as absent here too, and the members may come in either order.
  EXPECT_EQ(record::from_text<HostBinding>(R"({"profile_id":null,"agent_id":"codex"})"), bare);
  // Bindings are keys of the agent_sessions map, so this order decides how that map iterates. An
  // absent profile sorts before a present one, and agent_id is compared first: codex with "z"
  // still precedes gemini with no profile.
  EXPECT_LT(bare, (HostBinding{"codex", ""}));
  EXPECT_LT((HostBinding{"codex", "z"}), (HostBinding{"gemini", std::nullopt}));
  EXPECT_NE(bare, (HostBinding{"codex", ""}));
}

TEST(TurnStatus, FollowsTheSubagentsItNames) {
  using S = ThreadAgentStatus;
  struct Case {
    std::vector<S> statuses;
    S turn;
  };
  // The cases fix the precedence. One Error outweighs Running and Completed; Running outweighs
  // Completed; Completed needs each known subagent to be completed, so Completed with Ready gives
  // Ready. With no known subagent the turn is Ready, not Completed.
  const Case cases[] = {
      {{S::Completed, S::Error, S::Running}, S::Error},
      {{S::Completed, S::Running}, S::Running},
      {{S::Completed, S::Completed}, S::Completed},
      {{S::Completed, S::Ready}, S::Ready},
      {{S::Ready}, S::Ready},
      {{}, S::Ready},
  };
  for (const auto& c : cases) {
    MultiAgentTurn turn = MultiAgentTurn::make(MultiAgentTurnId::from("mat_1"), MultiAgentTurnMode::Parallel, {});
    std::map<ThreadAgentId, ThreadAgent> agents;
    for (size_t i = 0; i < c.statuses.size(); ++i) {
      std::string id = "a" + std::to_string(i);
      turn.agents.push_back(ThreadAgentId::from(id));
      agents.emplace(ThreadAgentId::from(id), agent(id, c.statuses[i]));
    }
    // An unknown id and a subagent of the thread that the turn does not name
    // take no part.
    turn.agents.push_back(ThreadAgentId::from("gone"));
    // If the whole map were scanned instead of the turn's own ids, this Error would turn each of
    // the cases into Error.
    agents.emplace(ThreadAgentId::from("other"), agent("other", S::Error));
    EXPECT_EQ(aggregate_turn_status(turn, agents), c.turn) << c.statuses.size();
  }
}

// The lookup goes through the complete binding, profile included, and then compares the session id
// exactly. Session s1 of profile p1 is thus not found under p2, under no profile, or as "S1".
TEST(WorkspaceThreadRecord, AgentSessionsCountOnlyUnderTheirOwnBinding) {
  WorkspaceThread thread;
  thread.agent_sessions[HostBinding{"codex", "p1"}].push_back(AgentSessionRef{"codex", "s1", "t", "p1"});
  EXPECT_TRUE(thread.has_agent_session(HostBinding{"codex", "p1"}, "s1"));
  EXPECT_FALSE(thread.has_agent_session(HostBinding{"codex", "p2"}, "s1"));
  EXPECT_FALSE(thread.has_agent_session(HostBinding{"codex", std::nullopt}, "s1"));
  EXPECT_FALSE(thread.has_agent_session(HostBinding{"codex", "p1"}, "S1"));
}

// The common members of every case, for hand-made lines.
std::string line(std::string_view tag, std::string_view rest) {
  // The caller's rest must bring its own leading comma. The text before rest is 109 characters
  // plus the tag, so 115 for "closed"; the columns expected of malformed lines count on that, and
  // changing a value here shifts them.
  return R"({"event":")" + std::string(tag) +
         R"(","schema_version":1,"event_id":"evt_1","occurred_at":"2026-01-02T03:04:05.006Z","thread_id":"wt_1")" +
         std::string(rest) + "}";
}

TEST(ThreadEventRecord, OptionalMembersAreLeftOutAndNullReadsAsAbsent) {
  ThreadEvent closed = ThreadEvent::closed(WorkspaceThreadId::from("wt_1"), std::nullopt);
  EXPECT_EQ(keys_of(record::to_compact(closed)),
            (std::vector<std::string>{"event", "schema_version", "event_id", "occurred_at", "thread_id"}));
  // "prompt" is no member of a closed event, so it is passed over like an unknown key, while the
  // null reason reads as no reason.
  ThreadEvent read = record::from_text<ThreadEvent>(line("closed", R"(,"reason":null,"prompt":"ignored")"));
  EXPECT_EQ(std::get<ThreadEvent::Closed>(read.body).reason, std::nullopt);

  ThreadEvent created = ThreadEvent::created_with_preview(WorkspaceThreadId::from("wt_1"), WorkspaceId::from("ws_1"),
                                                          std::nullopt, std::nullopt, HostBinding{"codex", {}});
  EXPECT_EQ(keys_of(record::to_compact(created)),
            (std::vector<std::string>{"event", "schema_version", "event_id", "occurred_at", "thread_id", "workspace_id",
                                      "host_binding"}));

  ThreadEvent turn = ThreadEvent::multi_agent_turn_initialized(
      WorkspaceThreadId::from("wt_1"),
      MultiAgentTurn::make(MultiAgentTurnId::from("mat_1"), MultiAgentTurnMode::Parallel, {}), {});
  // An empty list is still written, unlike an unset optional: an initialized event without agents
  // is refused on reading.
  EXPECT_NE(record::to_compact(turn).find(R"("agents":[])"), std::string::npos);

  ThreadEvent status = record::from_text<ThreadEvent>(
      line("thread_agent_status_changed", R"(,"agent_id":"a1","status":"error","report":null)"));
  const auto& changed = std::get<ThreadEvent::ThreadAgentStatusChanged>(status.body);
  EXPECT_EQ(changed.session_id, std::nullopt);
  EXPECT_EQ(changed.report, std::nullopt);
}

// The tag may come last, so the reader cannot rely on having seen "event" before the other
// members. Writing restores the fixed order, which is why the result equals the ordered text and
// not the shuffled one.
TEST(ThreadEventRecord, MemberOrderDoesNotMatterOnReading) {
  std::string ordered = line("host_changed", R"(,"host_binding":{"agent_id":"codex","profile_id":"p"})");
  std::string shuffled =
      R"({"host_binding":{"profile_id":"p","agent_id":"codex"},"thread_id":"wt_1","occurred_at":"2026-01-02T03:04:05.006Z","event_id":"evt_1","schema_version":1,"event":"host_changed"})";
  ThreadEvent a = record::from_text<ThreadEvent>(ordered);
  EXPECT_EQ(a, record::from_text<ThreadEvent>(shuffled));
  EXPECT_EQ(record::to_compact(a), ordered);
  ThreadEvent other_version = record::from_text<ThreadEvent>(
      R"({"event":"closed","schema_version":2,"event_id":"e","occurred_at":"t","thread_id":"wt_1"})");
  // Reading keeps a version other than 1 as it stands; the reader only demands that the number
  // fits a u8.
  EXPECT_EQ(other_version.schema_version, 2);
}

// Whole messages are compared, columns included, so rewording an error or reporting it elsewhere
// fails here.
TEST(ThreadEventRecord, MalformedLinesFailWithTheReadersWords) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::string common_members = R"("event_id":"e","occurred_at":"t","thread_id":"wt_1")";
  // Columns count from 1 and mark where the reader noticed the fault. A bad value is reported at
  // its last character (256 ends at column 38), a repeated key at the end of the second key (115 +
  // 12 = 127), and a missing field at the closing brace. The "agents" case has a list inside the
  // turn, but the event needs one of its own, hence column 237, the outer brace.
  const Case cases[] = {
      {R"({"event":"Closed","schema_version":1,)" + common_members + "}",
       "unknown variant `Closed`, expected one of `created`, `first_user_prompt_set`, `host_changed`, "
       "`agent_session_observed`, `multi_agent_turn_initialized`, `thread_agent_status_changed`, `closed` at line 1 "
       "column 17"},
      {R"({"schema_version":1,)" + common_members + "}", "missing field `event` at line 1 column 72"},
      {R"({"event":"closed","event":"closed","schema_version":1,)" + common_members + "}",
       "duplicate field `event` at line 1 column 25"},
      {R"({"event":"closed",)" + common_members + "}", "missing field `schema_version` at line 1 column 70"},
      {R"({"event":"closed","schema_version":256,)" + common_members + "}",
       "invalid value: integer `256`, expected u8 at line 1 column 38"},
      {R"({"event":"closed","schema_version":-1,)" + common_members + "}",
       "invalid value: integer `-1`, expected u8 at line 1 column 37"},
      {R"({"event":"closed","schema_version":1.5,)" + common_members + "}",
       "invalid type: floating point `1.5`, expected u8 at line 1 column 38"},
      {line("closed", R"(,"thread_id":"wt_2")"), "duplicate field `thread_id` at line 1 column 127"},
      {line("agent_session_observed", R"(,"agent_id":"codex")"), "missing field `session_id` at line 1 column 151"},
      {line("multi_agent_turn_initialized",
            R"(,"turn":{"id":"m","mode":"parallel","status":"ready","agents":[],"created_at":"a","updated_at":"b"})"),
       "missing field `agents` at line 1 column 237"},
      {line("first_user_prompt_set", R"(,"prompt":7)"),
       "invalid type: integer `7`, expected a string at line 1 column 141"},
      {"\"closed\"", "invalid type: string \"closed\", expected internally tagged enum ThreadEvent at line 1 column 8"},
      {R"(["closed",1,"e","t","wt_1"])",
       "invalid type: sequence, expected internally tagged enum ThreadEvent at line 1 column 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(hm_test::error_of<ThreadEvent>(c.text), c.error) << c.text;
}

}  // namespace

}  // namespace common::workspace::threads::store::model
