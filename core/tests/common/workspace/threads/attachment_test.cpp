#include "common/workspace/threads/attachment.hpp"

#include "common/storage/jsonl.hpp"
#include "support/async.hpp"
#include "support/error_text.hpp"
#include "support/log_capture.hpp"
#include "support/temp_home.hpp"

#include <boost/asio/this_coro.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <regex>

namespace common::workspace::threads::attachment {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace record = common::record;
using common::routing::RouteKey;
using common::workspace::registry::WorkspaceId;
using common::workspace::threads::store::model::WorkspaceThreadId;
using hm_test::read_file;
using hm_test::write_file;

using Scenario = std::function<asio::awaitable<void>(RouteAttachmentEventStore&)>;

// Runs `scenario` against a store task of its own, which is gone afterwards.
void with_store(const fs::path& log, const Scenario& scenario) {
  hm_test::run_async([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    common::TaskGroup tasks(executor, "attachments");
    {
      RouteAttachmentEventStore store(tasks, log);
      co_await scenario(store);
    }
    co_await tasks.wait_empty();
  }());
}

RouteAttachmentEvent attach(const RouteKey& route, const char* thread) {
  return RouteAttachmentEvent::attached(route, WorkspaceId::from("ws_1"), WorkspaceThreadId::from(thread));
}

std::vector<std::string> threads_of(const RouteAttachmentProjection& p) {
  std::vector<std::string> out;
  for (const auto& a : p.all()) out.push_back(a.route.display_key() + "=" + a.thread_id.text());
  std::sort(out.begin(), out.end());
  return out;
}

class RouteAttachments : public hm_test::TempHomeTest {
 protected:
  fs::path log() const { return data() / "state" / "route-attachments.jsonl"; }
  const RouteKey r1 = RouteKey::make("web", "ws_wt_1");
  const RouteKey r2 = RouteKey::with_actor("tg", "tg-main", "c", "alice", "topic");
};

TEST_F(RouteAttachments, TheLogHoldsOneLinePerAttachedRoute) {
  std::string attached_at;
  with_store(log(), [&](RouteAttachmentEventStore& store) -> asio::awaitable<void> {
    co_await store.append(attach(r1, "wt_T1"));
    RouteAttachmentEvent second = attach(r1, "wt_T2");
    attached_at = second.occurred_at;
    co_await store.append(second);
    co_await store.append(attach(r2, "wt_T3"));
    co_await store.append(RouteAttachmentEvent::detached(r2));
    auto projection = co_await store.load_projection();
    EXPECT_EQ(threads_of(projection), std::vector<std::string>{"web:ws_wt_1=wt_T2"});
  });
  std::string text = read_file(log());
  std::regex line(R"(\{"event":"attached","schema_version":2,"event_id":"evt_[0-9a-f]{32}","occurred_at":")" +
                  attached_at +
                  R"(","route":\{"channel_kind":"web","channel_instance_id":"web","chat_id":"ws_wt_1"\},)"
                  R"("workspace_id":"ws_1","thread_id":"wt_T2","visibility":"visible"\}\n)");
  EXPECT_TRUE(std::regex_match(text, line)) << text;
  EXPECT_EQ(hm_test::mode_of(log()), 0600u);
  EXPECT_EQ(hm_test::mode_of(log().parent_path()), 0700u);
  EXPECT_EQ(hm_test::entries(log().parent_path()), std::set<std::string>{"route-attachments.jsonl"});
}

