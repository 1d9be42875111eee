/*
 * Checks how a query, either a session id or a thread id, is turned into one agent session, and
 * how the manager then takes that session over on a route. The first tests call the matching
 * functions on plain strings; the next ones feed hand-timed events into a thread projection and
 * query it directly. The rest drive a manager with a scripted agent and a fixture session store,
 * then read back the thread log, the attachments and the requests the agent received. Sessions
 * recorded on the workspace's threads are looked up before the store is listed, so several tests
 * count store listings to show which source answered.
 */
#include "common/launch_sessions/archive.hpp"
#include "common/workspace/manager/manager.hpp"

#include "manager_fixture.hpp"

#include <gtest/gtest.h>

namespace hm_manager_test {
namespace {

using common::workspace::registry::WorkspaceRecord;

// ---- matching rules, over records held in memory ----

TEST(SessionMatching, AFullIdOrItsFirstEightCharactersAndNothingElse) {
  struct Case {
    std::string id, query;
    bool matches;
  };
  // A query must equal the whole id or exactly its eight-character short form. "abcdefg" has seven
  // characters and "abcdefgh-" nine, so neither names "abcdefgh-1234", although both are prefixes
  // of it. An id shorter than eight characters, such as "abc", is its own short form.
  const Case cases[] = {
      {"abcdefgh-1234", "abcdefgh-1234", true},
      {"abcdefgh-1234", "abcdefgh", true},
      {"abcdefgh-1234", "abcdefg", false},
      {"abcdefgh-1234", "abcdefgh-", false},
      {"abcdefgh-1234", "ABCDEFGH", false},
      {"abcdefgh-1234", "", false},
      {"abc", "abc", true},
      {"abc", "ab", false},
      {"abcdefgh", "abcdefgh", true},
      // Characters, not bytes: "é" is two bytes.
      {"ééééééééxyz", "éééééééé", true},
      {"ééééééééxyz", "éééé", false},
      {"wt_0123456789abcdef0123456789abcdef", "wt_01234", true},
  };
  for (const auto& c : cases) EXPECT_EQ(session_id_matches(c.id, c.query), c.matches) << c.id << " / " << c.query;
  // The short form here is sixteen bytes long; a cut after eight bytes would leave only four
  // characters.
  EXPECT_EQ(short_id("ééééééééxyz"), "éééééééé");
  // A byte that starts no character counts as one.
  EXPECT_EQ(short_id("\xff\xff\xff\xff\xff\xff\xff\xff\xff"), "\xff\xff\xff\xff\xff\xff\xff\xff");
}

TEST(SessionMatching, RepeatsCountOnceAndAnExactMatchIsNoPreference) {
  // No candidates is a successful result holding no value, not an error, so a caller can go on to
  // look elsewhere.
  EXPECT_EQ(unique_session_match({}, "q").value(), std::nullopt);
  EXPECT_EQ(unique_session_match({"s-1", "s-1", "s-1"}, "s-1").value(), "s-1");
  // The query is the full id of one candidate and the short form of the other. Both count, so the
  // result is an error even though one of them is equal to the query.
  EXPECT_EQ(error_text(unique_session_match({"abcdefgh", "abcdefgh-2", "abcdefgh"}, "abcdefgh")),
            "session 'abcdefgh' is ambiguous; use the full session id");
}

// Threads of workspace "ws_a" (and one elsewhere) built from events with
// times of our choosing.
class SessionAliases : public ::testing::Test {
 protected:
  // Builds a full id of "wt_" and 32 characters: the five given and 27 zeros. Its short form is
  // therefore "wt_" plus those five, which lets a test choose the short form it will query.
  static WorkspaceThreadId tid(std::string_view five) {
    return WorkspaceThreadId::from("wt_" + std::string(five) + std::string(27, '0'));
  }
  // `when` must be two digits of seconds, so that the timestamps keep one width and format. Events
  // are applied in the order of the calls, whatever their times say; a test can thus record an
  // older observation after a newer one.
  void at(std::string when, ThreadEvent event) {
    event.occurred_at = "2026-01-01T00:00:" + when + ".000Z";
    threads.apply(event);
  }
  void created(const WorkspaceThreadId& id, std::string when, std::string workspace = "ws_a") {
    at(std::move(when), ThreadEvent::created_with_preview(id, WorkspaceId::from(workspace), std::nullopt, std::nullopt,
                                                          HostBinding{"claude", std::nullopt}));
  }
  // The agent and profile given here need not be those the thread was created with, so one thread
  // can collect sessions under several bindings.
  void observed(const WorkspaceThreadId& id, std::string when, std::string agent, std::optional<std::string> profile,
                std::string session) {
    at(std::move(when),
       ThreadEvent::agent_session_observed(id, std::move(agent), std::move(profile), std::move(session)));
  }
  // There are three outcomes to tell apart: an error for an ambiguous or unusable query, an empty
  // optional when nothing matches, and the full session id.
  Result<std::optional<std::string>> alias(HostBinding binding, std::string_view query) const {
    return resolve_thread_session_alias(threads, workspace, binding, query);
  }

