/*
 * Follows a chat route to its live thread: resolving it, moving it to another workspace, closing
 * it, previews, the limit on warm agents and the listing. Resolving a new route passes through
 * workspace, thread and attachment, and leaves one line in the log of each, so many tests count
 * lines to tell whether something was made or found again. An agent process starts with the first
 * prompt and not with the resolving. The pool test runs on mock time, which lets it put threads
 * past the idle limit without waiting.
 */
#include "common/config.hpp"
#include "common/previews.hpp"
#include "common/workspace/store.hpp"

#include "manager_fixture.hpp"

#include <gtest/gtest.h>

#include <set>

namespace hm_manager_test {
namespace {

class RouteResolution : public ManagerFixture<Threads> {
 protected:
  void SetUp() override {
    ManagerFixture::SetUp();
    // A skip in the base set-up returns from that function alone, so it has to be asked for here
    // before anything is written.
    if (IsSkipped()) return;
    // The settings have to be in place before a test resolves its first route, because the default
    // workspace is taken from them.
    fs::create_directories(common::config::settings_path().parent_path());
    hm_test::write_file(common::config::settings_path(),
                        R"({"default_workspace": )" + Json(defaults.string()).dump() + "}");
    fs::create_directories(defaults);
  }
  fs::path attachment_log() const { return home() / "state" / "route-attachments.jsonl"; }
  // Joins the three logs, with `-` for one that does not exist. `---` therefore means that nothing
  // has been written at all, and equal texts before and after a step mean that it wrote nothing.
  std::string logs() {
    std::string all;
    for (const auto& p : {workspace_log(), thread_log(), attachment_log()})
      all += fs::exists(p) ? hm_test::read_file(p) : std::string("-");
    return all;
  }
  // Sends one message on a route and waits for the whole turn to end.
  tr::PromptResult say(const std::shared_ptr<ThreadRuntime>& runtime, const RouteKey& route, std::string text) {
    return call(
        runtime->prompt(text_blocks(text), ChannelTarget{route, std::nullopt}, std::make_shared<RecordingHandler>()));
  }

