#include "common/workspace/store.hpp"
#include "common/workspace/threads/store.hpp"

#include "support/async.hpp"
#include "support/error_text.hpp"
#include "support/log_capture.hpp"
#include "support/temp_home.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <unistd.h>

#include <future>
#include <regex>
#include <set>
#include <sstream>

namespace common::workspace::threads::store::model {
namespace {

namespace fs = std::filesystem;
namespace jsonl = common::storage::jsonl;
using common::Json;
using common::workspace::store::WorkspaceEvent;
using common::workspace::store::WorkspaceEventStore;
using common::workspace::store::WorkspaceStoreLoadError;
using common::workspace::threads::store::ThreadEventStore;
using common::workspace::threads::store::ThreadStoreLoadError;
using hm_test::read_file;
using hm_test::run_async;

template <class E>
E fixed(E event, int n) {
  std::string digits = std::to_string(n);
  event.event_id = "evt_" + std::string(32 - digits.size(), '0') + digits;
  event.occurred_at = "2026-03-04T05:06:07.0" + std::to_string(10 + n) + "Z";
  return event;
}

// Every kind of thread record, optional members present and absent, with
// texts that need escaping and texts that must stay raw UTF-8.
std::vector<ThreadEvent> every_thread_event() {
  const WorkspaceThreadId a = WorkspaceThreadId::from("wt_a");
  const WorkspaceThreadId b = WorkspaceThreadId::from("wt_b");
  ThreadAgent plain =
      ThreadAgent::ready(ThreadAgentId::from("00000000-0000-4000-8000-000000000001"), MultiAgentTurnId::from("mat_1"),
                         "docs", "codex", std::nullopt, "hm/docs", "/w/.hm/docs", std::nullopt);
  ThreadAgent full =
      ThreadAgent::ready(ThreadAgentId::from("00000000-0000-4000-8000-000000000002"), MultiAgentTurnId::from("mat_1"),
                         "t\xc3\xa9sts", "gemini", "p-1", "hm/tests", "/w/.hm/tests", "write \"tests\"\n");
  full.session_id = "s-2";
  full.status = ThreadAgentStatus::Running;
  full.last_error = "earlier";
  full.report = Json::parse(R"({"z":1,"a":[null,true]})");
  for (ThreadAgent* agent : {&plain, &full}) agent->created_at = agent->updated_at = "2026-03-04T05:06:07.001Z";
  MultiAgentTurn turn =
      MultiAgentTurn::make(MultiAgentTurnId::from("mat_1"), MultiAgentTurnMode::Collaboration, {plain.id, full.id});
  MultiAgentTurn empty_turn = MultiAgentTurn::make(MultiAgentTurnId::from("mat_2"), MultiAgentTurnMode::Parallel, {});
  for (MultiAgentTurn* t : {&turn, &empty_turn}) t->created_at = t->updated_at = "2026-03-04T05:06:07.002Z";

  int n = 0;
  auto f = [&n](ThreadEvent e) { return fixed(std::move(e), n++); };
  return {
      f(ThreadEvent::created_with_preview(a, WorkspaceId::from("ws_1"), std::nullopt, std::nullopt,
                                          HostBinding{"codex", std::nullopt})),
      f(ThreadEvent::preview_created(b, WorkspaceId::general(), a, "slug-\xe6\x97\xa5", HostBinding{"codex", "p-1"})),
      f(ThreadEvent::first_user_prompt_set(a, "h\xc3\xa9llo \xe6\x97\xa5\xe6\x9c\xac \"q\" \\ \t\n\x01\x1f\x7f end")),
      f(ThreadEvent::host_changed(a, HostBinding{"gemini", "p-2"})),
      f(ThreadEvent::agent_session_observed(a, "gemini", std::nullopt, "s-1")),
      f(ThreadEvent::agent_session_observed(a, "gemini", "p-2", "s-1")),
      f(ThreadEvent::multi_agent_turn_initialized(a, turn, {plain, full})),
      f(ThreadEvent::multi_agent_turn_initialized(a, empty_turn, {})),
      f(ThreadEvent::thread_agent_status_changed_with_session(a, plain.id, ThreadAgentStatus::Completed, std::nullopt,
                                                              std::nullopt, std::nullopt)),
      f(ThreadEvent::thread_agent_status_changed_with_session(a, full.id, ThreadAgentStatus::Error, "s-3", "it broke",
                                                              Json::parse(R"(["x",{"b":2,"a":1}])"))),
      f(ThreadEvent::closed(b, "user closed it")),
      f(ThreadEvent::closed(a, std::nullopt)),
  };
}

std::vector<WorkspaceEvent> every_workspace_event() {
  WorkspaceEvent archived;
  archived.workspace_id = common::workspace::registry::WorkspaceId::from("ws_1");
  archived.body = WorkspaceEvent::Archived{};
  return {
      fixed(WorkspaceEvent::registered(common::workspace::registry::WorkspaceId::general(),
                                       "/home/u/.hollowmere/workspaces", "General", true),
            0),
      fixed(WorkspaceEvent::registered(common::workspace::registry::WorkspaceId::from("ws_1"),
                                       "/home/u/caf\xc3\xa9 \"x\"", "caf\xc3\xa9\ttab", false),
            1),
      fixed(archived, 2),
  };
}

class EventStores : public hm_test::TempHomeTest {
 protected:
  fs::path state() const { return data() / "state"; }
  ThreadEventStore threads() const { return ThreadEventStore(state() / "workspace-threads.jsonl"); }
  WorkspaceEventStore workspaces() const { return WorkspaceEventStore(state() / "workspaces.jsonl"); }
};

// The written form of every record against files checked by hand; the same
// files read back to the same records.
TEST_F(EventStores, EveryRecordKindMatchesItsGoldenLine) {
  ThreadEventStore store = threads();
  std::vector<ThreadEvent> events = every_thread_event();
  for (const auto& event : events) run_async(store.append(event));
  const fs::path golden_threads = hm_test::source_path("core/tests/common/workspace/data/workspace-threads.jsonl");
  EXPECT_EQ(read_file(store.path()), read_file(golden_threads));
  EXPECT_EQ(run_async(ThreadEventStore(golden_threads).read_events()), events);
  EXPECT_EQ(run_async(store.load_projection()).threads().size(), 2u) << "the golden log folds";

  WorkspaceEventStore workspace_store = workspaces();
  std::vector<WorkspaceEvent> workspace_events = every_workspace_event();
  for (const auto& event : workspace_events) run_async(workspace_store.append(event));
  const fs::path golden_workspaces = hm_test::source_path("core/tests/common/workspace/data/workspaces.jsonl");
  EXPECT_EQ(read_file(workspace_store.path()), read_file(golden_workspaces));
  EXPECT_EQ(run_async(WorkspaceEventStore(golden_workspaces).read_events()), workspace_events);
}

TEST_F(EventStores, FreshRecordsCarryAFreshIdAndTheTimeInMillisecondsAndZ) {
  ThreadEvent a = ThreadEvent::closed(WorkspaceThreadId::from("wt_1"), std::nullopt);
  ThreadEvent b = ThreadEvent::closed(WorkspaceThreadId::from("wt_1"), std::nullopt);
  WorkspaceEvent w = WorkspaceEvent::registered(common::workspace::registry::WorkspaceId::random(), "/w", "w", false);
  EXPECT_NE(a.event_id, b.event_id);
  const std::regex stamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");
  const std::regex id("evt_[0-9a-f]{32}");
  for (const auto* e : {&a.occurred_at, &w.occurred_at}) EXPECT_TRUE(std::regex_match(*e, stamp)) << *e;
  for (const auto* e : {&a.event_id, &w.event_id}) EXPECT_TRUE(std::regex_match(*e, id)) << *e;
  EXPECT_EQ(a.schema_version, 1);
  EXPECT_EQ(w.schema_version, 1);
}

TEST_F(EventStores, HandMadeLogsLoadPastLinesThatDoNotReadAndFailOnlyWhenTheyDoNotFold) {
  const std::string created =
      R"({"event":"created","schema_version":1,"event_id":"e1","occurred_at":"t1","thread_id":"wt_1","workspace_id":"ws_1","host_binding":{"agent_id":"codex"}})";
  const std::string prompt =
      R"({"event":"first_user_prompt_set","schema_version":1,"event_id":"e2","occurred_at":"t2","thread_id":"wt_1","prompt":"hi"})";
  const std::string renamed =
      R"({"event":"thread_renamed","schema_version":1,"event_id":"e3","occurred_at":"t3","thread_id":"wt_1","name":"x"})";
  struct Case {
    std::string content;
    std::string warning;  // the skipped line's "line=N error=..." with its start; empty: none
    std::string error;    // a fold error; empty: loads
  };
  const Case cases[] = {
      {created + "\r\n" + prompt + "\r\n", "", ""},
      {created + "\n\n" + prompt, "", ""},
      {created + "\n{\"event\":\"created\"}\n" + prompt + "\n", "line=2 error=missing field `schema_version`", ""},
      {created + "\n\n" + prompt.substr(0, 40) + "\n" + prompt + "\n", "line=3 error=EOF while parsing a string", ""},
      {created + "\n{\"event\":\"closed\",\"reason\":\"\xc3\x28\"}\n" + prompt + "\n",
       "line=2 error=stream did not contain valid UTF-8", ""},
      {created + "\n" + renamed + "\n" + prompt + "\n", "line=2 error=unknown variant `thread_renamed`", ""},
      {created + "\n" + created + "\n", "", "thread wt_1 is already registered"},
  };
  for (const auto& c : cases) {
    ThreadEventStore store = threads();
    fs::create_directories(state());
    hm_test::write_file(store.path(), c.content);
    hm_test::LogCapture warnings("common::storage::jsonl");
    if (c.error.empty()) {
      auto projection = run_async(store.load_projection());
      ASSERT_NE(projection.get(WorkspaceThreadId::from("wt_1")), nullptr) << c.content;
      EXPECT_EQ(projection.get(WorkspaceThreadId::from("wt_1"))->first_user_prompt, "hi");
    } else {
      try {
        run_async(store.load_projection());
        ADD_FAILURE() << c.content;
      } catch (const ThreadStoreLoadError& e) {
        EXPECT_EQ(std::string(e.what()), c.error);
        EXPECT_EQ(e.kind(), ThreadStoreLoadError::Kind::Fold);
      }
    }
    if (c.warning.empty()) {
      EXPECT_TRUE(warnings.lines().empty()) << warnings.text();
    } else {
      ASSERT_EQ(warnings.lines().size(), 1u) << c.content;
      EXPECT_NE(warnings.lines()[0].find("path=" + common::quoted(store.path()) + " " + c.warning), std::string::npos)
          << warnings.lines()[0];
      // Read again, the same line is not warned about again.
      (void)run_async(store.load_projection());
      EXPECT_EQ(warnings.lines().size(), 1u);
    }
    EXPECT_EQ(read_file(store.path()), c.content) << "a bad line is never cut";
  }
}

TEST_F(EventStores, AWorkspaceLogThatDoesNotFoldNamesTheDirectory) {
  WorkspaceEventStore store = workspaces();
  auto id = [](const char* text) { return common::workspace::registry::WorkspaceId::from(text); };
  run_async(store.append(WorkspaceEvent::registered(id("ws_1"), "/w/a", "a", false)));
  run_async(store.append(WorkspaceEvent::registered(id("ws_2"), "/w/a/", "a", false)));
  try {
    run_async(store.load_projection());
    FAIL();
  } catch (const WorkspaceStoreLoadError& e) {
    EXPECT_STREQ(e.what(), "cwd \"/w/a/\" is already bound to workspace ws_1");
    EXPECT_EQ(e.kind(), WorkspaceStoreLoadError::Kind::Fold);
  }
  EXPECT_TRUE(run_async(WorkspaceEventStore(state() / "missing.jsonl").load_projection()).active().empty());
  EXPECT_FALSE(fs::exists(state() / "missing.jsonl"));
}

// What a crash in the middle of an append leaves: the last line cut short.
TEST_F(EventStores, ALogCutShortLoadsAndTheNextAppendIsALineOfItsOwn) {
  struct Case {
    size_t cut;       // bytes taken off the end
    size_t records;   // that load afterwards
    bool set_aside;   // whether a fragment is moved aside
    bool load_first;  // load before the next append (else the append is the first touch)
  };
  const Case cases[] = {
      {1, 3, false, true},  // only the line feed: a whole record still
      {2, 2, true, true},   // into the record
      {40, 2, true, true},
      {40, 2, true, false},
  };
  for (const auto& c : cases) {
    hm_test::TempDir dir;
    const fs::path log = dir.path() / "workspace-threads.jsonl";
    {
      ThreadEventStore store(log);
      for (int i = 0; i < 3; ++i)
        run_async(store.append(ThreadEvent::first_user_prompt_set(WorkspaceThreadId::from("wt_1"), "p\xc3\xa9")));
    }
    const auto size = fs::file_size(log);
    ASSERT_EQ(::truncate(log.c_str(), static_cast<off_t>(size - c.cut)), 0);

    hm_test::LogCapture warnings("common::storage::jsonl");
    ThreadEventStore restarted(log);
    if (c.load_first) {
      EXPECT_EQ(run_async(restarted.read_events()).size(), c.records) << c.cut;
    }
    run_async(restarted.append(ThreadEvent::closed(WorkspaceThreadId::from("wt_1"), "after")));

    std::set<std::string> names = hm_test::entries(dir.path());
    EXPECT_EQ(names.size(), c.set_aside ? 2u : 1u) << c.cut;
    EXPECT_EQ(warnings.lines().size(), c.set_aside ? 1u : 0u) << c.cut;
    if (c.set_aside) {
      for (const auto& name : names)
        if (name != "workspace-threads.jsonl") {
          EXPECT_TRUE(name.starts_with("workspace-threads.jsonl.torn-")) << name;
          EXPECT_EQ(read_file(dir.path() / name).size(), size / 3 - c.cut);
        }
    }
    // Every line parses, and the new record is the last line.
    std::istringstream lines(read_file(log));
    std::vector<std::string> texts;
    for (std::string text; std::getline(lines, text);) {
      EXPECT_NO_THROW(jsonl::decode_line<ThreadEvent>(text)) << text;
      texts.push_back(text);
    }
    ASSERT_EQ(texts.size(), c.records + 1) << c.cut;
    EXPECT_EQ(jsonl::decode_line<ThreadEvent>(texts.back()).tag(), "closed");
    EXPECT_TRUE(read_file(log).ends_with("\n"));
  }
}

TEST_F(EventStores, SixtyFourConcurrentAppendsGiveSixtyFourWholeLines) {
  constexpr int kAppends = 64;
  ThreadEventStore store = threads();
  boost::asio::thread_pool pool(4);
  std::vector<std::future<void>> done;
  std::set<std::string> ids;
  for (int i = 0; i < kAppends; ++i) {
    // Long prompts, so that a line split into several writes would show.
    ThreadEvent event = ThreadEvent::first_user_prompt_set(WorkspaceThreadId::from("wt_" + std::to_string(i)),
                                                           std::string(20000, static_cast<char>('a' + i % 26)));
    ids.insert(event.event_id);
    ThreadEventStore copy = store;
    done.push_back(boost::asio::co_spawn(
        pool,
        [copy, event]() -> boost::asio::awaitable<void> {
          auto op = copy.append(event);
          co_await std::move(op);
        },
        boost::asio::use_future));
  }
  for (auto& f : done) f.get();
  pool.join();

  std::vector<ThreadEvent> read = run_async(store.read_events());
  ASSERT_EQ(read.size(), static_cast<size_t>(kAppends));
  std::set<std::string> read_ids;
  for (const auto& event : read) {
    read_ids.insert(event.event_id);
    const auto& prompt = std::get<ThreadEvent::FirstUserPromptSet>(event.body).prompt;
    EXPECT_EQ(prompt, std::string(20000, prompt[0]));
  }
  EXPECT_EQ(read_ids, ids);
}

}  // namespace

}  // namespace common::workspace::threads::store::model