  ThreadProjection threads;
  // The id must be the default workspace of `created`, since only threads of this workspace are
  // searched.
  WorkspaceRecord workspace{WorkspaceId::from("ws_a"), "/w/a", "a", false, false, "", ""};
};

TEST_F(SessionAliases, TheBindingFirstThenTheAgentThenAThreadNamed) {
  const auto one = tid("aaaa1"), two = tid("aaaa2"), other = tid("bbbbb"), elsewhere = tid("ccccc");
  created(one, "01");
  created(two, "02");
  created(other, "03");
  created(elsewhere, "04", "ws_b");
  // The short form "shared01" fits one session under p1 and another under p2, so its meaning
  // depends on the binding that asks.
  observed(one, "10", "claude", "p1", "shared01-x");
  observed(two, "11", "claude", "p2", "shared01-y");
  observed(one, "12", "claude", "p1", "twice-01");
  observed(two, "13", "claude", "p1", "twice-01");
  observed(one, "14", "claude", "p1", "twin0001-a");
  observed(one, "15", "claude", "p1", "twin0001-b");
  observed(other, "16", "codex", std::nullopt, "codex-session");
  observed(elsewhere, "17", "claude", "p1", "far-away");
  at("18", ThreadEvent::closed(two, std::nullopt));

  // No session is recorded under p3, so its queries fall through to the sessions that the same
  // agent has under other profiles.
  const HostBinding p1{"claude", "p1"}, p3{"claude", "p3"};
  struct Case {
    HostBinding binding;
    std::string query;
    std::string expected;
  };
  // For p1, "shared01" meets only shared01-x; for p3 it meets both shared01-x and shared01-y and
  // is ambiguous. A thread query looks at the agent alone: p3 asking for "wt_aaaa2" gets twice-01,
  // seen at second 13, over shared01-y, seen at second 11. A named thread without a session of the
  // agent is an error, while a query that names nothing gives "none".
  const Case cases[] = {
      // The same binding decides before other bindings are looked at.
      {p1, "shared01", "shared01-x"},
      {p3, "shared01", "error: session 'shared01' is ambiguous; use the full session id"},
      {p3, "shared01-y", "shared01-y"},
      // On a closed thread, and recorded twice: one session.
      {p1, "twice-01", "twice-01"},
      {p1, "twin0001", "error: session 'twin0001' is ambiguous; use the full session id"},
      {p1, "twin0001-b", "twin0001-b"},
      // Another workspace's threads do not count.
      {p1, "far-away", "none"},
      // Threads by full id or "wt_" and five digits, closed ones too.
      {p1, one.text(), "twin0001-b"},
      {p3, "wt_aaaa2", "twice-01"},
      {p1, "wt_aaaa", "none"},
      {HostBinding{"codex", std::nullopt}, "wt_bbbbb", "codex-session"},
      {HostBinding{"gemini", std::nullopt}, "wt_bbbbb",
       "error: thread 'wt_bbbbb' has no host session for agent 'gemini'"},
      {p1, "nothing", "none"},
  };
  for (const auto& c : cases) {
    auto got = alias(c.binding, c.query);
    // Folds the three outcomes into one string for the table. The first star opens the result, the
    // second the optional inside it.
    const std::string text = !got ? "error: " + error_text(got) : *got ? **got : "none";
    EXPECT_EQ(text, c.expected) << c.query;
  }

  // Two threads sharing their short form.
  created(WorkspaceThreadId::from("wt_aaaa1" + std::string(26, '0') + "1"), "20");
  // The two ids differ in their last digit only. The added thread has no session at all, yet it
  // still makes the short form ambiguous.
  EXPECT_EQ(error_text(alias(p1, "wt_aaaa1")), "thread 'wt_aaaa1' is ambiguous; use the full thread id");
}

TEST_F(SessionAliases, TheLatestSessionOfAThreadByObservationTimeLaterRecordedOnATie) {
  const auto id = tid("ddddd");
  created(id, "01");
  // Recorded first but with a later time than the next event, so a lookup that simply took the
  // last recorded session would return "older" and fail.
  observed(id, "30", "claude", "zeta", "latest");
  observed(id, "20", "claude", std::nullopt, "older");
  observed(id, "40", "codex", std::nullopt, "other-agent");
  // The profile "anything" was never observed and does no harm, because only the agent is
  // compared. The codex session at second 40 is the newest on the thread but belongs to another
  // agent.
  EXPECT_EQ(latest_host_session_for_thread(*threads.get(id), {"claude", "anything"}), "latest");
  // Same time under a binding later in map order wins.
  observed(id, "30", "claude", std::nullopt, "tie-earlier-binding");
  // The tying session was recorded last, under the binding without a profile, and still loses to
  // the one under "zeta". Recording order does not decide between bindings.
  EXPECT_EQ(latest_host_session_for_thread(*threads.get(id), {"claude", std::nullopt}), "latest");
  observed(id, "30", "claude", "zeta", "tie-later");
  // Within one binding the order does decide: of two sessions under "zeta" at second 30, the one
  // recorded later is taken.
  EXPECT_EQ(latest_host_session_for_thread(*threads.get(id), {"claude", std::nullopt}), "tie-later");
  EXPECT_EQ(latest_host_session_for_thread(*threads.get(id), {"gemini", std::nullopt}), std::nullopt);
}

// ---- taking over sessions, with the scripted agent and a fixture store ----

class ExternalSessions : public ManagerFixture<Threads> {
 protected:
  // A skip in the base set-up only returns from that function, so it has to be checked here before
  // the manager is used. The directory must exist because the tests call fs::canonical on it,
  // which throws for a missing path. The store is shared with the manager, so sessions that a test
  // adds later are visible to it.
  void SetUp() override {
    ManagerFixture::SetUp();
    if (IsSkipped()) return;
    fs::create_directories(workspace);
    manager->set_native_session_store(native);
  }
  // The take-over that fails on an unreadable store must leave this file uncreated.
  fs::path attachment_log() const { return home() / "state" / "route-attachments.jsonl"; }
  // The event tags of the thread log, in order.
  std::vector<std::string> tags() {
    std::vector<std::string> out;
    for (const auto& e : events()) out.emplace_back(e.tag());
    return out;
  }
  // Lists a session in the store only; no thread knows of it until a take-over or an appended
  // event records it there.
  void native_session(std::string id, std::optional<std::string> profile = std::nullopt, bool archived = false,
                      std::string agent = "claude") {
    native->add(std::move(agent), workspace, {std::move(id), std::move(profile), std::nullopt, 0, archived});
  }
  // Runs the lookup without attaching a route. The result carries the session id, profile, binding
  // and, where one holds the session, the thread, so the lookup rules can be checked without
  // starting an agent.
  Result<PreparedExternalSessionThread> prepare(std::string query, std::optional<std::string> profile = std::nullopt,
                                                std::string agent = "claude") {
    return call(
        manager->prepare_external_session_thread(std::move(agent), std::move(query), workspace, std::move(profile)));
  }
  Result<std::shared_ptr<ThreadRuntime>> take(const RouteKey& route, std::string query,
                                              std::optional<std::string> profile = std::nullopt) {
    return call(manager->attach_external_session(route, "claude", std::move(query), workspace, std::move(profile)));
  }
  // How the n-th agent start opened its session.
  std::string startup(std::size_t n) const {
    // The bounds-checked access makes a missing agent start fail the test with an exception
    // instead of reading past the end.
    const auto start = starts().at(n);
    // The last branch takes every alternative not named before it, so a new kind of startup
    // session would be reported as "resume-only" until it gets a branch of its own.
    const std::string kind = std::visit(
        [](const auto& s) -> std::string {
          using S = std::decay_t<decltype(s)>;
          if constexpr (std::is_same_v<S, runtime::StartupSession::New>) return "new";
          else if constexpr (std::is_same_v<S, runtime::StartupSession::Load>) return "load";
          else if constexpr (std::is_same_v<S, runtime::StartupSession::Resume>) return "resume";
          else return "resume-only";
        },
        start.startup.choice());
    return kind + " " + start.startup.session_id().value_or("-");
  }
  // The session id our request of `method` carried, as the agent got it.
  std::string session_sent(std::size_t n, const std::string& method) const {
    // Returns the id from the first matching request only. Messages without a method, such as
    // responses, read as an empty name and are passed over.
    for (auto& line : record(n).received())
      if (line["received"].value("method", "") == method)
        return line["received"]["params"]["sessionId"].get<std::string>();
    // A text instead of an exception, so that a failed comparison shows which request never
    // arrived.
    return "(no " + method + ")";
  }

