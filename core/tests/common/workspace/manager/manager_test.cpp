/*
 * Runs the workspace thread manager against real log files in a test's home folder and checks
 * workspaces, thread records, live runtimes and route attachments. The usual path is to write
 * through the manager or straight into a log, then compare what it answers with the raw lines on
 * disk. `call` runs one operation to its end, while `begin` hands back a future, so several
 * operations can overlap. `notices()` returns the change notices since it was last called and
 * starts again at zero, which is why it also stands alone before a step whose notices are to be
 * counted.
 */
#include "common/workspace/manager/manager.hpp"

#include "common/config.hpp"

#include "manager_fixture.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <regex>

namespace hm_manager_test {
namespace {

class ManagerTest : public ManagerFixture<Threads> {};

// ---- the manager object ----

TEST_F(ManagerTest, DefaultLogsLiveInTheStateFolderAndNothingIsReadAtCreation) {
  common::TaskGroup own{env.executor(), "manager"};
  auto made = WorkspaceThreadManager::new_default(own);
  EXPECT_EQ(made->workspace_store().path(), common::config::state_file("workspaces.jsonl"));
  EXPECT_EQ(made->thread_store().path(), common::config::state_file("workspace-threads.jsonl"));
  EXPECT_EQ(made->attachment_store().path(), common::config::state_file("route-attachments.jsonl"));
  // Asking for the paths must not make the files, so a manager that is created and dropped leaves
  // no workspace log behind.
  EXPECT_FALSE(fs::exists(common::config::state_file("workspaces.jsonl")));
  // The manager is let go before the task group it was given is stopped.
  made.reset();
  call(own.stop(std::chrono::seconds(2)));

  struct Server : runtime::AcpMcpServer {
    asio::awaitable<Json> call(std::string, std::optional<Json>) override { co_return Json(); }
  };
  auto one = std::make_shared<Server>();
  auto two = std::make_shared<Server>();
  manager->set_mcp_over_acp(one);
  manager->set_mcp_over_acp(two);
  // The first server set stays. A second call with another one is ignored without an error, so
  // this setter cannot be used to swap servers.
  EXPECT_EQ(manager->mcp_over_acp(), one);
  // Nobody listening is no failure.
  rx.reset();
  manager->notify_change();
}

TEST_F(ManagerTest, PendingThreadsAreTakenOutOnce) {
  auto route = web_route_for_thread(WorkspaceThreadId::from("wt_1"));
  auto a = manager->new_thread_record_with_host(WorkspaceId::general(), std::nullopt, {"codex", std::nullopt});
  auto b = manager->new_thread_record_with_host(WorkspaceId::general(), std::nullopt, {"claude", std::nullopt});
  // Both records go under the same route. The second put replaces the first, so the take below
  // gives `b`, and `a` does not come up again on the next take.
  call(manager->put_pending_thread(route, a));
  call(manager->put_pending_thread(route, b));
  EXPECT_EQ(call(manager->take_pending_thread(route)), b);
  EXPECT_EQ(call(manager->take_pending_thread(route)), std::nullopt);
}

// ---- projections ----

TEST_F(ManagerTest, MissingLogsAreEmpty) {
  // A log file that does not exist reads as an empty one and not as an error. An unknown id is
  // likewise a successful result that holds nothing, so a caller has two things to check: that the
  // lookup worked, and that it found something.
  EXPECT_TRUE(call(manager->thread_projection()).value().threads().empty());
  EXPECT_TRUE(call(manager->workspace_projection()).value().workspaces().empty());
  EXPECT_EQ(call(manager->thread(WorkspaceThreadId::from("wt_x"))).value(), std::nullopt);
  EXPECT_EQ(call(manager->workspace(WorkspaceId::from("ws_x"))).value(), std::nullopt);
}

TEST_F(ManagerTest, LineNumbersCountBlankLinesAndLineEndsMayVary) {
  auto thread = durable_thread();
  std::string good = hm_test::read_file(thread_log());
  // The line feed is cut off so that the cases below can choose the line end themselves.
  good.pop_back();
  // CR LF, then a last line without a line feed.
  hm_test::write_file(thread_log(), good + "\r\n" +
                                        common::storage::jsonl::encode_line(
                                            ThreadEvent::host_changed(thread.id, HostBinding{"codex", std::nullopt})));
  // `encode_line` ends its text with a line feed, which is removed here to leave the last line
  // open. The log then holds the creation with host claude, CR LF, and the change to codex.
  // Finding codex proves that the carriage return did no harm and that the open line was read.
  std::string text = hm_test::read_file(thread_log());
  text.pop_back();
  hm_test::write_file(thread_log(), text);
  EXPECT_EQ(call(manager->thread(thread.id)).value()->host_binding.agent_id, "codex");

  // A line that does not read is skipped, named by its number, and kept.
  hm_test::LogCapture skipped("common::storage::jsonl");
  hm_test::write_file(thread_log(), good + "\n\nnot json\n");
  EXPECT_EQ(call(manager->thread(thread.id)).value()->host_binding.agent_id, "claude");
  ASSERT_EQ(skipped.lines().size(), 1u);
  EXPECT_NE(skipped.lines()[0].find("path=" + common::quoted(thread_log()) + " line=3 "), std::string::npos)
      << skipped.lines()[0];
  // Reading must not repair the log: the bytes are the same afterwards, bad line included.
  EXPECT_EQ(hm_test::read_file(thread_log()), good + "\n\nnot json\n");
}

TEST_F(ManagerTest, AProjectionIsKeptOnlyWhileItsFileIsUnchanged) {
  auto thread = durable_thread();
  // Our own append moved the projection on: a same-size rewrite that keeps
  // the time is not looked at.
  struct stat before {};
  ASSERT_EQ(::stat(thread_log().c_str(), &before), 0);
  const std::string text = hm_test::read_file(thread_log());
  // Puts back the access and modification times taken above, to the nanosecond, so that the
  // content is the one thing about the file that differs from what the manager last saw.
  auto keep_time = [&] {
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, thread_log().c_str(), times, 0), 0);
  };
  {
    // Opening for both reading and writing overwrites in place without cutting the file short. All
    // bytes but the last become `x` and the old line feed stays, so the result is one unreadable
    // line of exactly the old size.
    std::fstream out(thread_log(), std::ios::in | std::ios::out | std::ios::binary);
    out << std::string(text.size() - 1, 'x');
  }
  keep_time();
  // The file holds no thread any more, so an answer here can come from nothing but the projection
  // in memory.
  EXPECT_TRUE(call(manager->thread(thread.id)).value().has_value());
  // A new time is a change: the log is read again (its one line does not read).
  ASSERT_EQ(::utimensat(AT_FDCWD, thread_log().c_str(), nullptr, 0), 0);
  // Null in place of the times set both to the current time. The one line is skipped as
  // unreadable, which leaves an empty log: the lookup succeeds and finds nothing.
  EXPECT_EQ(call(manager->thread(thread.id)).value(), std::nullopt);