TEST_F(RouteAttachments, LinesThatDoNotReadAreSkippedAndEveryRewriteKeepsThemAsTheyWere) {
  const std::string good =
      R"({"event":"attached","schema_version":2,"event_id":"e1","occurred_at":"t1","route":{"channel_kind":"web","channel_instance_id":"web","chat_id":"a"},"workspace_id":"ws_1","thread_id":"wt_1","visibility":"visible"})";
  const std::string no_visibility =
      R"({"event":"attached","schema_version":2,"event_id":"e2","occurred_at":"t2","route":{"channel_kind":"web","channel_instance_id":"web","chat_id":"b"},"workspace_id":"ws_1","thread_id":"wt_2"})";
  const std::string no_schema =
      R"({"event":"detached","event_id":"e3","occurred_at":"t3","route":{"channel_kind":"web","channel_instance_id":"web","chat_id":"a"}})";
  const std::string newer =
      R"({"event":"pinned","schema_version":3,"event_id":"e4","occurred_at":"t4","route":{"channel_kind":"web","channel_instance_id":"web","chat_id":"a"}})";
  struct Case {
    std::string bad;    // a line this release cannot read, after `good`
    std::string error;  // what its warning says
  };
  const Case cases[] = {
      {"not json at all", "expected ident at line 1 column 2"},
      {no_visibility, "missing field `visibility`"},
      {no_schema, "missing field `schema_version`"},
      {newer, "pinned"},
      {"{\"event\":\"\xff\"}", "stream did not contain valid UTF-8"},
  };
  const RouteKey a = RouteKey::make("web", "a");
  for (const auto& c : cases) {
    fs::create_directories(log().parent_path());
    for (const auto& name : hm_test::entries(log().parent_path())) fs::remove(log().parent_path() / name);
    write_file(log(), good + "\n" + c.bad + "\n");
    hm_test::LogCapture warnings("common::storage::jsonl");
    with_store(log(), [&](RouteAttachmentEventStore& store) -> asio::awaitable<void> {
      auto projection = co_await store.load_projection();
      EXPECT_NE(projection.get(a), nullptr) << "the routes that read stay attached";
      EXPECT_EQ(read_file(log()), good + "\n" + c.bad + "\n");
      co_await store.append(attach(r2, "wt_9"));
      co_await store.append(attach(r1, "wt_8"));
      auto again = co_await store.load_projection();
      EXPECT_NE(again.get(a), nullptr);
      EXPECT_EQ(again.get(r2)->thread_id.text(), "wt_9");
    });
    const std::string rewritten = read_file(log());
    EXPECT_TRUE(rewritten.starts_with(c.bad + "\n")) << rewritten;
    EXPECT_EQ(rewritten.find(c.bad, 1), std::string::npos) << "carried over once";
    EXPECT_NE(rewritten.find("wt_9"), std::string::npos);
    EXPECT_EQ(hm_test::entries(log().parent_path()), std::set<std::string>{"route-attachments.jsonl"})
        << "nothing is set aside";
    ASSERT_EQ(warnings.lines().size(), 1u) << warnings.text();
    const std::string warning = warnings.lines()[0];
    EXPECT_TRUE(warning.starts_with("skipped a log line this release cannot read; it stays in the file path=" +
                                    common::quoted(log()) + " line=2 error="))
        << warning;
    EXPECT_NE(warning.find(c.error), std::string::npos) << warning;
  }
}

TEST_F(RouteAttachments, AFailedRenameFailsTheCommandAndKeepsTheProjection) {
  with_store(log(), [&](RouteAttachmentEventStore& store) -> asio::awaitable<void> {
    co_await store.append(attach(r1, "wt_1"));
    fs::remove(log());
    fs::create_directories(log() / "in-the-way");
    std::string error;
    try {
      co_await store.append(attach(r2, "wt_2"));
    } catch (const common::storage::jsonl::JsonlError& e) {
      error = e.what();
    }
    EXPECT_EQ(error, "jsonl io error at " + common::quoted(log()) + ": Is a directory");
    auto projection = co_await store.load_projection();
    EXPECT_EQ(threads_of(projection), std::vector<std::string>{"web:ws_wt_1=wt_1"});
  });
  EXPECT_EQ(hm_test::entries(log().parent_path()), std::set<std::string>{"route-attachments.jsonl"})
      << "no temporary file stays behind";
}

TEST_F(RouteAttachments, ALogThatCannotBeReadNowStaysForTheNextCommand) {
  fs::create_directories(log());  // reading a folder fails, but not for what it holds
  with_store(log(), [&](RouteAttachmentEventStore& store) -> asio::awaitable<void> {
    std::string error = "<no error>";
    try {
      co_await store.load_projection();
    } catch (const common::storage::jsonl::JsonlError& e) {
      error = e.what();
    }
    EXPECT_EQ(error, "jsonl io error at " + common::quoted(log()) + ": Is a directory");
    EXPECT_TRUE(fs::is_directory(log()));
    fs::remove(log());
    write_file(log(), record::to_compact(attach(r1, "wt_1")) + "\n");
    auto projection = co_await store.load_projection();
    EXPECT_EQ(threads_of(projection), std::vector<std::string>{"web:ws_wt_1=wt_1"}) << "a failed load is not kept";
  });
  EXPECT_FALSE(fs::exists(log().string() + ".bak"));
}