  // Created with the fixture object, hence before SetUp hands it to the manager, and new for each
  // test because GoogleTest builds a fixture per test.
  std::shared_ptr<common::workspace::manager::FixtureSessionStore> native =
      std::make_shared<common::workspace::manager::FixtureSessionStore>();
  // Its short form is "5f2c81d0", which the tests use as the query.
  const std::string full = "5f2c81d0-aa41-4c6e-9b0e-3e1f7d2c9a10";
};

TEST_F(ExternalSessions, AnAttachedSessionIsRecordedAndTheAgentResumesItByItsFullId) {
  scripted_args = {"--resume"};
  native_session(full);
  // The query has blanks around it and only the short form; the checks below expect the full id in
  // the log and in every request to the agent.
  auto runtime = take(telegram, "  5f2c81d0 ");
  ASSERT_TRUE(runtime.ok()) << error_text(runtime);
  auto thread = (*runtime)->thread_snapshot();
  EXPECT_EQ(tags(), (std::vector<std::string>{"created", "agent_session_observed"}));
  const auto seen = std::get<ThreadEvent::AgentSessionObserved>(events().back().body);
  EXPECT_EQ(seen, (ThreadEvent::AgentSessionObserved{"claude", std::nullopt, full}));
  EXPECT_EQ(thread.host_binding, (HostBinding{"claude", std::nullopt}));
  auto ws = call(manager->workspace(thread.workspace_id)).value();
  // The workspace is recorded under its canonical path, and the agent is started in that same
  // directory.
  EXPECT_EQ(ws->cwd, fs::canonical(workspace));
  EXPECT_EQ(call(manager->current_attachment(telegram)).value()->thread_id, thread.id);

  auto answer = call((*runtime)->prompt(text_blocks("go on"), ChannelTarget{telegram, std::nullopt},
                                        std::make_shared<RecordingHandler>()));
  ASSERT_TRUE(answer.ok()) << answer.error().what();
  ASSERT_EQ(starts().size(), 1u);
  EXPECT_EQ(startup(0), "resume " + full);
  EXPECT_EQ(starts()[0].cwd, fs::canonical(workspace));
  // The whole list is compared, so an additional request, such as one that opens a fresh session
  // before resuming, would fail here.
  EXPECT_EQ(record(0).methods(), (std::vector<std::string>{"initialize", "session/resume", "session/prompt"}));
  EXPECT_EQ(session_sent(0, "session/resume"), full);
  EXPECT_EQ(session_sent(0, "session/prompt"), full);

  // Again on the same route: the same thread, nothing new in its log, and
  // the route detached and attached again (the attachment log keeps only
  // its state, so the two writes show as two notices).
  const auto before = tags();
  // Called only to discard the notices gathered so far; the count below then covers the second
  // take-over alone.
  notices();
  auto again = take(telegram, full);
  ASSERT_TRUE(again.ok()) << error_text(again);
  // Compares the shared pointers, so it must be the very same runtime and not a second one for the
  // same thread.
  EXPECT_EQ(*again, *runtime);
  EXPECT_EQ(tags(), before);
  EXPECT_EQ(notices(), 2u);
}

TEST_F(ExternalSessions, TheWebVariantAttachesTheThreadsOwnRouteAndItsAgentOpensTheSession) {
  native_session(full);
  const RouteKey other = RouteKey::make("web", "somewhere-else");
  // An unrelated web route, attached beforehand. The last line of the test checks that neither
  // take-over moved it.
  ASSERT_TRUE(call(manager->attach_route(other, WorkspaceId::general(), WorkspaceThreadId::from("wt_x"))).ok());
  auto runtime = call(manager->attach_external_session_to_web_thread("claude", full, workspace, std::nullopt));
  ASSERT_TRUE(runtime.ok()) << error_text(runtime);
  const auto thread = (*runtime)->thread_snapshot();
  // The route is derived from the thread's id, so it can only be worked out once the take-over has
  // chosen the thread.
  const RouteKey own = web_route_for_thread(thread.id);
  EXPECT_EQ(call(manager->current_attachment(own)).value()->thread_id, thread.id);
  auto answer = call(
      (*runtime)->prompt(text_blocks("hello"), ChannelTarget{own, std::nullopt}, std::make_shared<RecordingHandler>()));
  ASSERT_TRUE(answer.ok()) << answer.error().what();
  EXPECT_EQ(starts()[0].startup.session_id(), full);
  EXPECT_EQ(session_sent(0, "session/prompt"), full);

  // A second take-over of the session held by the open thread attaches the
  // same route once more, without a detach.
  const auto before = tags();
  notices();
  auto again = call(manager->attach_external_session_to_web_thread("claude", "5f2c81d0", workspace, std::nullopt));
  ASSERT_TRUE(again.ok()) << error_text(again);
  EXPECT_EQ(*again, *runtime);
  EXPECT_EQ(notices(), 1u);
  EXPECT_EQ(tags(), before);
  EXPECT_EQ(call(manager->current_attachment(other)).value()->thread_id, WorkspaceThreadId::from("wt_x"));
}

TEST_F(ExternalSessions, ShortFormsBlanksAndSessionsTheStoreDoesNotList) {
  native_session("abcdefgh-one");
  native_session("abcdefgh-two");
  native_session("archived-1", std::nullopt, true);
  native_session("codex-only", std::nullopt, false, "codex");
  // The error messages name the workspace by its canonical path, so the expected texts must be
  // built from that as well.
  const std::string dir = fs::canonical(workspace).string();
  struct Case {
    std::string query;
    std::string expected;
  };
  // Blanks, tabs and newlines around a query are removed before the lookup, and the message quotes
  // what is left: three spaces are reported as ''. An archived session or one of another agent is
  // treated as absent, even when asked for by its full id.
  const Case cases[] = {
      {"abcdefgh", "session 'abcdefgh' is ambiguous; use the full session id"},
      {"abcdefgh-two", "abcdefgh-two"},
      {"\t abcdefgh-one\n", "abcdefgh-one"},
      {"abcdefg", "session 'abcdefg' was not found for agent 'claude' in workspace " + dir},
      {"abcdefgh-", "session 'abcdefgh-' was not found for agent 'claude' in workspace " + dir},
      {"   ", "session '' was not found for agent 'claude' in workspace " + dir},
      {"archived-1", "session 'archived-1' was not found for agent 'claude' in workspace " + dir},
      {"codex-only", "session 'codex-only' was not found for agent 'claude' in workspace " + dir},
  };
  for (const auto& c : cases) {
    auto got = prepare(c.query);
    // Puts the session id or the error text in one column, so a success where an error is expected
    // shows up as a plain mismatch.
    EXPECT_EQ(got ? got->session_id : error_text(got), c.expected) << c.query;
  }
  EXPECT_FALSE(fs::exists(thread_log())) << "preparation writes no thread";
}

TEST_F(ExternalSessions, AThreadNamedByItsShortIdGivesItsLatestSessionOfTheAgent) {
  native_session("abcdefgh-one");
  native_session("abcdefgh-two");
  // The full id is needed here, as the store lists two sessions with the short form "abcdefgh".
  // Taking this one over records it on a thread, which the last check relies on.
  auto held = take(telegram, "abcdefgh-two");
  ASSERT_TRUE(held.ok()) << error_text(held);
  const auto holder = (*held)->thread_snapshot();
  auto bare = durable_thread();
  const std::string holder_short(short_id(holder.id.text()));
  const std::string bare_short(short_id(bare.id.text()));
  // Thread ids are ASCII, so eight characters are also eight bytes: "wt_" and five more.
  ASSERT_EQ(holder_short.size(), 8u);

  auto by_thread = prepare(holder_short);
  ASSERT_TRUE(by_thread.ok()) << error_text(by_thread);
  EXPECT_EQ(by_thread->session_id, "abcdefgh-two");
  EXPECT_EQ(by_thread->thread.id, holder.id);
  EXPECT_EQ(prepare(holder.id.text())->session_id, "abcdefgh-two");
  EXPECT_EQ(error_text(prepare(bare_short)), "thread '" + bare_short + "' has no host session for agent 'claude'");
  // A session recorded on the workspace's threads wins over the store's
  // listing: "abcdefgh" now names the recorded one alone.
  EXPECT_EQ(prepare("abcdefgh")->session_id, "abcdefgh-two");
}

TEST_F(ExternalSessions, TheProfileOfATakenOverSession) {
  native_session("native-p", "p-native");
  native_session("native-none");
  native_session("recorded");
  auto thread = durable_thread();
  // The store lists "recorded" without a profile while the thread has it under "p-thread", so the
  // answer tells which of the two was used.
  append(ThreadEvent::agent_session_observed(thread.id, "claude", "p-thread", "recorded"));
  struct Case {
    std::string session;
    std::optional<std::string> requested;
    std::optional<std::string> profile;
  };
  // A requested profile wins over the recorded one, as "mine" does over "p-thread". "OFF" and
  // "Default" both become "direct", which also overrides the store's "p-native". A blank request
  // counts as none, so the session's own profile stays.
  const Case cases[] = {
      {"native-p", std::nullopt, "p-native"}, {"native-none", std::nullopt, std::nullopt},
      {"recorded", std::nullopt, "p-thread"}, {"native-p", "OFF", "direct"},
      {"native-p", "Default", "direct"},      {"native-p", "  ", "p-native"},
      {"recorded", "mine", "mine"},
  };
  for (const auto& c : cases) {
    auto got = prepare(c.session, c.requested);
    ASSERT_TRUE(got.ok()) << error_text(got);
    EXPECT_EQ(got->profile_id, c.profile) << c.session << " " << c.requested.value_or("-");
    EXPECT_EQ(got->host_binding, (HostBinding{"claude", c.profile}));
  }
}

TEST_F(ExternalSessions, OfTwoThreadsUpdatedAtOnceTheGreaterIdGivesTheProfile) {
  auto one = durable_thread();
  auto two = durable_thread();
  for (const auto* thread : {&one, &two}) {
    // The profile contains the thread's id, so the result shows which thread supplied it.
    auto seen = ThreadEvent::agent_session_observed(thread->id, "claude", "p-" + thread->id.text(), "shared");
    // One fixed time for both threads forces the tie. It lies far after the clock times of their
    // creation, so it is the latest update of each.
    seen.occurred_at = "2999-01-01T00:00:00.000Z";
    append(seen);
  }
  // The ids differ from run to run, so the expected winner has to be computed.
  const auto& greater = std::max(one.id, two.id);
  auto threads = call(manager->thread_projection()).value();
  auto ws = workspace_at(workspace);
  auto profile = call(manager->profile_id_for_agent_session(threads, ws, ws.cwd, "claude", "shared"));
  EXPECT_EQ(profile.value(), "p-" + greater.text());
  EXPECT_EQ(call(manager->thread_host_for_agent_session(workspace, "claude", "shared")).value()->id, greater);
  // The threads gave the profile, so the store was never listed.
  EXPECT_EQ(native->listings(), 0u);
}

TEST_F(ExternalSessions, ANewBindingOnTheHoldingThreadIsRecordedBeforeTheSession) {
  auto thread = durable_thread();
  append(ThreadEvent::agent_session_observed(thread.id, "claude", std::nullopt, "s-1"));
  // Also the index of the first event the take-over adds, as used below.
  const std::size_t before = events().size();
  auto runtime = take(telegram, "s-1", "p2");
  ASSERT_TRUE(runtime.ok()) << error_text(runtime);
  auto log = events();
  // Exactly two events are expected, and the test must stop otherwise, since the next lines index
  // into them. The binding changes first, so that the session is then recorded under p2 and not
  // under the old binding.
  ASSERT_EQ(log.size(), before + 2);
  EXPECT_EQ(std::get<ThreadEvent::HostChanged>(log[before].body).host_binding, (HostBinding{"claude", "p2"}));
  EXPECT_EQ(std::get<ThreadEvent::AgentSessionObserved>(log[before + 1].body),
            (ThreadEvent::AgentSessionObserved{"claude", "p2", "s-1"}));
  EXPECT_EQ((*runtime)->thread_snapshot().id, thread.id);
  EXPECT_EQ((*runtime)->thread_snapshot().host_binding, (HostBinding{"claude", "p2"}));
  EXPECT_EQ(native->listings(), 0u) << "the session was found on the thread";
}

TEST_F(ExternalSessions, ASessionOnlyAClosedThreadHeldGetsANewThreadWithoutAskingTheStore) {
  auto closed = durable_thread();
  append(ThreadEvent::agent_session_observed(closed.id, "claude", "p", "old-session"));
  append(ThreadEvent::closed(closed.id, "done"));
  auto runtime = take(telegram, "old-session");
  ASSERT_TRUE(runtime.ok()) << error_text(runtime);
  const auto thread = (*runtime)->thread_snapshot();
  // A closed thread still tells which session and profile are meant, but it is not reopened: the
  // session moves to a new thread that keeps profile "p".
  EXPECT_NE(thread.id, closed.id);
  EXPECT_EQ(thread.host_binding, (HostBinding{"claude", "p"}));
  EXPECT_TRUE(thread.has_agent_session({"claude", "p"}, "old-session"));
  EXPECT_EQ(native->listings(), 0u);
}

TEST_F(ExternalSessions, AStoreThatCannotBeReadEndsTheTakeOverWithItsError) {
  native->fail("claude", "cannot read the session store");
  // No thread has recorded "anything", so the lookup must reach the store; its error comes back
  // with the text unchanged.
  EXPECT_EQ(error_text(take(telegram, "anything")), "cannot read the session store");
  EXPECT_EQ(error_text(call(manager->list_resumable_agent_sessions("claude", workspace, 5, false))),
            "cannot read the session store");
  EXPECT_FALSE(fs::exists(attachment_log()));
}

TEST_F(ExternalSessions, ResumableSessionsLeaveOutSubagentsSessions) {
  for (const char* id : {"s-1", "sub-open", "s-2", "sub-closed", "s-3"})
    native_session(id, std::nullopt, false, "codex");
  native_session("s-archived", std::nullopt, true, "codex");
  auto list = [&](std::size_t limit, bool archived, const fs::path& dir) {
    std::vector<std::string> ids;
    auto listed = call(manager->list_resumable_agent_sessions("codex", dir, limit, archived));
    for (const auto& s : listed.value()) ids.push_back(s.session_id);
    return ids;
  };
  using Ids = std::vector<std::string>;
  // No workspace registered yet: nothing is left out.
  EXPECT_EQ(list(kNoLimit, false, workspace), (Ids{"s-1", "sub-open", "s-2", "sub-closed", "s-3"}));

  auto open = durable_thread();
  auto closed = durable_thread();
  // Gives a subagent of the thread a session of its own, through a status event. Such a session
  // belongs to the subagent and not to the thread's host.
  auto set_session = [&](const WorkspaceThreadId& thread, const std::string& session) {
    auto agent = subagents(thread, {ThreadAgentStatus::Ready})[0];
    append(ThreadEvent::thread_agent_status_changed_with_session(thread, agent.id, ThreadAgentStatus::Completed,
                                                                 session, std::nullopt, std::nullopt));
  };
  set_session(open.id, "sub-open");
  set_session(closed.id, "sub-closed");
  // Closing the thread does not release its subagents' sessions: "sub-closed" must stay hidden.
  append(ThreadEvent::closed(closed.id, std::nullopt));
  EXPECT_EQ(call(manager->subagent_session_ids_for_agent_workspace("codex", workspace)).value(),
            (std::set<std::string>{"sub-closed", "sub-open"}));
  EXPECT_EQ(call(manager->subagent_session_ids_for_agent_workspace("claude", workspace)).value().size(), 0u);

  EXPECT_EQ(list(kNoLimit, false, workspace), (Ids{"s-1", "s-2", "s-3"}));
  // The added "." spells the same directory differently and must still find the workspace and its
  // subagents.
  EXPECT_EQ(list(kNoLimit, true, workspace / "."), (Ids{"s-1", "s-2", "s-3", "s-archived"}));
  // The limit applies after the filter. "sub-open" is second in the store, so cutting to two first
  // would leave only "s-1".
  EXPECT_EQ(list(2, false, workspace), (Ids{"s-1", "s-2"}));
  // Zero means no sessions at all; a full listing needs kNoLimit.
  EXPECT_EQ(list(0, false, workspace), Ids{});
}

TEST_F(ExternalSessions, TheUsersArchiveHidesSessionsBeforeTheLimitCounts) {
  for (const char* id : {"s-1", "s-2", "s-3"}) native_session(id, std::nullopt, false, "codex");
  ASSERT_TRUE(common::launch_sessions::archive_session("codex", workspace, "s-1").ok());
  // The same workspace but another agent: "s-2" must stay in the codex listing.
  ASSERT_TRUE(common::launch_sessions::archive_session("claude", workspace, "s-2").ok());
  auto list = [&](std::size_t limit, bool archived) {
    std::vector<std::string> ids;
    auto listed = call(manager->list_resumable_agent_sessions("codex", workspace, limit, archived));
    // The store does not mark "s-1" as archived, so the flag seen here has to come from the user's
    // archive.
    for (const auto& s : listed.value()) ids.push_back(s.session_id + (s.archived ? " archived" : ""));
    return ids;
  };
  using Ids = std::vector<std::string>;
  // "s-1" is dropped before counting, so the two places go to "s-2" and "s-3".
  EXPECT_EQ(list(2, false), (Ids{"s-2", "s-3"}));
  EXPECT_EQ(list(kNoLimit, true), (Ids{"s-1 archived", "s-2", "s-3"}));
  // A different directory still lifts the archiving, so the agent and the session id are enough to
  // find the entry.
  ASSERT_TRUE(common::launch_sessions::unarchive_session("codex", "/anywhere", "s-1").ok());
  EXPECT_EQ(list(1, false), (Ids{"s-1"}));
}

TEST_F(ExternalSessions, AgentsThatHostedSessionsAndTheThreadThatHoldsOne) {
  // With no thread recorded yet the answer is an empty set, not an error.
  EXPECT_EQ(call(manager->observed_session_agent_ids_for_workspace(workspace)).value().size(), 0u);
  auto first = durable_thread();
  auto second = durable_thread();
  append(ThreadEvent::agent_session_observed(first.id, "gemini", std::nullopt, "g-1"));
  append(ThreadEvent::agent_session_observed(first.id, "claude", "a", "shared"));
  // A second later, so that the two threads never tie on the clock (on a tie
  // the greater id, a random one, would win).
  auto later = ThreadEvent::agent_session_observed(second.id, "claude", "b", "shared");
  later.occurred_at = "2998-01-01T00:00:00.000Z";
  append(later);
  auto closing = ThreadEvent::closed(second.id, std::nullopt);
  // Closing counts as an update and gives the second thread the latest time of all, so it is
  // preferred although it is closed.
  closing.occurred_at = "2999-01-01T00:00:00.000Z";
  append(closing);
  EXPECT_EQ(call(manager->observed_session_agent_ids_for_workspace(workspace)).value(),
            (std::set<std::string>{"claude", "gemini"}));

  // Updated last: the closed one.
  auto host = call(manager->thread_host_for_agent_session(workspace, "claude", "shared")).value();
  ASSERT_TRUE(host);
  EXPECT_EQ(host->id, second.id);
  // The session exists on the first thread, but under gemini; the agent has to match as well as
  // the id.
  EXPECT_EQ(call(manager->thread_host_for_agent_session(workspace, "claude", "g-1")).value(), std::nullopt);
  // A directory that was never made is no error either: there is simply no thread to return.
  EXPECT_EQ(call(manager->thread_host_for_agent_session(home() / "nowhere", "claude", "shared")).value(), std::nullopt);
}

}  // namespace

}  // namespace hm_manager_test