  // Lines of other writers are seen at once.
  hm_test::write_file(thread_log(), text);
  EXPECT_EQ(call(manager->thread(thread.id)).value()->host_binding.agent_id, "claude");
  append(ThreadEvent::host_changed(thread.id, HostBinding{"gemini", "p"}));
  // The parentheses are needed because the macro would otherwise split its arguments at the comma
  // inside the braces.
  EXPECT_EQ(call(manager->thread(thread.id)).value()->host_binding, (HostBinding{"gemini", "p"}));
}

// ---- workspaces ----

TEST_F(ManagerTest, ADirectoryAndItsSymlinkRegisterOneWorkspaceEvenTwentyAtOnce) {
  const fs::path dir = home() / "projects" / "beta";
  fs::create_directories(dir);
  fs::create_directory_symlink(dir, home() / "link");
  std::vector<std::future<std::optional<Result<WorkspaceRecord>>>> calls;
  // Even calls pass `beta/./` and odd calls pass the symlink, so neither spelling is the canonical
  // one. All twenty are begun before the first is waited for. If looking for a workspace and
  // registering it were not one step, several calls could find nothing and write a line of their
  // own.
  for (int i = 0; i < 20; ++i)
    calls.push_back(begin(manager->ensure_workspace_for_cwd(i % 2 ? home() / "link" : dir / "." / "")));
  std::set<std::string> ids;
  for (auto& c : calls) {
    auto got = c.get();
    // The outer optional is tested first, because there is no result to look into when it is
    // empty.
    ASSERT_TRUE(got && got->ok()) << (got ? error_text(*got) : "");
    ids.insert((*got)->id.text());
    EXPECT_EQ((*got)->cwd, fs::canonical(dir));
    // The name comes from the resolved directory: a call that came through `link` still gets
    // `beta`.
    EXPECT_EQ((*got)->name, "beta");
  }
  // One id, one log line and one notice for twenty calls: whoever finds an existing workspace
  // neither writes nor tells anyone.
  EXPECT_EQ(ids.size(), 1u);
  EXPECT_EQ(lines_of(workspace_log()).size(), 1u);
  EXPECT_EQ(notices(), 1u);
  EXPECT_TRUE(std::regex_match(*ids.begin(), std::regex("ws_[0-9a-f]{32}")));
}

