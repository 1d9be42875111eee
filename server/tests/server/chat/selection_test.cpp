// The choices of the chat socket against the real service's thread manager
// and browser-chat channel, with a fixture store of agents' own sessions.

#include "server/chat/selection.hpp"

#include "common/channels/manager.hpp"
#include "common/channels/transport_websocket.hpp"
#include "common/workspace/manager/manager.hpp"
#include "server/chat/delivery.hpp"
#include "server/chat/intake.hpp"
#include "support/service.hpp"
#include "support/wait.hpp"

#include <gtest/gtest.h>

namespace server::web_server::ws_chat {
namespace {

namespace types = common::channels::types;
namespace manager = common::workspace::manager;
using common::Json;

// The bound host is appended at the end only when no entry equals it exactly. So "b" leaves {"a",
// "b"} alone, while "B" is added as a third entry because the comparison heeds case. With no bound
// host the list comes back unchanged.
TEST(AgentListWithBoundHost, AppendsAnUnlistedHost) {
  const std::vector<std::string> ab = {"a", "b"};
  EXPECT_EQ(agent_ids_with_bound_host(ab, "b"), ab);
  EXPECT_EQ(agent_ids_with_bound_host(ab, "c"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(agent_ids_with_bound_host(ab, "B"), (std::vector<std::string>{"a", "b", "B"}));
  EXPECT_EQ(agent_ids_with_bound_host(ab, std::nullopt), ab);
}

// Runs the selection functions directly against a started service, with a receiver standing where
// the socket would be. Tests put sessions into the store, call a function for the one route, and
// read from the receiver what the route was told.
class Selection : public hm_test::ServiceTest {
 protected:
  // The service has to be started first, since the state is taken from it. The receiver is in
  // place before a test body runs, so texts sent during the body wait there until they are read.
  void SetUp() override {
    start();
    state = running_->state();
    store = std::make_shared<manager::FixtureSessionStore>();
    state->threads->set_native_session_store(store);
    // What the route is told arrives here, as on a socket.
    auto [tx, rx] = common::sync::channel<common::channels::transport_websocket::SharedOutput>();
    run(state->web_channels->register_connection(route, "probe", tx));
    texts.emplace(std::move(rx));
  }
  // Lets go of the receiver before the fixture's destructor runs, not together with the other
  // members.
  void TearDown() override { texts.reset(); }

  // The route's live thread: its host agent and directory.
  common::workspace::threads::runtime::ThreadRuntimeState route_state() {
    auto got = run(resolved_route_state(*state, route));
    EXPECT_TRUE(got.has_value());
    // An ASSERT cannot be used in a function that returns a value, so a failed lookup is recorded
    // above and the test goes on with an empty state.
    return got.value_or(common::workspace::threads::runtime::ThreadRuntimeState{});
  }
  // The system texts the route got so far, waiting for `count` of them.
  std::vector<std::string> system_texts(std::size_t count) {
    std::vector<std::string> got;
    // Reading consumes: each call returns only texts that earlier calls have not taken. Outputs of
    // other kinds are dropped and do not count. If the channel ends first, the result is shorter
    // than `count`, and the caller's comparison fails.
    while (got.size() < count) {
      auto next = run(texts->recv());
      if (!next) break;
      if (auto* text = std::get_if<types::output::SystemText>(next->get())) got.push_back(text->text);
    }
    return got;
  }
  // Nothing more was told (a marker sent now comes first).
  void expect_no_more_texts() {
    // A text still waiting from before would be read in place of the marker and fail the
    // comparison. Only system texts are covered, because outputs of other kinds are skipped.
    state->channels->send_output(types::output::SystemText{route, "marker", std::nullopt});
    EXPECT_EQ(system_texts(1), std::vector<std::string>{"marker"});
  }

  SharedAppState state;
  // Shared with the thread manager, so sessions a test adds after SetUp are seen by the service
  // too.
  std::shared_ptr<manager::FixtureSessionStore> store;
  RouteKey route = RouteKey::make("web", "selection");
  std::optional<common::sync::Receiver<common::channels::transport_websocket::SharedOutput>> texts;
};

// A cache is fresh when its time is at least the session's own. For s1, updated at 100, the times
// 100 and 150 are fresh, while 99 or no time is stale. An unknown session is stale, and so is s2:
// its time is 0, and even the later cache time 1 does not count as fresh.
TEST_F(Selection, CacheFreshnessComparesWithTheNativeSessionTime) {
  const auto current = route_state();
  store->add(current.host_binding.agent_id, current.cwd, {"s1", std::nullopt, std::nullopt, 100, false});
  store->add(current.host_binding.agent_id, current.cwd, {"s2", std::nullopt, std::nullopt, 0, true});
  struct Case {
    const char* session;
    std::optional<std::uint64_t> cache;
    bool stale;
  };
  const Case cases[] = {
      {"s1", std::nullopt, true}, {"s1", 100, false},     {"s1", 150, false},
      {"s1", 99, true},           {"unknown", 100, true}, {"s2", 1, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run(route_session_cache_is_stale(*state, route, c.session, c.cache)), c.stale)
        << c.session << " " << c.cache.value_or(0);
  }
  EXPECT_EQ(run(native_session_updated_at(*state, current.host_binding.agent_id, current.cwd.string(), "s1")),
            std::optional<std::uint64_t>(100));
}

// The agent name is trimmed and put in lower case, so " CLAUDE " gives "claude". With no directory
// named, the choice takes that of the route's live thread.
TEST_F(Selection, ResumeChoiceCanonicalisesTheAgentAndTakesTheThreadsDirectory) {
  const auto current = route_state();
  auto choice = run(resolve_web_session_resume(*state, route, SystemTexts(*state, route), " CLAUDE ", std::nullopt,
                                               "s9", std::nullopt));
  ASSERT_TRUE(choice);
  EXPECT_EQ(choice->agent_id, "claude");
  EXPECT_EQ(choice->session_id, "s9");
  EXPECT_EQ(choice->workspace, current.cwd.string());

  // A directory and a profile that are named win over the live thread's and are passed on as
  // given.
  auto elsewhere =
      run(resolve_web_session_resume(*state, route, SystemTexts(*state, route), "codex", "p1", "s9", "/somewhere"));
  ASSERT_TRUE(elsewhere);
  EXPECT_EQ(*elsewhere, (WebSessionResume{"codex", "s9", "/somewhere", "p1"}));

  EXPECT_FALSE(run(resolve_web_session_resume(*state, route, SystemTexts(*state, route), "no such agent", std::nullopt,
                                              "s9", std::nullopt)));
  // This is the first text read in the test, so it also shows that the two successful choices
  // above told the route nothing.
  EXPECT_EQ(system_texts(1), std::vector<std::string>{"❌ Unknown agent 'no such agent'"});
}

// With only an agent or only a profile, nothing is launched and nothing is said. The third pair
// has both, so its agent is looked up and refused.
TEST_F(Selection, LaunchSelectionNeedsAnAgentAndAProfile) {
  const SystemTexts told(*state, route);
  for (const auto& [profile, agent] :
       {std::pair<std::optional<std::string>, std::optional<std::string>>{std::nullopt, "claude"},
        {"p1", std::nullopt},
        {"p1", " no such "}})
    run(apply_web_launch_selection(*state, told, route, select_launch(profile, agent)));
  // The first text belongs to the third pair, which proves the first two silent. The name is
  // quoted with its blanks, just as it was given.
  EXPECT_EQ(system_texts(1), std::vector<std::string>{"❌ Unknown agent ` no such `."});
  expect_no_more_texts();
}

// A message is chosen whole before anything of it is applied: what it waits
// for, the session it makes, attaches or keeps, the host it launches and what
// its mode says.
TEST_F(Selection, AMessageIsChosenWholeBeforeAnythingOfItIsApplied) {
  const auto current = route_state();
  // The agent has to be recorded before the session ready output, which binds the session to the
  // agent recorded at that time.
  run(state->web_channels->set_route_agent(route, current.host_binding.agent_id));
  state->channels->send_output(types::output::SessionReady{route, "sess-1", std::nullopt});
  // The output is handled in its own time, so the test polls until the session is attached.
  // Choosing earlier could find a route without sess-1.
  ASSERT_TRUE(hm_test::eventually([&] { return run(state->web_channels->route_has_session(route)); }));
  // The keys are spliced in behind the text, so each non-empty string must begin with a comma. An
  // empty one gives {"type":"message","text":"hi"}.
  auto choose = [&](const std::string& keys) {
    auto parsed = input::parse_web_chat_input(route, "web-user", R"({"type":"message","text":"hi")" + keys + "}");
    EXPECT_TRUE(parsed);
    auto message = std::get<input::frame::Message>(std::move(*parsed));
    return run(select_message(*state, SystemTexts(*state, route), route, std::move(message)));
  };
  // The values are compared with the index of the chosen variant alternative, so the order here
  // must follow the order of the alternatives in `session` and `launch`.
  enum Session { kNew, kResume, kCurrent };
  enum Launch { kNone, kHost, kRefused };
  struct Case {
    const char* keys;
    // True where the message goes to a session other than the attached one: sess-2 or a new one.
    // Naming sess-1, which the route already has, defers nothing.
    bool deferred;
    Session session;
    Launch launch;
  };
  const Case cases[] = {
      {"", false, kCurrent, kNone},
      {R"(,"sessionId":"sess-1")", false, kResume, kNone},
      {R"(,"sessionId":"sess-2")", true, kResume, kNone},
      {R"(,"sessionAction":"new")", true, kNew, kNone},
      {R"(,"agent":"Claude","profileId":"p1")", false, kCurrent, kHost},
      {R"(,"agent":"no such","profileId":"p1")", false, kCurrent, kRefused},
      {R"(,"agent":"claude","profileId":"p1","sessionAction":"new")", true, kNew, kHost},
      // A resumed session keeps its own host.
      {R"(,"agent":"claude","profileId":"p1","sessionId":"sess-2")", true, kResume, kNone},
  };
  // The cases share one route that is never reset. That works only because choosing applies
  // nothing: after the case with sess-2, a later case still finds sess-1 as the current session.
  for (const auto& c : cases) {
    const auto chosen = choose(c.keys);
    EXPECT_EQ(chosen.route, route) << c.keys;
    EXPECT_EQ(chosen.deferred, c.deferred) << c.keys;
    EXPECT_EQ(chosen.session.index(), static_cast<std::size_t>(c.session)) << c.keys;
    EXPECT_EQ(chosen.launch.index(), static_cast<std::size_t>(c.launch)) << c.keys;
    EXPECT_FALSE(chosen.mode_text) << c.keys;
  }

  const auto plain = choose("");
  // With no agent named, the choice falls back on the agent recorded for the route.
  EXPECT_EQ(plain.route_agent, current.host_binding.agent_id);
  EXPECT_EQ(plain.content.size(), 1u);
  const auto launched = choose(R"(,"agent":"Claude","profileId":"p1")");
  EXPECT_EQ(launched.route_agent, "claude");
  EXPECT_EQ(std::get<selected::HostBinding>(launched.launch), (selected::HostBinding{"claude", "p1"}));
  // A refusal leaves the agent unset and carries its text inside the choice instead of sending it.
  // The final check of this test relies on that.
  const auto refused = choose(R"(,"agent":"no such","profileId":"p1")");
  EXPECT_FALSE(refused.route_agent);
  EXPECT_EQ(std::get<selected::Refused>(refused.launch).text, "❌ Unknown agent `no such`.");

  // A new session stays beside the live thread, with its workspace and host,
  // unless it names a directory.
  const auto beside = std::get<selected::NewSession>(choose(R"(,"sessionAction":"new")").session);
  const auto& live = std::get<selected::BesideLive>(beside.place);
  EXPECT_EQ(live.workspace_id, current.workspace_id);
  EXPECT_EQ(live.host, current.host_binding);
  const auto there =
      std::get<selected::NewSession>(choose(R"(,"sessionAction":"new","sessionWorkspace":"/w")").session);
  EXPECT_EQ(std::get<selected::InDirectory>(there.place).workspace, "/w");
  // A directory alone makes no thread for a route that has one attached.
  EXPECT_FALSE(std::get<selected::CurrentSession>(choose(R"(,"sessionWorkspace":"/w")").session).create_in);

  // Only the session id comes from the message. Agent, directory and profile are filled in from
  // the live thread.
  const auto resumed = std::get<selected::ResumeSession>(choose(R"(,"sessionId":"sess-2")").session);
  ASSERT_TRUE(resumed.choice);
  EXPECT_EQ(*resumed.choice, (WebSessionResume{current.host_binding.agent_id, "sess-2", current.cwd.string(),
                                               current.host_binding.profile_id}));

  // "accept" is taken as a short form of `acceptEdits`, hence the longer name in the answer. Known
  // or not, a mode only yields a text here.
  EXPECT_EQ(choose(R"(,"modeId":"accept")").mode_text,
            "Session mode `acceptEdits` is no longer a route-level setting; switch host/profile instead.");
  EXPECT_EQ(choose(R"(,"modeId":"turbo")").mode_text,
            "❌ Unknown mode `turbo`. Valid: default, plan, acceptEdits, bypassPermissions, dontAsk.");
  // Nothing of it was told to the route while it was chosen.
  expect_no_more_texts();
}

// Recorded as "Claude" but looked up as "claude": the route is found only if the name was made
// canonical when it was recorded.
TEST_F(Selection, RouteAgentIsRecordedCanonical) {
  run(remember_web_route_agent(*state, route, "Claude"));
  // The recorded agent is the one a session ready output binds.
  state->channels->send_output(types::output::SessionReady{route, "sess-1", std::nullopt});
  ASSERT_TRUE(hm_test::eventually([&] { return run(state->web_channels->route_has_session(route)); }));
  EXPECT_EQ(run(state->web_channels->route_for_session("claude", "sess-1")), std::optional<RouteKey>(route));
}

// Goes through the three states of the slot: empty, finished and still running. The slot is empty
// after the first two aborts, and the route loses its session only in the last.
TEST_F(Selection, AbortingLeavesAFinishedTaskAlone) {
  DirectResumeSlot slot;
  run(abort_direct_resume_task(*state, route, slot));
  EXPECT_FALSE(slot);

  // Gives the route a session, so that it can be seen whether an abort forgets it. Both aborts
  // below use this one session, so the finished task has to come first.
  run(state->web_channels->set_route_agent(route, "claude"));
  state->channels->send_output(types::output::SessionReady{route, "sess-2", std::nullopt});
  ASSERT_TRUE(hm_test::eventually([&] { return run(state->web_channels->route_has_session(route)); }));
  // The flag set to true marks the task as finished; the task group itself has been given no work.
  slot = DirectResumeTask{std::make_unique<common::TaskGroup>(io_.get_executor(), "test"),
                          std::make_shared<std::atomic<bool>>(true)};
  run(abort_direct_resume_task(*state, route, slot));
  EXPECT_FALSE(slot);
  EXPECT_TRUE(run(state->web_channels->route_has_session(route)));

  // A task still running is cut off and the route forgotten.
  slot = DirectResumeTask{std::make_unique<common::TaskGroup>(io_.get_executor(), "test"),
                          std::make_shared<std::atomic<bool>>(false)};
  run(abort_direct_resume_task(*state, route, slot));
  EXPECT_FALSE(run(state->web_channels->route_has_session(route)));
}

}  // namespace
}  // namespace server::web_server::ws_chat