TEST_F(RouteAttachments, DetachedLinesReplayAndRewritesKeepOnlyAttachedOnes) {
  fs::create_directories(log().parent_path());
  RouteAttachmentEvent hidden = attach(r2, "wt_2");
  std::get<RouteAttachmentEvent::Attached>(hidden.body).visibility = RouteAttachmentVisibility::Hidden;
  write_file(log(), record::to_compact(attach(r1, "wt_1")) + "\n\n" +
                        record::to_compact(RouteAttachmentEvent::detached(r1)) + "\n" + record::to_compact(hidden) +
                        "\n");
  const std::string stale = log().filename().string() + ".tmp-" + std::string(32, 'a');
  const std::string other = log().filename().string() + ".tmp-notours";
  write_file(log().parent_path() / stale, "half");
  write_file(log().parent_path() / other, "x");

  with_store(log(), [&](RouteAttachmentEventStore& store) -> asio::awaitable<void> {
    auto loaded = co_await store.load_projection();
    EXPECT_EQ(threads_of(loaded), std::vector<std::string>{"tg:c=wt_2"});
    EXPECT_FALSE(fs::exists(log().parent_path() / stale)) << "an interrupted rewrite's file goes at load";
    EXPECT_TRUE(fs::exists(log().parent_path() / other));

    // A detach of a route without attachment still rewrites the log.
    std::string before = read_file(log());
    co_await store.append(RouteAttachmentEvent::detached(r1));
    std::string after = read_file(log());
    EXPECT_NE(after, before);
    EXPECT_EQ(after.find("detached"), std::string::npos);
    auto event = common::storage::jsonl::decode_line<RouteAttachmentEvent>(after.substr(0, after.size() - 1));
    EXPECT_EQ(std::get<RouteAttachmentEvent::Attached>(event.body).visibility, RouteAttachmentVisibility::Hidden);
    EXPECT_EQ(event.occurred_at, hidden.occurred_at) << "a rewrite keeps each attachment's own time";
    EXPECT_NE(event.event_id, hidden.event_id);

    co_await store.append(RouteAttachmentEvent::detached(r2));
    EXPECT_TRUE((co_await store.load_projection()).all().empty());
  });
  EXPECT_TRUE(fs::exists(log()));
  EXPECT_EQ(read_file(log()), "");
}

TEST_F(RouteAttachments, ChangesAreAppendedAndTheLogStaysUnderTwiceWhatCounts) {
  auto route = [](int i) { return RouteKey::make("web", "r" + std::to_string(i)); };
  auto line_count = [&] {
    const std::string text = read_file(log());
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  };
  RouteAttachmentProjection expected;
  with_store(log(), [&](RouteAttachmentEventStore& store) -> asio::awaitable<void> {
    for (int i = 0; i < 8; ++i) co_await store.append(attach(route(i), "wt_first"));
    const std::string eight = read_file(log());
    co_await store.append(attach(route(0), "wt_again"));
    EXPECT_TRUE(read_file(log()).starts_with(eight)) << "a change goes at the end";
    for (int round = 0; round < 40; ++round) {
      co_await store.append(attach(route(round % 8), ("wt_" + std::to_string(round)).c_str()));
      if (round % 5 == 0) co_await store.append(RouteAttachmentEvent::detached(route(round % 8)));
      const auto now = co_await store.load_projection();
      EXPECT_LE(line_count(), 2 * now.size() + 1);
    }
    expected = co_await store.load_projection();
  });
  with_store(log(), [&](RouteAttachmentEventStore& store) -> asio::awaitable<void> {
    const auto replayed = co_await store.load_projection();
    EXPECT_EQ(replayed, expected) << "a fresh task replays the appended lines";
  });
}

TEST_F(RouteAttachments, HalfALineLeftByACrashIsSetAsideAtLoad) {
  fs::create_directories(log().parent_path());
  const std::string whole = record::to_compact(attach(r1, "wt_1")) + "\n";
  write_file(log(), whole + record::to_compact(attach(r2, "wt_2")).substr(0, 40));
  with_store(log(), [&](RouteAttachmentEventStore& store) -> asio::awaitable<void> {
    const auto loaded = co_await store.load_projection();
    EXPECT_EQ(threads_of(loaded), std::vector<std::string>{"web:ws_wt_1=wt_1"});
    EXPECT_EQ(read_file(log()), whole);
    co_await store.append(attach(r2, "wt_3"));
  });
  with_store(log(), [&](RouteAttachmentEventStore& store) -> asio::awaitable<void> {
    const auto loaded = co_await store.load_projection();
    EXPECT_EQ(threads_of(loaded), (std::vector<std::string>{"tg:c=wt_3", "web:ws_wt_1=wt_1"}));
  });
  std::size_t torn = 0;
  for (const auto& name : hm_test::entries(log().parent_path())) torn += name.find(".torn-") != std::string::npos;
  EXPECT_EQ(torn, 1u);
}