TEST_F(ManagerTest, TheGeneralWorkspaceLine) {
  const fs::path dir = home() / "general-dir";
  fs::create_directories(dir);
  auto general = call(manager->ensure_default_workspace_for_route(RouteKey::make("web", "ws_a"), dir)).value();
  auto lines = lines_of(workspace_log());
  ASSERT_EQ(lines.size(), 1u);
  // Dumping the path as JSON adds the quotes and escapes that it has in the log line.
  const std::string cwd = Json(fs::canonical(dir).string()).dump();
  // The whole line has to match, so this fixes the order of the fields and the lack of spaces as
  // well as the values. Reordering the fields fails here although the JSON would mean the same.
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\{"event":"registered","schema_version":1,)"
                                                    R"("event_id":"evt_[0-9a-f]{32}",)"
                                                    R"("occurred_at":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z",)"
                                                    R"("workspace_id":"general","cwd":)" +
                                                    cwd + R"(,"name":"General","is_general":true\})")))
      << lines[0];
  EXPECT_EQ(general.id, WorkspaceId::general());
  EXPECT_TRUE(general.is_general);
  // Later browser chats get it back wherever their default points.
  auto again = call(manager->ensure_default_workspace_for_route(RouteKey::make("web", "ws_b"), home())).value();
  // The second route passed `home()` as its default, yet the record still has the cwd of
  // `general-dir`. The default directory matters when the general workspace is first registered
  // and is ignored afterwards.
  EXPECT_EQ(again, general);
  EXPECT_EQ(lines_of(workspace_log()).size(), 1u);
}

TEST_F(ManagerTest, ABrowserChatTakesAnExistingWorkspaceOfItsDirectoryOverANewGeneralOne) {
  const fs::path dir = home() / "shared";
  fs::create_directories(dir);
  // A telegram route gets an ordinary workspace named after the last part of its directory, where
  // a web route would have been given the general one.
  auto plain = call(manager->ensure_default_workspace_for_route(RouteKey::make("telegram", "1"), dir)).value();
  EXPECT_FALSE(plain.is_general);
  EXPECT_EQ(plain.name, "shared");
  auto web = call(manager->ensure_default_workspace_for_route(RouteKey::make("web", "ws_a"), dir)).value();
  EXPECT_EQ(web, plain);
  // Taking the existing workspace must not register the general one on the side.
  EXPECT_EQ(call(manager->workspace(WorkspaceId::general())).value(), std::nullopt);
}

TEST_F(ManagerTest, WorkspaceNamesAndDirectoriesThatAppearLater) {
  const fs::path later = home() / "later";
  fs::create_directories(home() / "real");
  fs::create_directory_symlink(home() / "real", home() / "later-link");
  // `/` has no last part and the second name is blank, so both fall back to a fixed name. `later`
  // does not exist on disk and still gives its name.
  const std::pair<fs::path, std::string> cases[] = {
      {"/", "Workspace"},
      {home() / "  ", "Workspace"},
      {later, "later"},
  };
  for (const auto& [dir, name] : cases) {
    auto record = workspace_at(dir);
    EXPECT_EQ(record.name, name) << dir;
    EXPECT_EQ(record.cwd, normalize_workspace_cwd(dir));
  }
  // Registered while missing, it is found by its normal form once it exists.
  const fs::path missing = home() / "later-link" / "sub";
  // `later-link` points to `real`, which has no `sub` yet. A path that does not exist is stored as
  // given, with the symlink still in it.
  auto before = workspace_at(missing);
  EXPECT_EQ(before.cwd, missing);
  fs::create_directories(home() / "real" / "sub");
  EXPECT_EQ(normalize_workspace_cwd(missing), home() / "real" / "sub");
  // The stored cwd still reads `later-link/sub` while the path asked for is `real/sub`. They match
  // because the stored path is brought to its normal form at lookup as well. Comparing the stored
  // text would register the same directory a second time.
  EXPECT_EQ(workspace_at(home() / "real" / "sub"), before);

  // The current directory belongs to the whole process, so it is put back at the end. Relative
  // paths start from it: `real` exists and is resolved fully, while `nothing/here` does not and is
  // merely joined to it.
  const fs::path here = fs::current_path();
  fs::current_path(home());
  EXPECT_EQ(normalize_workspace_cwd("real"), fs::canonical(home() / "real"));
  EXPECT_EQ(normalize_workspace_cwd("nothing/here"), home() / "nothing/here");
  fs::current_path(here);
}