  // Set while the fixture is being constructed, so `home()` has to give its answer before `SetUp`
  // runs.
  fs::path defaults = home() / "default-ws";
};

TEST_F(RouteResolution, AFreshRouteGetsOneLineInEachLogAndItsAgentRunsInTheRoutesFolder) {
  const auto route = RouteKey::make("telegram", "42");
  auto first = call(manager->resolve_route_runtime(route));
  ASSERT_TRUE(first.ok()) << error_text(first);
  EXPECT_EQ(lines_of(workspace_log()).size(), 1u);
  EXPECT_EQ(lines_of(thread_log()).size(), 1u);
  EXPECT_EQ(lines_of(attachment_log()).size(), 1u);
  auto thread = (*first)->thread_snapshot();
  auto ws = call(manager->workspace(thread.workspace_id)).value();
  ASSERT_TRUE(ws);
  // A telegram route does not get the default folder itself but one beneath it, `im/telegram`. Its
  // host is the default one because no earlier thread could pass one on.
  EXPECT_EQ(ws->cwd, fs::canonical(defaults) / "im" / "telegram");
  EXPECT_EQ(thread.host_binding, (HostBinding{"claude", std::nullopt}));
  EXPECT_EQ(call(manager->current_attachment(route)).value()->thread_id, thread.id);

  auto answer = say(*first, route, "hi");
  ASSERT_TRUE(answer.ok()) << answer.error().what();
  ASSERT_EQ(starts().size(), 1u);
  EXPECT_EQ(starts()[0].cwd, ws->cwd);

  const std::string before = logs();
  auto second = call(manager->resolve_route_runtime(route));
  // The second message finds the attachment and the registered runtime. It gets the same object,
  // and the logs stay the same byte for byte.
  EXPECT_EQ(second.value(), *first);
  EXPECT_EQ(logs(), before);
}

TEST_F(RouteResolution, FirstMessagesOfManyWindowsAtOnceShareOneThread) {
  const auto route = RouteKey::make("web", "fresh");
  std::vector<std::future<std::optional<Result<std::shared_ptr<ThreadRuntime>>>>> windows;
  // All twenty are begun before the first is waited for. Unless they take turns on the route,
  // several would see it without an attachment and make a thread each.
  for (int i = 0; i < 20; ++i) windows.push_back(begin(manager->resolve_route_runtime(route)));
  // A set of shared pointers compares addresses, so a size of 1 means one and the same runtime and
  // not merely equal ones.
  std::set<std::shared_ptr<ThreadRuntime>> runtimes;
  for (auto& window : windows) {
    auto resolved = *window.get();
    ASSERT_TRUE(resolved.ok()) << error_text(resolved);
    runtimes.insert(*resolved);
  }
  EXPECT_EQ(runtimes.size(), 1u);
  EXPECT_EQ(lines_of(thread_log()).size(), 1u);
  EXPECT_EQ(lines_of(attachment_log()).size(), 1u);
  EXPECT_EQ(call(manager->runtimes().entries()).size(), 1u);
}

TEST_F(RouteResolution, ARouteOfAClosedThreadIsDetachedAndTheNextMessageMakesANewThread) {
  const auto route = RouteKey::make("web", "chat");
  auto old = call(manager->resolve_route_runtime(route)).value()->thread_snapshot();
  EXPECT_EQ(old.workspace_id, WorkspaceId::general());
  // Closed by a previous run: this one has no runtime registered.
  append(ThreadEvent::closed(old.id, "user closed"));
  common::TaskGroup later_tasks{env.executor(), "later"};
  // A second manager on the same state folder plays the next process: what it knows of the old
  // thread comes from the logs.
  auto later = WorkspaceThreadManager::new_default(later_tasks, {home() / "state", starter()});
  // No active runtime is a successful answer with a null pointer, which callers have to test for.
  // Asking also detaches the route from its closed thread, as the next check shows.
  EXPECT_EQ(call(later->active_runtime_for_route(route)).value(), nullptr);
  EXPECT_EQ(call(later->current_attachment(route)).value(), std::nullopt);
  // With the route detached, resolving starts afresh. It gives a new thread, again in the general
  // workspace.
  auto next = call(later->resolve_route_runtime(route)).value()->thread_snapshot();
  EXPECT_NE(next.id, old.id);
  EXPECT_EQ(next.workspace_id, WorkspaceId::general());
  EXPECT_EQ(call(later->current_attachment(route)).value()->thread_id, next.id);
  // The second manager is released before its task group is stopped.
  later.reset();
  call(later_tasks.stop(std::chrono::seconds(2)));
}

TEST_F(RouteResolution, APreparedThreadIsUsedOnceAndKeptWhenItsFirstUseFails) {
  auto ws = workspace_at(home());
  auto prepared = manager->new_thread_record_with_host(ws.id, std::nullopt, {"codex", "p1"});
  const auto route = web_route_for_thread(prepared.id);
  // The prepared thread waits in memory under its route and is not in the log yet. It has a host
  // of its own, `codex` with `p1`, by which it can be told from a thread made from defaults.
  call(manager->put_pending_thread(route, prepared));

  // The thread log cannot be read: the message fails, the thread stays.
  fs::create_directories(thread_log());
  // A directory stands where the thread log should be, so the resolving fails after the pending
  // thread has come into play. Losing it here would give the next message a thread with the
  // default host.
  EXPECT_FALSE(call(manager->resolve_route_runtime(route)).ok());
  fs::remove(thread_log());

  auto runtime = call(manager->resolve_route_runtime(route));
  ASSERT_TRUE(runtime.ok()) << error_text(runtime);
  EXPECT_EQ((*runtime)->thread_snapshot().id, prepared.id);
  EXPECT_EQ((*runtime)->thread_snapshot().host_binding, (HostBinding{"codex", "p1"}));
  // A success uses the pending thread up. Left in place, it could be taken a second time.
  EXPECT_EQ(call(manager->take_pending_thread(route)), std::nullopt);
  EXPECT_EQ(call(manager->current_attachment(route)).value()->thread_id, prepared.id);
  EXPECT_EQ(call(manager->resolve_route_runtime(route)).value(), *runtime);
  EXPECT_EQ(lines_of(thread_log()).size(), 1u);
}

TEST_F(RouteResolution, NewThreadsForARoute) {
  const auto route = RouteKey::make("telegram", "7");
  auto missing = call(manager->create_thread_for_route_with_host(route, WorkspaceId::from("ws_no"), {"codex", {}}));
  EXPECT_EQ(error_text(missing), "workspace ws_no not found");
  // The workspace is checked before anything is written, so a bad id leaves no thread and no
  // attachment behind.
  EXPECT_EQ(logs(), "---");

  // No live thread: the route's default host.
  auto other = home() / "other";
  fs::create_directories(other);
  auto first = call(manager->create_thread_for_cwd(route, other)).value()->thread_snapshot();
  EXPECT_EQ(first.host_binding, (HostBinding{"claude", std::nullopt}));
  EXPECT_EQ(call(manager->workspace(first.workspace_id)).value()->name, "other");

  // A live thread's host is inherited, in whatever workspace.
  auto hosted =
      call(manager->create_thread_in_current_workspace_with_host(route, {"gemini", "pg"})).value()->thread_snapshot();
  // No workspace is named in the call: it comes from the thread that the route is on, while the
  // host given replaces the inherited one.
  EXPECT_EQ(hosted.workspace_id, first.workspace_id);
  // Registered first, so that the switch by name has something to find.
  auto general = call(manager->ensure_general_workspace(defaults)).value();
  auto moved = call(manager->switch_workspace(route, " general ")).value()->thread_snapshot();
  EXPECT_EQ(moved.workspace_id, WorkspaceId::general());
  EXPECT_EQ(moved.host_binding, (HostBinding{"gemini", "pg"}));
  EXPECT_EQ(call(manager->current_attachment(route)).value()->thread_id, moved.id);
  // The threads left behind stay open.
  EXPECT_FALSE(call(manager->thread(first.id)).value()->closed);

  // Blanks are ignored in the search, as the switch to ` general ` shows, but the message quotes
  // the selector as it was typed. Switching by id quotes the id too, whereas creating a thread in
  // an unknown workspace, as above, does not.
  EXPECT_EQ(error_text(call(manager->switch_workspace(route, " nowhere "))), "workspace ' nowhere ' not found");
  EXPECT_EQ(error_text(call(manager->switch_workspace_id(route, WorkspaceId::from("ws_no")))),
            "workspace 'ws_no' not found");
  EXPECT_EQ(call(manager->switch_workspace_id(route, general.id)).value()->thread_snapshot().workspace_id, general.id);
}

TEST_F(RouteResolution, ANewConversationClosesTheOldThread) {
  const auto route = RouteKey::make("web", "c1");
  auto old = call(manager->resolve_route_runtime(route)).value();
  auto old_thread = old->thread_snapshot();
  // The new thread takes over workspace and host. The old one is closed in the log and also taken
  // out of the registered runtimes, so a lookup by its id does not hand out the runtime that was
  // closed.
  auto fresh = call(manager->close_route_and_create_thread(route, "user started a new thread")).value();
  EXPECT_NE(fresh, old);
  auto thread = fresh->thread_snapshot();
  EXPECT_EQ(thread.workspace_id, old_thread.workspace_id);
  EXPECT_EQ(thread.host_binding, old_thread.host_binding);
  EXPECT_TRUE(call(manager->thread(old_thread.id)).value()->closed);
  EXPECT_EQ(call(manager->runtimes().get(old_thread.id)), nullptr);
  EXPECT_EQ(call(manager->current_attachment(route)).value()->thread_id, thread.id);

  // Without a live thread: the route's defaults.
  const auto bare = RouteKey::make("telegram", "new");
  auto made = call(manager->close_route_and_create_thread(bare, std::nullopt)).value()->thread_snapshot();
  EXPECT_EQ(made.host_binding, (HostBinding{"claude", std::nullopt}));
}

TEST_F(RouteResolution, CancelAndCloseOfRoutes) {
  const auto none = RouteKey::make("telegram", "none");
  // Cancelling or closing a route without a thread succeeds and does nothing. In particular it
  // makes no thread just to end it, so no log appears.
  EXPECT_FALSE(call(manager->cancel_route(none)).value());
  call(manager->close_route(none, "user closed")).value();
  EXPECT_EQ(logs(), "---");

  const auto route = RouteKey::make("telegram", "1");
  auto runtime = call(manager->resolve_route_runtime(route)).value();
  auto id = runtime->thread_snapshot().id;
  // No agent yet: nothing to take the cancel.
  EXPECT_FALSE(call(manager->cancel_route(route)).value());
  // The failure to cancel goes to the log and the caller gets a plain false. False therefore
  // covers both a route without a thread and a thread without an agent.
  EXPECT_TRUE(manager_log.contains("ignored route cancel route=telegram:1 error="));
  // Set before the first prompt, since that is what starts the agent and fixes how it is scripted.
  scripted_args = {"--prompt=wait-cancel"};
  auto turn = begin(
      runtime->prompt(text_blocks("wait"), ChannelTarget{route, std::nullopt}, std::make_shared<RecordingHandler>()));
  // Waits until the agent has recorded three methods, so that the cancel meets a prompt under way.
  // An earlier one could be ignored as above. The test for an empty list comes before `record(0)`
  // because there is no record before the start.
  ASSERT_TRUE(eventually(
      [&] { return runtime->thread_activity().running && !starts().empty() && record(0).methods().size() == 3; }));
  EXPECT_TRUE(call(manager->cancel_route(route)).value());
  auto ended = *turn.get();
  // A cancelled turn ends with an ordinary answer that names the reason, not with an error.
  ASSERT_TRUE(ended.ok()) << ended.error().what();
  EXPECT_EQ((*ended)["stopReason"], "cancelled");
  call(manager->close_route(route, "user closed")).value();
  EXPECT_TRUE(call(manager->thread(id)).value()->closed);
  EXPECT_EQ(call(manager->runtimes().get(id)), nullptr);
  EXPECT_EQ(call(manager->current_attachment(route)).value(), std::nullopt);
}

TEST_F(RouteResolution, PreviewConversations) {
  const fs::path page = home() / "site" / "index.html";
  fs::create_directories(page.parent_path());
  hm_test::write_file(page, "<p>hi</p>");
  const std::string slug = common::previews::ensure_file(page, home() / "site", "Site").slug;
  const RouteKey route = preview_web_route_for_slug(slug);

  // Unlike other routes, a preview's route gets no thread from a first message.
  // `ensure_preview_web_thread` has to open the conversation before messages can be resolved.
  EXPECT_EQ(error_text(call(manager->resolve_route_runtime(route))),
            "Preview " + slug + " conversation is not initialized");
  auto first = call(manager->ensure_preview_web_thread(slug, std::nullopt)).value();
  auto thread = first->thread_snapshot();
  EXPECT_EQ(thread.preview_slug, slug);
  // Opened without a source thread, the preview works in the site folder it was registered with.
  EXPECT_EQ(call(manager->workspace(thread.workspace_id)).value()->cwd, fs::canonical(home() / "site"));
  // Opening it again gives the same runtime, so two windows on one preview share a thread.
  EXPECT_EQ(call(manager->ensure_preview_web_thread(slug, std::nullopt)).value(), first);
  EXPECT_EQ(call(manager->resolve_route_runtime(route)).value(), first);

  // Closing the conversation's thread continues it in a new one.
  auto next = call(manager->close_route_and_create_thread(route, std::nullopt)).value()->thread_snapshot();
  EXPECT_NE(next.id, thread.id);
  EXPECT_EQ(next.preview_slug, slug);
  EXPECT_EQ(next.workspace_id, thread.workspace_id);
  // The closed thread carries the same slug, but the open one is preferred.
  EXPECT_EQ(call(manager->preferred_preview_thread(slug)).value()->id, next.id);

  // The preview goes while its thread is still open. The route can be closed all the same, and a
  // later message is told that the preview is gone, not that it was never opened.
  ASSERT_TRUE(common::previews::delete_session(slug));
  call(manager->close_route(route, std::nullopt)).value();
  EXPECT_EQ(error_text(call(manager->resolve_route_runtime(route))), "Preview " + slug + " no longer exists");
  // The route lock was let go.
  EXPECT_EQ(error_text(call(manager->ensure_preview_web_thread(slug, std::nullopt))),
            "Preview " + slug + " no longer exists");
}

TEST_F(RouteResolution, APreviewOpenedFromAThreadTakesItsWorkspaceAndHost) {
  const fs::path page = home() / "page.html";
  hm_test::write_file(page, "<p>x</p>");
  const std::string slug = common::previews::ensure_file(page, home(), "Page").slug;
  auto source = durable_thread({"gemini", "pg"});
  // An unknown source thread is an error. It is not passed over in favour of the site folder.
  EXPECT_EQ(error_text(call(manager->ensure_preview_web_thread(slug, WorkspaceThreadId::from("wt_none")))),
            "thread wt_none not found");
  // Workspace and host come from the source thread, which also becomes the parent. The attachment
  // is made for the preview's own route, not for one of the source.
  auto thread = call(manager->ensure_preview_web_thread(slug, source.id)).value()->thread_snapshot();
  EXPECT_EQ(thread.workspace_id, source.workspace_id);
  EXPECT_EQ(thread.host_binding, source.host_binding);
  EXPECT_EQ(thread.parent_thread_id, source.id);
  EXPECT_EQ(call(manager->current_attachment(preview_web_route_for_slug(slug))).value()->thread_id, thread.id);
}

TEST_F(RouteResolution, PreferredPreviewThreads) {
  auto ws = workspace_at(home());
  // Writes the events by hand with fixed ids and times, so that the order between the threads is
  // known. A closed thread gets the same time for both of its events.
  auto made = [&](const std::string& id, const std::string& at, bool closed) {
    auto created = ThreadEvent::created_with_preview(WorkspaceThreadId::from(id), ws.id, std::nullopt, "s",
                                                     HostBinding{"codex", std::nullopt});
    created.occurred_at = at;
    append(created);
    if (closed) {
      auto close = ThreadEvent::closed(WorkspaceThreadId::from(id), "done");
      close.occurred_at = at;
      append(close);
    }
  };
  EXPECT_EQ(call(manager->preferred_preview_thread("s")).value(), std::nullopt);
  made("wt_c", "2026-01-01T00:00:09.000Z", true);
  // A closed thread is better than none, so it is returned while there is no open one.
  EXPECT_EQ(call(manager->preferred_preview_thread("s")).value()->id.text(), "wt_c");
  made("wt_b", "2026-01-01T00:00:01.000Z", false);
  made("wt_a", "2026-01-01T00:00:01.000Z", false);
  // Open beats closed; on equal times the smaller id.
  EXPECT_EQ(call(manager->preferred_preview_thread("s")).value()->id.text(), "wt_a");
  made("wt_d", "2026-01-01T00:00:02.000Z", false);
  // Among open threads the latest time wins: second 2 beats second 1, although `wt_a` is the
  // smaller id.
  EXPECT_EQ(call(manager->preferred_preview_thread("s")).value()->id.text(), "wt_d");
}

// ---- the warm-thread pool ----

TEST(WarmPool, TheOldestIdleEligibleThreadIsChosen) {
  // Now lies 1000 seconds after `t0`, and the largest age used is 990, so every activity time
  // falls after `t0`.
  const auto t0 = common::Clock::time_point{} + std::chrono::hours(1);
  const auto now = t0 + std::chrono::seconds(1000);
  auto candidate = [&](std::string id, int age, bool live, bool busy, bool subagents) {
    tr::ThreadActivitySnapshot s;
    s.last_activity = now - std::chrono::seconds(age);
    s.live = live;
    s.running = busy;
    s.has_subagents = subagents;
    // The runtime may be null because the choice rests on the id and the snapshot alone.
    return EvictionCandidate{WorkspaceThreadId::from(id), nullptr, s};
  };
  struct Case {
    std::vector<EvictionCandidate> candidates;
    std::optional<std::string> chosen;
  };
  // In order: 900 seconds idle beats 700; the thread to keep is passed over although it is older;
  // a running turn or subagents rule a thread out at any age; so does having no live agent; 599
  // seconds is too short and 600 is enough; equal ages go to the one listed first.
  const Case cases[] = {
      {{candidate("a", 700, true, false, false), candidate("b", 900, true, false, false)}, "b"},
      {{candidate("keep", 990, true, false, false), candidate("b", 700, true, false, false)}, "b"},
      {{candidate("busy", 990, true, true, false), candidate("subs", 990, true, false, true)}, std::nullopt},
      {{candidate("gone", 990, false, false, false), candidate("young", 599, true, false, false)}, std::nullopt},
      {{candidate("young", 599, true, false, false), candidate("ripe", 600, true, false, false)}, "ripe"},
      {{candidate("first", 800, true, false, false), candidate("second", 800, true, false, false)}, "first"},
  };
  for (const auto& c : cases) {
    auto chosen = oldest_evictable(c.candidates, WorkspaceThreadId::from("keep"), now);
    EXPECT_EQ(chosen ? std::optional<std::string>(chosen->thread_id.text()) : std::nullopt, c.chosen)
        << c.candidates.front().thread_id.text();
  }
}

class WarmPoolMockTime : public ManagerFixture<hm_test::MockTime> {
 protected:
  void SetUp() override {
    ManagerFixture::SetUp();
    if (IsSkipped()) return;
    // The busy thread's prompt lasts until it is cancelled.
    recipe = [this](const tr::AgentStart& start, const fs::path& record) {
      // The script is picked by the chat id when an agent starts, so the busy thread and the idle
      // ones can live in the same test.
      return scripted(record,
                      start.route.chat_id == "busy" ? std::vector<std::string>{"--prompt=wait-cancel"} : scripted_args);
    };
  }

