/*
 * Replays thread events into a ThreadProjection and checks the state that results. Events come
 * from the model's factories, get a fixed time through a helper, and reach the projection either
 * as a list through from_events or one by one through apply. The tests then look at the thread by
 * id, covering refused events, time stamps, session lists, closing, derived turn statuses and
 * workspace listings. Order matters within a list: a thread has to be created before other events
 * can change it.
 */
#include "common/workspace/threads/store/projection.hpp"

#include "support/error_text.hpp"

#include <gtest/gtest.h>

namespace common::workspace::threads::store::model {
namespace {

using common::Json;
using common::workspace::threads::store::projection::ThreadProjection;
using common::workspace::threads::store::projection::ThreadProjectionError;

const WorkspaceThreadId kThread = WorkspaceThreadId::from("wt_1");

// Replaces the event's own time with a short label such as "t1", so tests can name the exact stamp
// they expect on a thread, subagent or turn.
ThreadEvent at(ThreadEvent event, std::string time) {
  event.occurred_at = std::move(time);
  return event;
}

// The defaults describe thread wt_1 in workspace ws_1; only the listing test needs other ids or
// another workspace.
ThreadEvent created(std::string time, WorkspaceThreadId id = kThread, std::string workspace = "ws_1") {
  return at(ThreadEvent::created_with_preview(std::move(id), WorkspaceId::from(workspace), std::nullopt, std::nullopt,
                                              HostBinding{"codex", std::nullopt}),
            std::move(time));
}

// Session, error and report default to absent, which the projection treats differently: an absent
// session leaves the old one in place, while an absent error or report clears what was stored.
ThreadEvent status(std::string agent, ThreadAgentStatus s, std::string time,
                   std::optional<std::string> session = std::nullopt, std::optional<std::string> error = std::nullopt,
                   std::optional<Json> report = std::nullopt) {
  return at(ThreadEvent::thread_agent_status_changed_with_session(
                kThread, ThreadAgentId::from(agent), s, std::move(session), std::move(error), std::move(report)),
            std::move(time));
}

// A thread with one turn of the subagents a1 (running) and a2 (ready).
std::vector<ThreadEvent> with_turn() {
  auto make = [](std::string id, ThreadAgentStatus s) {
    ThreadAgent a = ThreadAgent::ready(ThreadAgentId::from(id), MultiAgentTurnId::from("mat_1"), id, "codex",
                                       std::nullopt, "b", "/w", std::nullopt);
    a.status = s;
    return a;
  };
  MultiAgentTurn turn = MultiAgentTurn::make(MultiAgentTurnId::from("mat_1"), MultiAgentTurnMode::Parallel,
                                             {ThreadAgentId::from("a1"), ThreadAgentId::from("a2")});
  // The factory starts a turn as Ready. The projection stores the status that the event carries,
  // so Running must be set here and stays until a subagent's status change derives a new one.
  turn.status = ThreadAgentStatus::Running;
  return {created("t0"),
          at(ThreadEvent::multi_agent_turn_initialized(
                 kThread, turn, {make("a1", ThreadAgentStatus::Running), make("a2", ThreadAgentStatus::Ready)}),
             "t1")};
}

// get returns a null pointer for an unknown id; throwing turns that into a test failure instead of
// a null dereference. The reference points into the projection, so a test that needs the earlier
// state must copy it.
const WorkspaceThread& only(const ThreadProjection& p) {
  const WorkspaceThread* thread = p.get(kThread);
  if (thread == nullptr) throw std::runtime_error("no thread");
  return *thread;
}

TEST(ThreadProjection, CreatedMakesAFreshOpenThread) {
  ThreadProjection p = ThreadProjection::from_events(std::vector<ThreadEvent>{created("t0")});
  const WorkspaceThread& t = only(p);
  EXPECT_EQ(t.workspace_id, WorkspaceId::from("ws_1"));
  EXPECT_EQ(t.created_at, "t0");
  EXPECT_EQ(t.updated_at, "t0");
  EXPECT_FALSE(t.closed);
  EXPECT_TRUE(t.agents.empty() && t.agent_sessions.empty() && t.multi_agent_turns.empty());
  EXPECT_EQ(p.get(WorkspaceThreadId::from("wt_2")), nullptr);
  // No events give an empty projection, not an error.
  EXPECT_TRUE(ThreadProjection::from_events({}).threads().empty());
}

// Each case starts from a new projection, so one refused event cannot influence the next. The kind
// is checked beside the text because callers can branch on it.
TEST(ThreadProjection, MisfitsAreRefusedWithTheirTextsAndChangeNothing) {
  struct Case {
    ThreadEvent event;
    std::string error;
    ThreadProjectionError::Kind kind;
  };
  // The time t9 occurs nowhere in the starting state, whose last event is at t1. A refused event
  // that had already stamped the thread would therefore show up in the comparison.
  const Case cases[] = {
      {created("t9"), "thread wt_1 is already registered", ThreadProjectionError::Kind::DuplicateThread},
      {at(ThreadEvent::first_user_prompt_set(WorkspaceThreadId::from("wt_2"), "p"), "t9"), "thread wt_2 does not exist",
       ThreadProjectionError::Kind::UnknownThread},
      {at(ThreadEvent::closed(WorkspaceThreadId::from("wt_2"), "user"), "t9"), "thread wt_2 does not exist",
       ThreadProjectionError::Kind::UnknownThread},
      {status("a9", ThreadAgentStatus::Completed, "t9"), "thread agent a9 does not exist",
       ThreadProjectionError::Kind::UnknownThreadAgent},
  };
  for (const auto& c : cases) {
    ThreadProjection p = ThreadProjection::from_events(with_turn());
    // A copy by value, since a reference would follow the changes made by apply and compare the
    // thread with itself.
    const WorkspaceThread before = only(p);
    try {
      p.apply(c.event);
      // Reached only when apply did not throw, so an event that is wrongly accepted fails the
      // case.
      ADD_FAILURE() << c.error;
    } catch (const ThreadProjectionError& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
      EXPECT_EQ(e.kind(), c.kind);
    }
    EXPECT_EQ(only(p), before) << c.error;
  }
  EXPECT_EQ(ThreadProjectionError::unknown_thread(WorkspaceThreadId::from("wt_2")).debug(),
            "UnknownThread { thread_id: WorkspaceThreadId(\"wt_2\") }");
}

TEST(ThreadProjection, FromEventsStopsAtTheFirstMisfit) {
  // Two events here are misfits: the second creation of wt_1 and the prompt for the unknown thread
  // x. The expected error names wt_1, which shows that replay ends at the first one and does not
  // go on to report the last.
  std::vector<ThreadEvent> events{created("t0"), at(ThreadEvent::first_user_prompt_set(kThread, "p"), "t1"),
                                  created("t2"),
                                  at(ThreadEvent::first_user_prompt_set(WorkspaceThreadId::from("x"), "p"), "t3")};
  EXPECT_EQ(hm_test::error_of([&] { ThreadProjection::from_events(events); }), "thread wt_1 is already registered");
  // A host change ahead of the creation is refused even though the thread is created later in the
  // list; replay does not look ahead or reorder.
  std::vector<ThreadEvent> early{at(ThreadEvent::host_changed(kThread, HostBinding{"gemini", {}}), "t0"),
                                 created("t1")};
  EXPECT_EQ(hm_test::error_of([&] { ThreadProjection::from_events(early); }), "thread wt_1 does not exist");
}

// The second prompt leaves "first" in place, while a host change overwrites. The last event
// repeats the host already held and carries the older t0, so the final stamp shows that times are
// neither compared nor kept at their greatest.
TEST(ThreadProjection, FirstPromptStaysAndEveryChangeStampsTheThread) {
  ThreadProjection p = ThreadProjection::from_events(
      std::vector<ThreadEvent>{created("t0"), at(ThreadEvent::first_user_prompt_set(kThread, "first"), "t1"),
                               at(ThreadEvent::first_user_prompt_set(kThread, "second"), "t2"),
                               at(ThreadEvent::host_changed(kThread, HostBinding{"gemini", "p"}), "t3"),
                               at(ThreadEvent::host_changed(kThread, HostBinding{"gemini", "p"}), "t0")});
  EXPECT_EQ(only(p).first_user_prompt, "first");
  EXPECT_EQ(only(p).host_binding, (HostBinding{"gemini", "p"}));
  EXPECT_EQ(only(p).updated_at, "t0") << "times are texts; the last record wins";
}

// Observations are grouped by binding and then matched by session id. The repeat of s1 at t2 adds
// nothing, so the entry keeps t1, its first time; the same s1 under profile p is a separate entry
// in another list.
TEST(ThreadProjection, ASessionIsRecordedOncePerBinding) {
  ThreadProjection p = ThreadProjection::from_events(std::vector<ThreadEvent>{
      created("t0"), at(ThreadEvent::agent_session_observed(kThread, "codex", std::nullopt, "s1"), "t1"),
      at(ThreadEvent::agent_session_observed(kThread, "codex", std::nullopt, "s1"), "t2"),
      at(ThreadEvent::agent_session_observed(kThread, "codex", "p", "s1"), "t3"),
      at(ThreadEvent::agent_session_observed(kThread, "codex", std::nullopt, "s2"), "t4")});
  const WorkspaceThread& t = only(p);
  const auto& bare = t.agent_sessions.at(HostBinding{"codex", std::nullopt});
  ASSERT_EQ(bare.size(), 2u);
  EXPECT_EQ(bare[0], (AgentSessionRef{"codex", "s1", "t1", std::nullopt}));
  EXPECT_EQ(bare[1].session_id, "s2");
  EXPECT_EQ(t.agent_sessions.at(HostBinding{"codex", "p"}).size(), 1u);
  // The map is ordered by binding, and the one without a profile comes first.
  EXPECT_EQ(t.agent_sessions.begin()->first, (HostBinding{"codex", std::nullopt}));
  EXPECT_EQ(t.updated_at, "t4");

  p.apply(at(ThreadEvent::agent_session_observed(kThread, "codex", "p", "s1"), "t5"));
  EXPECT_EQ(only(p).updated_at, "t4") << "a repeated observation does not stamp the thread";
}

// The reason is compared as an exact text. A capital letter or a trailing space makes it a
// different reason, and the thread closes. A close without a reason, or with one of the two
// special texts, leaves both the closed flag and the stamp alone.
TEST(ThreadProjection, OnlyClosesWithAReasonOtherThanTheTwoPassedOverCloseAThread) {
  struct Case {
    std::optional<std::string> reason;
    bool closes;
  };
  const Case cases[] = {
      {std::nullopt, false},
      {"web idle timeout", false},
      {"web resume aborted", false},
      {"Web idle timeout", true},
      {"web idle timeout ", true},
      {"user", true},
      {"", true},
  };
  for (const auto& c : cases) {
    ThreadProjection p = ThreadProjection::from_events(std::vector<ThreadEvent>{created("t0")});
    p.apply(at(ThreadEvent::closed(kThread, c.reason), "t1"));
    EXPECT_EQ(only(p).closed, c.closes) << c.reason.value_or("<none>");
    EXPECT_EQ(only(p).updated_at, c.closes ? "t1" : "t0");
    // A close that is passed over is dropped before the thread is looked up, so an unknown id
    // raises nothing here. With a reason that closes, the same id would be refused as an unknown
    // thread.
    if (!c.closes) p.apply(at(ThreadEvent::closed(WorkspaceThreadId::from("wt_unknown"), c.reason), "t2"));
  }
  // Closing a closed thread is no error: it stays closed and takes the later stamp.
  ThreadProjection twice = ThreadProjection::from_events(std::vector<ThreadEvent>{
      created("t0"), at(ThreadEvent::closed(kThread, "a"), "t1"), at(ThreadEvent::closed(kThread, "b"), "t2")});
  EXPECT_TRUE(only(twice).closed);
  EXPECT_EQ(only(twice).updated_at, "t2");
}

// Follows one turn through three changes. Completed a1 with ready a2 gives Ready, although the
// turn was recorded as Running; once a2 completes the turn is Completed; a1 going to Error then
// makes it Error, so a completed turn is not final.
TEST(ThreadProjection, StatusChangesUpdateTheSubagentAndDeriveItsTurn) {
  ThreadProjection p = ThreadProjection::from_events(with_turn());
  // Looks the turn up anew on each call, so it reports the state after the latest apply.
  auto turn_status = [&] { return only(p).multi_agent_turns.at(MultiAgentTurnId::from("mat_1")).status; };
  const ThreadAgentId a1 = ThreadAgentId::from("a1");

  p.apply(status("a1", ThreadAgentStatus::Completed, "t2", "sess", "boom", Json::parse(R"({"summary":"x"})")));
  EXPECT_EQ(turn_status(), ThreadAgentStatus::Ready);
  EXPECT_EQ(only(p).agents.at(a1).session_id, "sess");
  // The turn is stamped with the event's time together with its status.
  EXPECT_EQ(only(p).multi_agent_turns.at(MultiAgentTurnId::from("mat_1")).updated_at, "t2");

  p.apply(status("a2", ThreadAgentStatus::Completed, "t3"));
  EXPECT_EQ(turn_status(), ThreadAgentStatus::Completed);

  // Carries no session, error or report, which sets up the checks below on what survives from the
  // change at t2.
  p.apply(status("a1", ThreadAgentStatus::Error, "t4"));
  EXPECT_EQ(turn_status(), ThreadAgentStatus::Error);
  const ThreadAgent& changed = only(p).agents.at(a1);
  EXPECT_EQ(changed.session_id, "sess") << "kept when the change has none";
  EXPECT_EQ(changed.last_error, std::nullopt) << "cleared when the change has none";
  EXPECT_EQ(changed.report, std::nullopt);
  EXPECT_EQ(changed.updated_at, "t4");
  EXPECT_EQ(only(p).updated_at, "t4");
}

// The subagent s1 names turn mat_other, which the thread lacks. Its status change must still be
// applied and must not touch mat_1, the only turn held, which does not name s1.
TEST(ThreadProjection, SubagentsOfATurnTheThreadDoesNotHoldStillChange) {
  ThreadAgent stray = ThreadAgent::ready(ThreadAgentId::from("s1"), MultiAgentTurnId::from("mat_other"), "s", "codex",
                                         std::nullopt, "b", "/w", std::nullopt);
  MultiAgentTurn turn = MultiAgentTurn::make(MultiAgentTurnId::from("mat_1"), MultiAgentTurnMode::Parallel, {});
  turn.status = ThreadAgentStatus::Error;  // stored as recorded
  ThreadProjection p = ThreadProjection::from_events(std::vector<ThreadEvent>{
      created("t0"), at(ThreadEvent::multi_agent_turn_initialized(kThread, turn, {stray}), "t1"),
      status("s1", ThreadAgentStatus::Running, "t2")});
  EXPECT_EQ(only(p).agents.at(ThreadAgentId::from("s1")).status, ThreadAgentStatus::Running);
  const MultiAgentTurn& held = only(p).multi_agent_turns.at(MultiAgentTurnId::from("mat_1"));
  EXPECT_EQ(held.status, ThreadAgentStatus::Error);
  // Still the time given when the turn was made: neither the event's t1 nor the stray subagent's
  // t2 was written to it.
  EXPECT_EQ(held.updated_at, turn.updated_at);

  // Initializing the same turn id again replaces the held turn, here Error by Completed. Subagents
  // are only added or overwritten, so the empty list does not remove s1.
  MultiAgentTurn again = turn;
  again.status = ThreadAgentStatus::Completed;
  p.apply(at(ThreadEvent::multi_agent_turn_initialized(kThread, again, {}), "t3"));
  EXPECT_EQ(only(p).multi_agent_turns.at(MultiAgentTurnId::from("mat_1")).status, ThreadAgentStatus::Completed);
  EXPECT_EQ(only(p).agents.size(), 1u);
}

// The threads are created as c, a, b, so the expected a, c comes from sorting by id and not from
// arrival. wt_b belongs to ws_2 and is left out in both listings; wt_c is closed and appears only
// when closed threads are asked for.
TEST(ThreadProjection, ThreadsOfAWorkspaceInIdOrder) {
  ThreadProjection p = ThreadProjection::from_events(std::vector<ThreadEvent>{
      created("t0", WorkspaceThreadId::from("wt_c")), created("t0", WorkspaceThreadId::from("wt_a")),
      created("t0", WorkspaceThreadId::from("wt_b"), "ws_2"),
      at(ThreadEvent::closed(WorkspaceThreadId::from("wt_c"), "user"), "t1")});
  auto ids = [&](bool include_closed) {
    std::vector<std::string> out;
    // The listing yields pointers to threads; the id texts are copied out so the lists can be
    // compared by value.
    for (const auto* t : p.for_workspace(WorkspaceId::from("ws_1"), include_closed)) out.push_back(t->id.text());
    return out;
  };
  EXPECT_EQ(ids(false), std::vector<std::string>{"wt_a"});
  EXPECT_EQ(ids(true), (std::vector<std::string>{"wt_a", "wt_c"}));
  // A workspace without threads gives an empty listing rather than an error.
  EXPECT_TRUE(p.for_workspace(WorkspaceId::from("ws_9"), true).empty());
}

}  // namespace

}  // namespace common::workspace::threads::store::model