TEST_F(ManagerTest, WorkspaceSelectors) {
  const fs::path a = home() / "a";
  const fs::path b = home() / "b";
  fs::create_directories(a);
  fs::create_directories(b);
  auto general = call(manager->ensure_general_workspace(a)).value();
  auto c = workspace_at(home());
  // Unwraps the result, so a selector that matches nothing shows up as an empty optional and not
  // as an error.
  auto resolve = [&](std::string selector) { return call(manager->resolve_workspace(std::move(selector))).value(); };
  EXPECT_EQ(resolve("  "), std::nullopt);
  // Blanks around a selector are ignored, and one made of blanks alone selects nothing.
  EXPECT_EQ(resolve(" general "), general);
  EXPECT_EQ(resolve(c.id.text()), c);
  // The general workspace was registered at `a`, so the path finds it too, even with a slash at
  // the end.
  EXPECT_EQ(resolve(a.string() + "/"), general);
  // A path that does not exist is not registered. The line count at the end would be 4 otherwise.
  EXPECT_EQ(resolve((home() / "nowhere").string()), std::nullopt);
  // A new existing directory is registered.
  auto made = resolve(b.string());
  ASSERT_TRUE(made);
  EXPECT_EQ(made->cwd, fs::canonical(b));
  // One line each for the general workspace, `c` and `b`. The lookups that found a workspace added
  // none.
  EXPECT_EQ(lines_of(workspace_log()).size(), 3u);
}

// ---- thread records ----

TEST_F(ManagerTest, NewRecordsAndTheirOneCreatedLine) {
  auto ws = workspace_at(home());
  // Making a record gives it an id and its times in memory. Nothing reaches the log until it is
  // persisted, which the lookup of `one` below confirms.
  auto one = manager->new_thread_record_with_host(ws.id, std::nullopt, {"codex", "p"});
  auto two = manager->new_thread_record_with_host(ws.id, one.id, {"codex", "p"});
  EXPECT_NE(one.id, two.id);
  for (const auto& t : {one, two}) {
    EXPECT_TRUE(std::regex_match(t.id.text(), std::regex("wt_[0-9a-f]{32}")));
    EXPECT_EQ(t.created_at, t.updated_at);
    EXPECT_FALSE(t.closed);
  }
  EXPECT_EQ(two.parent_thread_id, one.id);
  EXPECT_EQ(call(manager->thread(one.id)).value(), std::nullopt);
  // Drops the notice of the workspace registration, so that the next count covers the persisting
  // alone.
  notices();

  call(manager->ensure_thread_persisted(two)).value();
  EXPECT_EQ(notices(), 1u);
  auto stored = call(manager->thread(two.id)).value();
  ASSERT_TRUE(stored);
  // `one` was never written, and its child is stored with that id all the same. A parent id in the
  // log may therefore name a thread that the log does not hold.
  EXPECT_EQ(stored->parent_thread_id, one.id);
  EXPECT_EQ(stored->host_binding, (HostBinding{"codex", "p"}));
  // Known already: nothing written, nothing told.
  call(manager->ensure_thread_persisted(two)).value();
  EXPECT_EQ(notices(), 0u);
  EXPECT_EQ(lines_of(thread_log()).size(), 1u);
}

// ---- live runtimes ----