  // A thread whose agent has answered one prompt on `route`.
  std::shared_ptr<ThreadRuntime> resident(const RouteKey& route) {
    auto runtime = call(manager->resolve_route_runtime(route)).value();
    // The prompt is what makes the thread resident. Resolving alone starts no agent, and there
    // would be nothing to evict.
    auto answer = call(
        runtime->prompt(text_blocks("hi"), ChannelTarget{route, std::nullopt}, std::make_shared<RecordingHandler>()));
    EXPECT_TRUE(answer.ok());
    return runtime;
  }
  sv::ProcessId process(const std::shared_ptr<ThreadRuntime>& runtime) {
    // Goes through the agent of the runtime, so it may be called only while there is one.
    return *runtime->subscribe().get().agent->process_id();
  }
  hm_test::LogCapture pool_log{"common::workspace::manager"};
};

TEST_F(WarmPoolMockTime, FiveIdleResidentThreadsLoseTheLeastRecentlyUsedEligibleOne) {
  // The oldest is busy with a prompt.
  const auto busy_route = RouteKey::make("web", "busy");
  auto busy = call(manager->resolve_route_runtime(busy_route)).value();
  auto hanging = begin(
      busy->prompt(text_blocks("hang"), ChannelTarget{busy_route, std::nullopt}, std::make_shared<RecordingHandler>()));
  // The hanging prompt has to be running before time moves on, or this thread would look idle too.
  ASSERT_TRUE(env.run_until([&] { return busy->thread_activity().live && busy->thread_activity().running; }));
  std::vector<std::shared_ptr<ThreadRuntime>> idle;
  for (int i = 1; i <= 3; ++i) {
    // One second between the threads gives them different last activities, and so a definite order
    // of age.
    env.advance(1s);
    idle.push_back(resident(RouteKey::make("web", "c" + std::to_string(i))));
  }
  env.advance(700s);
  // With the busy one there are four residents. The idle ones are past the 600 seconds by now, but
  // age alone evicts nobody while the number is within the limit. The id passed matches no thread,
  // so none is spared for that reason.
  call(manager->reconcile_warm_thread_pool(WorkspaceThreadId::from("wt_none")));
  EXPECT_TRUE(pool_log.lines().empty()) << "four resident threads are within the limit";

  env.advance(1s);
  idle.push_back(resident(RouteKey::make("web", "c4")));
  env.advance(700s);
  // The process ids are read before the eviction, since an evicted runtime has no agent left to
  // ask. By now c1 to c4 have been idle for about 1403, 1402, 1401 and 700 seconds. With c1 kept
  // and the busy one ruled out, c2 has to go.
  const sv::ProcessId kept = process(idle[0]);
  const sv::ProcessId oldest = process(idle[1]);
  // idle[0] is the least recently used, but kept.
  call(manager->reconcile_warm_thread_pool(idle[0]->thread_snapshot().id));
  ASSERT_EQ(pool_log.lines().size(), 1u) << pool_log.text();
  EXPECT_TRUE(pool_log.contains("evicted least-recently-used warm thread"));
  EXPECT_TRUE(pool_log.contains("thread_id=" + idle[1]->thread_snapshot().id.text()));
  EXPECT_TRUE(pool_log.contains("resident_count=5"));
  EXPECT_TRUE(pool_log.contains("max_warm_threads=4"));
  // The process may still be ending when the call returns, so its end is waited for.
  EXPECT_TRUE(env.run_until([&] { return !registered(oldest); }));
  EXPECT_TRUE(registered(kept));
  // Eviction takes the agent and leaves the runtime object, which can still be asked for its
  // state.
  EXPECT_FALSE(idle[1]->thread_activity().live);
  EXPECT_TRUE(busy->thread_activity().live);
  // Back at the limit.
  call(manager->reconcile_warm_thread_pool(idle[0]->thread_snapshot().id));
  EXPECT_EQ(pool_log.lines().size(), 1u);

  // The hanging prompt ends when it is cancelled, and its future is waited for so that no turn is
  // still running when the fixture is taken down.
  call(busy->cancel()).value();
  ASSERT_TRUE(env.run_until([&] { return hanging.wait_for(0s) == std::future_status::ready; }));
}

// ---- the listing ----

TEST_F(RouteResolution, TheListingShowsOpenThreadsWithAnAgentNewestFirst) {
  auto listing = call(manager->list());
  EXPECT_TRUE(listing.entries.empty());
  EXPECT_EQ(listing.error, std::nullopt);

  const auto older_route = RouteKey::make("web", "older");
  auto older = call(manager->resolve_route_runtime(older_route)).value();
  ASSERT_TRUE(say(older, older_route, "first").ok());
  call(manager->attach_route(RouteKey::make("telegram", "9"), older->thread_snapshot().workspace_id,
                             older->thread_snapshot().id))
      .value();
  const std::string older_time = call(manager->thread(older->thread_snapshot().id)).value()->updated_at;
  // The times are text of a fixed width, so comparing the strings compares the times. Waiting
  // until the clock shows a later one keeps the two threads from sharing a time, which would leave
  // their order open.
  ASSERT_TRUE(eventually([&] { return common::workspace::store::now() > older_time; }));
  const auto newer_route = RouteKey::make("web", "newer");
  auto newer = call(manager->resolve_route_runtime(newer_route)).value();
  ASSERT_TRUE(say(newer, newer_route, "second").ok());
  // Registered without an agent, and live but closed in the log.
  call(manager->resolve_route_runtime(RouteKey::make("web", "idle"))).value();
  const auto closed_route = RouteKey::make("web", "closed");
  auto closed = call(manager->resolve_route_runtime(closed_route)).value();
  ASSERT_TRUE(say(closed, closed_route, "third").ok());
  // This runtime still has its agent, but the log says closed, and the log decides.
  append(ThreadEvent::closed(closed->thread_snapshot().id, "elsewhere"));

  listing = call(manager->list());
  // Four runtimes are registered. The one without an agent and the closed one are left out.
  ASSERT_EQ(listing.entries.size(), 2u);
  EXPECT_EQ(listing.entries[0].state.thread_id, newer->thread_snapshot().id);
  EXPECT_EQ(listing.entries[0].first_prompt, "second");
  EXPECT_EQ(listing.entries[0].route, newer_route);
  const auto& old = listing.entries[1];
  EXPECT_EQ(old.state.thread_id, older->thread_snapshot().id);
  // The routes come in sorted order, not in the order of attaching: telegram was added last and
  // stands first. The first one is also given as the route of the entry.
  EXPECT_EQ(old.attached_routes, (std::vector<RouteKey>{RouteKey::make("telegram", "9"), older_route}));
  EXPECT_EQ(old.route, RouteKey::make("telegram", "9"));
  EXPECT_EQ(old.updated_at, older_time);
  EXPECT_TRUE(old.state.initialize_response.has_value());

  // A log that cannot be read is an error state, not silence.
  fs::remove(thread_log());
  // Removing the file would not be enough, because a missing log reads as an empty one. A
  // directory in its place is what makes the reading fail.
  fs::create_directories(thread_log());
  listing = call(manager->list());
  // The agents are still running, but without the log the listing shows no entries and carries the
  // error in their place.
  EXPECT_TRUE(listing.entries.empty());
  ASSERT_TRUE(listing.error);
  EXPECT_NE(listing.error->find("jsonl io error at"), std::string::npos) << *listing.error;
  EXPECT_TRUE(manager_log.contains("failed to list workspace thread runtimes"));
}

}  // namespace

}  // namespace hm_manager_test