TEST_F(RouteAttachments, RoutesWithOneDisplayKeyAreAttachedApart) {
  RouteKey base = RouteKey::with_actor("tg", "tg-main", "c", "tg-main", std::nullopt);
  RouteKey actor = RouteKey::with_actor("tg", "tg-main", "c", "alice", std::nullopt);
  with_store(log(), [&](RouteAttachmentEventStore& store) -> asio::awaitable<void> {
    EXPECT_TRUE((co_await store.load_projection()).all().empty());
    EXPECT_FALSE(fs::exists(log())) << "a missing log loads empty and is not made by the load";
    co_await store.append(attach(base, "wt_1"));
    co_await store.append(attach(actor, "wt_2"));
    auto projection = co_await store.load_projection();
    EXPECT_EQ(projection.get(base)->thread_id, WorkspaceThreadId::from("wt_1"));
    EXPECT_EQ(projection.get(actor)->thread_id, WorkspaceThreadId::from("wt_2"));
    EXPECT_EQ(projection.get(RouteKey::make("tg", "c")), nullptr);
  });
  // A fresh task reads back what the last one wrote.
  with_store(log(), [&](RouteAttachmentEventStore& store) -> asio::awaitable<void> {
    auto projection = co_await store.load_projection();
    EXPECT_EQ(projection.all().size(), 2u);
  });
}

TEST_F(RouteAttachments, AHandleWhoseTaskIsGoneIsAnInternalFault) {
  hm_test::run_async([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    common::TaskGroup tasks(executor, "attachments");
    RouteAttachmentEventStore store(tasks, log());
    co_await tasks.stop(std::chrono::milliseconds(100));
    std::string error;
    try {
      co_await store.append(attach(r1, "wt_1"));
    } catch (const std::exception& e) {
      error = e.what();
    }
    EXPECT_EQ(error, "attachment store owner must outlive its handle");
  }());
}

TEST(RouteAttachmentEvents, LinesInTheirFixedFormAndStrictReading) {
  RouteAttachmentEvent detached = RouteAttachmentEvent::detached(RouteKey::make("web", "a"));
  detached.event_id = "evt_1";
  detached.occurred_at = "t";
  EXPECT_EQ(
      record::to_compact(detached),
      R"({"event":"detached","schema_version":2,"event_id":"evt_1","occurred_at":"t","route":{"channel_kind":"web","channel_instance_id":"web","chat_id":"a"}})");
  RouteAttachment attachment{RouteKey::make("web", "a"), WorkspaceId::from("ws_1"), WorkspaceThreadId::from("wt_1"),
                             "t0", RouteAttachmentVisibility::Hidden};
  RouteAttachmentEvent snapshot = RouteAttachmentEvent::snapshot(attachment);
  EXPECT_EQ(snapshot.occurred_at, "t0");
  EXPECT_EQ(snapshot.schema_version, 2);
  RouteAttachmentProjection projection;
  projection.apply(snapshot);
  EXPECT_EQ(*projection.get(attachment.route), attachment);

  const std::string head =
      R"({"event":"attached","schema_version":2,"event_id":"e","occurred_at":"t","route":{"channel_kind":"web","channel_instance_id":"web","chat_id":"a"},"workspace_id":"ws_1","thread_id":"wt_1",)";
  EXPECT_NE(hm_test::error_of<RouteAttachmentEvent>(head + R"("visibility":"Visible"})")
                .find("unknown variant `Visible`, expected `visible` or `hidden`"),
            std::string::npos);
  EXPECT_NE(hm_test::error_of<RouteAttachmentEvent>(head + R"("visibility":"visible","thread_id":"wt_2"})")
                .find("duplicate field `thread_id`"),
            std::string::npos);
  EXPECT_NE(hm_test::error_of<RouteAttachmentEvent>(R"({"event":"moved"})")
                .find("unknown variant `moved`, expected `attached` or `detached`"),
            std::string::npos);
}

}  // namespace

}  // namespace common::workspace::threads::attachment