TEST_F(ManagerTest, TwoRunningSubagentsFailOnceUnderConcurrentLookups) {
  auto thread = durable_thread();
  // The agents at index 0 and 3 are running. With no runtime registered for the thread, nothing
  // can still be driving them, so the first lookup has to fail these two and leave the other two
  // alone.
  auto agents = subagents(thread.id, {ThreadAgentStatus::Running, ThreadAgentStatus::Completed,
                                      ThreadAgentStatus::Ready, ThreadAgentStatus::Running});
  // Counts the changes already in the log, so that the checks below look at those the lookups add.
  const auto changes_before = status_changes().size();
  notices();
  // Both lookups are under way before either is waited for. They have to end with the same handle
  // and do the clean-up once between them; twice would give four changes in place of two.
  auto first = begin(manager->runtime_for_thread(thread.id));
  auto second = begin(manager->runtime_for_thread(thread.id));
  auto a = *first.get();
  auto b = *second.get();
  ASSERT_TRUE(a.ok()) << error_text(a);
  ASSERT_TRUE(b.ok()) << error_text(b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(call(manager->runtimes().get(thread.id)), *a);

  auto changes = status_changes();
  ASSERT_EQ(changes.size(), changes_before + 2);
  std::vector<model::ThreadAgentId> running{agents[0].id, agents[3].id};
  // The changes are expected in the order of the agent ids, which need not be the order in which
  // the agents were added.
  std::sort(running.begin(), running.end());
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& c = changes[changes_before + i];
    EXPECT_EQ(c.agent_id, running[i]);
    EXPECT_EQ(c.status, ThreadAgentStatus::Error);
    EXPECT_EQ(c.last_error, std::string(kInterruptedSubagentError));
    EXPECT_EQ(c.session_id, std::nullopt);
    EXPECT_EQ(c.report, std::nullopt);
  }
  // The check above uses the same constant on both sides and would pass with any wording. The
  // length pins the text itself.
  EXPECT_EQ(kInterruptedSubagentError.size(), 63u);
  auto live = (*a)->thread_snapshot();
  EXPECT_EQ(live.agents.at(agents[1].id).status, ThreadAgentStatus::Completed);
  EXPECT_EQ(live.agents.at(agents[2].id).status, ThreadAgentStatus::Ready);
  // The registration's one notice beside those of the two status changes.
  const auto seen = notices();
  // One message covers both agents and both lookups, with the number of agents in it.
  EXPECT_EQ(manager_log.lines().size(), 1u);
  EXPECT_TRUE(manager_log.contains("recovered interrupted subagents"));
  EXPECT_TRUE(manager_log.contains("agents=2"));
  EXPECT_TRUE(manager_log.contains("thread_id=" + thread.id.text()));

  // Registered: the same handle, nothing read or written or told.
  auto again = call(manager->runtime_for_thread_id(thread.id));
  EXPECT_EQ(again.value(), *a);
  EXPECT_EQ(status_changes().size(), changes_before + 2);
  EXPECT_EQ(notices(), 0u);
  EXPECT_TRUE(starts().empty()) << "no agent runs before a command needs one";

  // Measures how many notices one status change gives, and the next line uses that number. If one
  // change gave 2, the lookups above would have to give 1 + 2 * 2 = 5: one for the registration
  // and two for each of the two agents.
  call((*a)->set_thread_agent_status(agents[1].id, ThreadAgentStatus::Completed, std::nullopt, std::nullopt)).value();
  EXPECT_EQ(seen, 1 + 2 * notices());
}

TEST_F(ManagerTest, AFailedCleanUpIsTriedAgainAtTheNextLookup) {
  auto thread = durable_thread();
  subagents(thread.id, {ThreadAgentStatus::Running, ThreadAgentStatus::Running});
  // The record is read while the log is still in place. `runtime_from_thread` takes it as it is,
  // so the failure comes from the append and not from the lookup.
  auto record = call(manager->thread(thread.id)).value();
  const auto changes_before = status_changes().size();
  // The log cannot take a line.
  fs::rename(thread_log(), home() / "aside.jsonl");
  // A directory in place of the file makes the append fail whatever rights the user running the
  // test has.
  fs::create_directory(thread_log());
  auto failed = call(manager->runtime_from_thread(*record));
  ASSERT_FALSE(failed.ok());
  // The context in front is compared and the cause after it is left open.
  const std::string prefix = "append thread event to " + common::quoted(thread_log()) + ": ";
  EXPECT_EQ(error_text(failed).substr(0, prefix.size()), prefix) << error_text(failed);
  // Registering comes before the clean-up and is not undone when that fails. A later lookup
  // therefore cannot take a registered runtime as proof that the clean-up was done.
  auto registered = call(manager->runtimes().get(thread.id));
  ASSERT_TRUE(registered) << "the runtime stays registered";

  fs::remove(thread_log());
  fs::rename(home() / "aside.jsonl", thread_log());
  notices();
  auto retried = call(manager->runtime_for_thread(thread.id));
  ASSERT_TRUE(retried.ok()) << error_text(retried);
  EXPECT_EQ(*retried, registered);
  // Both changes are written by the second attempt, and the failed one left none behind.
  EXPECT_EQ(status_changes().size(), changes_before + 2);
  EXPECT_GT(notices(), 2u);
  // Done once it went through.
  call(manager->runtime_for_thread(thread.id)).value();
  EXPECT_EQ(status_changes().size(), changes_before + 2);
}

TEST_F(ManagerTest, MissingThreadsWorkspacesAndClosedThreads) {
  auto nobody = call(manager->runtime_for_thread(WorkspaceThreadId::from("wt_none")));
  EXPECT_EQ(error_text(nobody), "thread wt_none not found");
  // A record can be made for a workspace that is not registered. The mistake comes out when a
  // runtime is asked for.
  auto orphan = manager->new_thread_record_with_host(WorkspaceId::from("ws_gone"), std::nullopt, {"codex", {}});
  EXPECT_EQ(error_text(call(manager->runtime_from_thread(orphan))), "workspace ws_gone not found");
  // Unlike a failed clean-up, a missing workspace fails before the registration, so no runtime and
  // no notice is left.
  EXPECT_EQ(call(manager->runtimes().get(orphan.id)), nullptr);
  EXPECT_EQ(notices(), 0u);

  auto thread = durable_thread();
  subagents(thread.id, {ThreadAgentStatus::Running});
  // The subagent is still marked as running when the thread is closed. A closed thread still gets
  // a runtime, but its agents stay as they are: no status change, no message, and the one notice
  // is that of the registration.
  append(ThreadEvent::closed(thread.id, "done"));
  const auto changes_before = status_changes().size();
  notices();
  auto closed = call(manager->runtime_for_thread(thread.id));
  ASSERT_TRUE(closed.ok()) << error_text(closed);
  EXPECT_EQ(status_changes().size(), changes_before);
  EXPECT_EQ(notices(), 1u);
  EXPECT_TRUE(manager_log.lines().empty());
}

TEST_F(ManagerTest, AMultiAgentTurnIsRecordedOnTheLiveThread) {
  auto thread = durable_thread();
  auto turn_id = model::MultiAgentTurnId::random();
  auto sub = model::ThreadAgent::ready(model::ThreadAgentId::random(), turn_id, "helper", "codex", std::nullopt, "b",
                                       "/tmp/w", std::nullopt);
  // The turn names its agents by id and the records of those agents are passed beside it, so both
  // have to carry the same ids.
  call(manager->initialize_multi_agent_turn(
           thread.id, model::MultiAgentTurn::make(turn_id, model::MultiAgentTurnMode::Parallel, {sub.id}), {sub}))
      .value();
  auto runtime = call(manager->runtime_for_thread(thread.id)).value();
  EXPECT_TRUE(runtime->thread_snapshot().multi_agent_turns.contains(turn_id));
  // The new agent has to be in the log as well as in the live snapshot, or it would be lost with
  // the process.
  EXPECT_TRUE(call(manager->thread(thread.id)).value()->agents.contains(sub.id));
  // The id of the thread is what is complained about, although the turn passed is an empty one.
  EXPECT_EQ(error_text(call(
                manager->initialize_multi_agent_turn(WorkspaceThreadId::from("wt_none"), model::MultiAgentTurn{}, {}))),
            "thread wt_none not found");
}

// A runtime's failure handed on to the manager's callers: an agent-protocol
// error's own message only, never an agent-protocol error itself (a caller
// answers it as an internal error of its own), and the failure kept whole
// beneath it.
TEST(PlainError, ARuntimesFailureIsToldPlainlyWithTheFailureKept) {
  using common::process::json_rpc::RpcError;
  // An error with a context and a system error beneath it. Its message joins the two, as in `close
  // thread: Broken pipe`.
  const common::Error closing("close thread", std::make_exception_ptr(common::OsError(EPIPE)));
  const struct {
    const char* what;
    common::Failure failed;
    std::string told;
  } cases[] = {
      {"a peer's answer with data", common::failure(RpcError(-32000, "agent gone", Json{{"pid", 7}})), "agent gone"},
      {"an internal error in another's place", common::failure(RpcError::in_place_of(closing)),
       "close thread: Broken pipe"},
      {"an error of our own", common::failure(closing), "close thread: Broken pipe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const common::Failure plain = detail::plain_error(c.failed);
    EXPECT_STREQ(plain.error().what(), c.told.c_str());
    EXPECT_EQ(plain.error().message(), c.told);
    // The type is checked as well as the text, because an agent-protocol error with the same
    // message would pass the two comparisons above.
    EXPECT_EQ(dynamic_cast<const RpcError*>(&plain.error()), nullptr);
    // The cause is the same error object and not a copy of its text, so details such as the data
    // with `pid` 7 can still be reached through it.
    EXPECT_EQ(plain.error().cause(), c.failed.error_ptr());
  }
}

// ---- route attachments ----

TEST_F(ManagerTest, AttachingAndDetachingRoutes) {
  const auto route = RouteKey::make("telegram", "42");
  const auto thread = WorkspaceThreadId::from("wt_any");
  // Neither id is known to the other logs, and attaching does not ask. Attaching the same pair
  // twice gives two notices, but the projection keeps one entry for a route.
  for (int i = 0; i < 2; ++i) call(manager->attach_route(route, WorkspaceId::from("ws_1"), thread)).value();
  EXPECT_EQ(notices(), 2u);
  auto attached = call(manager->current_attachment(route)).value();
  ASSERT_TRUE(attached);
  EXPECT_EQ(attached->thread_id, thread);
  EXPECT_EQ(attached->visibility, RouteAttachmentVisibility::Visible);
  EXPECT_EQ(call(manager->attachment_projection()).value().all().size(), 1u);
  EXPECT_EQ(call(manager->attached_routes_for_thread(thread)).value(), std::vector<RouteKey>{route});

  call(manager->detach_route(route)).value();
  call(manager->detach_route(RouteKey::make("telegram", "never"))).value();
  // One notice for each detach, also for the route that was never attached. A notice is thus no
  // proof that something changed.
  EXPECT_EQ(notices(), 2u);
  EXPECT_EQ(call(manager->current_attachment(route)).value(), std::nullopt);
}

// A chat socket that closed before any turn detaches a route that never had
// a thread: nothing may be written for it, however often it happens.
TEST_F(ManagerTest, ARouteWithoutAThreadDetachesWithoutWritingTheLog) {
  const fs::path log = home() / "state" / "route-attachments.jsonl";
  const auto never = RouteKey::make("web", "never");
  call(manager->detach_route(never)).value();
  EXPECT_FALSE(fs::exists(log)) << "no log is made for nothing";

  const auto route = RouteKey::make("web", "kept");
  call(manager->attach_route(route, WorkspaceId::from("ws_1"), WorkspaceThreadId::from("wt_kept"))).value();
  // Kept for comparison: a new inode would show that the file was replaced, and a new time that it
  // was written in place, even with the same text.
  struct stat before {};
  ASSERT_EQ(::stat(log.c_str(), &before), 0);
  const std::string text = hm_test::read_file(log);
  for (int i = 0; i < 3; ++i) call(manager->detach_route(never)).value();
  struct stat after {};
  ASSERT_EQ(::stat(log.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "not replaced";
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(hm_test::read_file(log), text);
  EXPECT_EQ(call(manager->current_attachment(route)).value()->thread_id.text(), "wt_kept");

  // A route that had one is detached for good, also for the next process.
  call(manager->detach_route(route)).value();
  EXPECT_EQ(call(manager->current_attachment(route)).value(), std::nullopt);
  // Reads the file itself and bypasses what the manager has in memory.
  EXPECT_TRUE(common::workspace::threads::attachment::load_attachment_projection(log).all().empty());
}

TEST_F(ManagerTest, HiddenAttachmentsAndTheHostStartReset) {
  auto thread = durable_thread();
  auto other = durable_thread();
  // `attach_route` makes visible attachments, so the hidden one is built as an event, changed, and
  // written to the log by hand before the manager first reads it.
  const auto hidden_route = RouteKey::make("telegram", "hidden");
  auto hidden = RouteAttachmentEvent::attached(hidden_route, thread.workspace_id, other.id);
  std::get<RouteAttachmentEvent::Attached>(hidden.body).visibility = RouteAttachmentVisibility::Hidden;
  hm_test::write_file(home() / "state" / "route-attachments.jsonl", common::storage::jsonl::encode_line(hidden));

  // Hidden means left out when the routes of a thread are listed. The route itself still leads to
  // the thread.
  EXPECT_TRUE(call(manager->attached_routes_for_thread(other.id)).value().empty());
  EXPECT_EQ(call(manager->current_attachment(hidden_route)).value()->thread_id, other.id);

  const auto same = RouteKey::make("telegram", "same");
  const auto moved = RouteKey::make("telegram", "moved");
  const auto fresh = RouteKey::make("telegram", "fresh");
  call(manager->attach_route(same, thread.workspace_id, thread.id)).value();
  call(manager->attach_route(moved, other.workspace_id, other.id)).value();
  notices();
  struct Case {
    RouteKey route;
    WorkspaceThreadId expected;
    std::uint64_t writes;
  };
  // A hidden attachment stays even though it leads to another thread. A visible one to this thread
  // needs no write, one to another thread is moved, and a route without any is attached.
  const Case cases[] = {
      {hidden_route, other.id, 0},
      {same, thread.id, 0},
      {moved, thread.id, 1},
      {fresh, thread.id, 1},
  };
  for (const auto& c : cases) {
    // Taken before the reset, so that in the cases without a write the whole attachment can be
    // compared and not just its thread.
    const auto at = call(manager->current_attachment(c.route)).value();
    call(manager->reset_thread_attachments_for_host_start(c.route, thread.id)).value();
    EXPECT_EQ(call(manager->current_attachment(c.route)).value()->thread_id, c.expected) << c.route.chat_id;
    EXPECT_EQ(notices(), c.writes) << c.route.chat_id;
    if (c.writes == 0) {
      EXPECT_EQ(call(manager->current_attachment(c.route)).value(), at);
    }
  }
  auto unknown = call(manager->reset_thread_attachments_for_host_start(RouteKey::make("telegram", "x"),
                                                                       WorkspaceThreadId::from("wt_none")));
  EXPECT_EQ(error_text(unknown), "thread wt_none not found");
  // The unknown thread is refused before the route is attached to it.
  EXPECT_EQ(call(manager->current_attachment(RouteKey::make("telegram", "x"))).value(), std::nullopt);
}

TEST_F(ManagerTest, AThreadsBrowserRouteRunsItsAgentInTheWorkspace) {
  EXPECT_EQ(error_text(call(manager->attach_web_route_to_thread(WorkspaceThreadId::from("wt_none")))),
            "thread wt_none not found");
  EXPECT_TRUE(call(manager->attachment_projection()).value().all().empty());

  auto thread = durable_thread();
  auto runtime = call(manager->attach_web_route_to_thread(thread.id)).value();
  // The route follows from the thread id alone, so the test can work it out again and find the
  // attachment.
  const RouteKey route = web_route_for_thread(thread.id);
  EXPECT_EQ(route.channel_instance_id, "web");
  auto attached = call(manager->current_attachment(route)).value();
  ASSERT_TRUE(attached);
  EXPECT_EQ(attached->thread_id, thread.id);
  EXPECT_EQ(attached->workspace_id, thread.workspace_id);
  // Attaching has already registered the runtime, and a later lookup gives that one back.
  EXPECT_EQ(call(manager->runtime_for_thread(thread.id)).value(), runtime);

  auto answer = call(
      runtime->prompt(text_blocks("hello"), ChannelTarget{route, std::nullopt}, std::make_shared<RecordingHandler>()));
  ASSERT_TRUE(answer.ok()) << answer.error().what();
  // The agent is started by the prompt, in the resolved directory of the workspace and with the
  // route that the prompt came from.
  ASSERT_EQ(starts().size(), 1u);
  EXPECT_EQ(starts()[0].cwd, fs::canonical(workspace));
  EXPECT_EQ(starts()[0].route, route);
  EXPECT_EQ(call(manager->thread(thread.id)).value()->first_user_prompt, "hello");
}

}  // namespace

}  // namespace hm_manager_test
