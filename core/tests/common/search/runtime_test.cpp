/*
 * Drives the search runtime against a helper child process and checks what its callers, the helper
 * and the log each see. A test starts the runtime through the fixture, sends requests as
 * coroutines on the fixture's threads, then compares the returned text with the lines and
 * environment the fake helper recorded on disk. Answers are matched to callers by request id, so
 * several tests fix the order of sending before they look at ids. The last test runs the real
 * helper against a local HTTP server instead of the fake.
 */
#include "common/search/runtime.hpp"
#include "common/process/env.hpp"
#include "common/process/registry.hpp"
#include "common/process/supervisor.hpp"
#include "common/search/launch.hpp"
#include "support/http_server.hpp"
#include "support/log_capture.hpp"
#include "support/process.hpp"
#include "support/temp_home.hpp"
#include "support/threads.hpp"

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace search = common::search;
namespace sv = common::process::supervisor;
using common::Json;
using namespace std::chrono_literals;

// Reduces an outcome to one string, the error text or "query " plus the echoed query, so a test
// can compare success and failure alike. Both parameters are taken by value because the coroutine
// may still run after the caller's temporaries are gone; its copy of the pointer also keeps the
// runtime alive until the answer comes.
boost::asio::awaitable<std::string> outcome_text(std::shared_ptr<search::SearchToolRuntime> runtime,
                                                 search::WebSearchRequest request) {
  auto outcome = co_await runtime->search(std::move(request));
  if (!outcome.ok()) co_return std::string(outcome.error().what());
  co_return "query " + outcome->query;
}

// Hands back the whole outcome where a test needs its results. The optional is filled on success
// and on failure, so a caller may dereference it at once and then ask the outcome itself whether
// it is ok.
boost::asio::awaitable<std::optional<search::SearchOutcome>> search_once(
    std::shared_ptr<search::SearchToolRuntime> runtime, search::WebSearchRequest request) {
  auto outcome = co_await runtime->search(std::move(request));
  co_return std::optional<search::SearchOutcome>(std::move(outcome));
}

// The fixed limit of 5 shows up again as "maxResults":5 in the recorded request line.
search::WebSearchRequest query(std::string text) {
  search::WebSearchRequest request;
  request.query = std::move(text);
  request.max_results = 5;
  return request;
}

// The search helper of our own (tests/peers/fake_search_tool.mjs), copied
// into the test's folder with its script beside it.
class SearchRuntime : public hm_test::TempHomeTest {
 protected:
  // A skip here leaves out the test body, but GoogleTest still calls TearDown, which therefore has
  // to cope with a runtime that was never started.
  void SetUp() override {
    if (!hm_test::find_on_path("node")) GTEST_SKIP() << "node is not installed";
  }
  void TearDown() override {
    // The fixture's hold on the runtime goes first, then the supervisor is stopped; its stop is a
    // coroutine and needs the threads still running.
    runtime_.reset();
    threads_.run(supervisor_->stop());
  }

  // Starts the fake with these settings of its own; "tavily" enabled.
  std::shared_ptr<search::SearchToolRuntime> start(Json script, search::RuntimeLimits limits = {},
                                                   const std::string& search_tool = {}) {
    const auto fake = home() / "fake.mjs";
    fs::copy_file(hm_test::source_path("tests/peers/fake_search_tool.mjs"), fake, fs::copy_options::overwrite_existing);
    // The fake's own settings travel in the JSON file beside it and not in its environment, so
    // that the environment it records can be compared with what the runtime passed.
    script["FAKE_SEARCH_RECORD"] = record_.string();
    script["FAKE_SEARCH_ENV_FILE"] = env_file_.string();
    hm_test::write_file(home() / "fake.mjs.json", script.dump());
    // An empty search_tool text selects the default configuration with "tavily" enabled; a test
    // that cares about sources passes its own JSON.
    auto config = common::config::load_search_tool_config(
        Json::parse(search_tool.empty() ? R"({"search_tool":{"sources":{"tavily":{"enabled":true}}}})" : search_tool));
    // Set after loading, so the copied fake is the helper that gets started whatever the JSON
    // said.
    config.stdio_path = fake;
    // The result is null when no runtime came up, so tests assert on it before they search.
    runtime_ = threads_.run(search::SearchToolRuntime::spawn_if_enabled(config, supervisor_, limits));
    return runtime_;
  }
  // Needs start() to have run, as it uses the stored runtime. The search proceeds on the fixture's
  // threads while the test goes on, which lets several requests be pending together.
  std::future<std::string> search_in_background(std::string text) {
    return threads_.start(outcome_text(runtime_, query(std::move(text))));
  }
  // Reads the record afresh on each call. A line counts once its line feed is there: a file
  // holding "{1}\n{2" gives one entry, so a record caught in the middle of being written is not
  // taken for a request. No file yet means no requests.
  std::vector<std::string> received() const {
    const auto text = fs::exists(record_) ? hm_test::read_file(record_) : std::string();
    std::vector<std::string> lines;
    for (std::size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
      lines.push_back(text.substr(at, nl - at));
    return lines;
  }
  bool received_count(std::size_t n) {
    // Polls with "at least", so that a further request arriving between two looks does not make
    // the wait miss its moment.
    return threads_.run_until([&] { return received().size() >= n; });
  }

  hm_test::LogCapture log_{"common::search"};
  // Declared before the supervisor, whose initializer takes this executor, and so destroyed after
  // it. Swapping the two would use the threads before they exist.
  hm_test::Threads threads_{2};
  std::shared_ptr<sv::Supervisor> supervisor_ =
      sv::Supervisor::create(threads_.executor(), std::make_shared<sv::ChildRegistry>());
  std::shared_ptr<search::SearchToolRuntime> runtime_;
  fs::path record_ = home() / "received.jsonl";
  fs::path env_file_ = home() / "env.json";
};

TEST_F(SearchRuntime, TheHelperGetsTheFirstRequestAndItsSettingsOnly) {
  ASSERT_TRUE(start(Json::object()));
  EXPECT_TRUE(log_.contains("hm-search-tool runtime ready process_id="));
  EXPECT_EQ(threads_.run(outcome_text(runtime_, query("q"))), "query q");
  // One recorded line after a finished search also shows that becoming ready sent no request to
  // the helper. Ids start at search_1 for each runtime, and unset options are still sent, as empty
  // lists or null.
  ASSERT_EQ(received().size(), 1u);
  EXPECT_EQ(received()[0],
            R"({"jsonrpc":"2.0","id":"search_1","method":"web_search","params":{"query":"q","maxResults":5,)"
            R"("includeDomains":[],"excludeDomains":[],"searchContextSize":null,"providers":[]}})");
  // What the helper saw beyond the child environment.
  const auto seen = Json::parse(hm_test::read_file(env_file_));
  // The baseline is computed in the test process. A variable counts as extra when the baseline
  // lacks it or has another value for it, and the exact comparison of the map then fails on a
  // single unexpected name.
  const auto child = common::process::env::child_env();
  std::map<std::string, std::string> extra;
  for (const auto& [name, value] : seen.items())
    if (!child.contains(name) || child.at(name) != value.get<std::string>()) extra[name] = value.get<std::string>();
  EXPECT_EQ(extra, (std::map<std::string, std::string>{{"HM_SEARCH_SOURCES", "tavily"},
                                                       {"HM_SEARCH_TAVILY_ENABLED", "true"}}));
}

// A source with a key but no "enabled" setting counts as enabled, hence "grok,xai" below. The two
// keys travel under differently shaped variable names. Both test values contain the word "secret",
// so one search of the log covers them.
TEST_F(SearchRuntime, KeysReachTheHelperAndNoLogLine) {
  ASSERT_TRUE(
      start(Json::object(), {},
            R"({"search_tool":{"sources":{"grok":{"api_key":"grok-secret-1"},"xai":{"api_key":"xai-secret-2"}}}})"));
  EXPECT_EQ(threads_.run(outcome_text(runtime_, query("k"))), "query k");
  const auto seen = Json::parse(hm_test::read_file(env_file_));
  EXPECT_EQ(seen["XAI_API_KEY"], "xai-secret-2");
  EXPECT_EQ(seen["HM_SEARCH_GROK_API_KEY"], "grok-secret-1");
  EXPECT_EQ(seen["HM_SEARCH_SOURCES"], "grok,xai");
  EXPECT_FALSE(log_.contains("secret"));
}

TEST_F(SearchRuntime, AnswersInAnyOrderTwiceOrBesideNoiseReachTheirCallers) {
  ASSERT_TRUE(start(Json{{"FAKE_SEARCH_MODE", "reverse2,twice,noise,crlf"}}));
  auto first = search_in_background("one");
  // The second request is sent after the helper has the first, which ties search_1 to "one" and
  // search_2 to "two". The log checks below depend on that.
  ASSERT_TRUE(received_count(1));
  auto second = search_in_background("two");
  EXPECT_EQ(second.get(), "query two");
  EXPECT_EQ(first.get(), "query one");
  // A surplus answer may be logged after its caller was already served, so the log is polled here
  // and not read once.
  EXPECT_TRUE(threads_.run_until([&] { return log_.contains("id=search_1"); }));
  EXPECT_TRUE(log_.contains("failed to decode search provider response"));
  EXPECT_TRUE(log_.contains("search provider response had no pending request id=search_2"));
  EXPECT_TRUE(log_.contains("search provider response had no pending request id=search_1"));
}

// Three requests are pending when the helper goes away, and each must fail with the closed-stdout
// text instead of waiting for its timeout. A request made afterwards gets a different error, since
// there is no running helper to send it to.
TEST_F(SearchRuntime, AHelperThatExitsAnswersEveryCallerAtOnce) {
  ASSERT_TRUE(start(Json{{"FAKE_SEARCH_MODE", "exit-after-3"}}));
  std::vector<std::future<std::string>> pending;
  for (const char* text : {"a", "b", "c"}) pending.push_back(search_in_background(text));
  for (auto& one : pending) EXPECT_EQ(one.get(), "search provider stdout closed");
  EXPECT_EQ(threads_.run(outcome_text(runtime_, query("d"))), "search provider runtime is not running");
}

TEST_F(SearchRuntime, ACallerThatStopsWaitingLeavesThePendingRequests) {
  // The search limit of 300 ms ends well before the fake's delay of 1500 ms, so the timeout wins
  // by more than a second even on a slow machine.
  ASSERT_TRUE(
      start(Json{{"FAKE_SEARCH_MODE", "late"}, {"FAKE_SEARCH_DELAY_MS", "1500"}}, {.ready = 5s, .search = 300ms}));
  EXPECT_EQ(threads_.run(outcome_text(runtime_, query("slow"))), "search provider request timed out");
  // Its answer comes when nobody waits for it any more.
  EXPECT_TRUE(
      threads_.run_until([&] { return log_.contains("search provider response had no pending request id=search_1"); }));
}

TEST_F(SearchRuntime, AStopAnswersWhatIsPending) {
  ASSERT_TRUE(start(Json{{"FAKE_SEARCH_MODE", "deaf"}}));
  auto waiting = search_in_background("never");
  // Without this wait the stop could overtake the request, which would then fail as "not running"
  // and never have been pending.
  ASSERT_TRUE(received_count(1));
  threads_.run(runtime_->shutdown());
  const auto got = waiting.get();
  // Stopping also closes the helper's stdout, so either event may be the one that answers the
  // caller; both texts are accepted.
  EXPECT_TRUE(got == "search provider runtime stopped" || got == "search provider stdout closed") << got;
  EXPECT_EQ(threads_.run(outcome_text(runtime_, query("after"))), "search provider runtime is not running");
}

TEST_F(SearchRuntime, NoRuntimeWithoutASourceAHelperOrAStart) {
  common::config::SearchToolConfig disabled =
      common::config::load_search_tool_config(Json::parse(R"({"search_tool":{"sources":{"exa":{"enabled":false}}}})"));
  EXPECT_FALSE(threads_.run(search::SearchToolRuntime::spawn_if_enabled(disabled, supervisor_)));
  EXPECT_TRUE(log_.contains("host web search fallback unavailable; no search sources enabled"));

  // Keeps the loaded settings and changes just what the next steps need: first an enabled source
  // with a missing helper, then a helper file that is no program.
  auto enabled = disabled;
  enabled.sources["exa"].enabled = true;
  enabled.stdio_path = home() / "missing";
  // The source checkout's own copy would be found last.
  if (!fs::exists(search::development_search_tool_path())) {
    EXPECT_FALSE(threads_.run(search::SearchToolRuntime::spawn_if_enabled(enabled, supervisor_)));
    EXPECT_TRUE(log_.contains("hm-search-tool executable not found; host web search requests will fail"));
    // A helper that was not found leaves no child behind in the supervisor.
    EXPECT_TRUE(supervisor_->snapshots().empty());
  }

  // Exists, cannot be run.
  hm_test::write_file(home() / "not-a-program", "plain text");
  enabled.stdio_path = home() / "not-a-program";
  // The shorter ready limit bounds how long the test can wait for a start that cannot succeed.
  EXPECT_FALSE(threads_.run(search::SearchToolRuntime::spawn_if_enabled(enabled, supervisor_, {.ready = 3s})));
  EXPECT_TRUE(log_.contains("hm-search-tool did not become ready; host web search requests will fail"));
}

// Our own helper (tools/hm-search-tool) against a loopback stand-in for
// Tavily's search endpoint, whose cloud cannot be reached here.
TEST_F(SearchRuntime, TheHelperAsksItsSourceAndNormalisesTheAnswer) {
  hm_test::HttpServer tavily;
  std::mutex mutex;
  std::vector<hm_test::HttpServer::Request> seen;
  tavily.handle("/search", [&](const hm_test::HttpServer::Request& request, hm_test::HttpServer::Connection& c) {
    {
      // The handler runs while the test waits for its answer, so the list is guarded; the lock is
      // released before responding.
      std::lock_guard lock(mutex);
      seen.push_back(request);
    }
    c.respond(200,
              R"({"query":"q","results":[{"title":"T","url":"https://a.com/x","content":"c","score":0.5,)"
              R"("published_date":"2024-01-01"}]})",
              "application/json");
  });
  // The server's address is known only at run time, so it is spliced into the JSON text.
  auto config = common::config::load_search_tool_config(
      Json::parse(R"({"search_tool":{"max_results":3,"sources":{"tavily":{"api_key":"tv-key","base_url":")" +
                  tavily.url() + R"("}}}})"));
  config.stdio_path = hm_test::source_path("tools/hm-search-tool/hm-search-tool.mjs");
  runtime_ = threads_.run(search::SearchToolRuntime::spawn_if_enabled(config, supervisor_));
  ASSERT_TRUE(runtime_);
  // Built by hand and not with query(), which would set max_results. Left unset, it lets the
  // configured 3 reach the source, as checked in the body below.
  search::WebSearchRequest request;
  request.query = "q";
  request.include_domains = {"a.com"};
  auto outcome = *threads_.run(search_once(runtime_, request));
  ASSERT_TRUE(outcome.ok()) << outcome.error().what();
  // One source entry shows the mapping: "content" fills both "snippet" and "content",
  // "published_date" becomes "publishedDate", the source's name is added, and the URL is repeated
  // under "citations".
  EXPECT_EQ(
      search::to_json(*outcome).dump(),
      R"({"provider":"tavily","query":"q","results":[{"title":"T","url":"https://a.com/x","snippet":"c",)"
      R"("content":"c","score":0.5,"publishedDate":"2024-01-01","source":"tavily"}],"citations":["https://a.com/x"]})");
  std::lock_guard lock(mutex);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].headers["authorization"], "Bearer tv-key");
  const auto body = Json::parse(seen[0].body);
  EXPECT_EQ(body["query"], "q");
  EXPECT_EQ(body["max_results"], 3);
  EXPECT_EQ(body["include_domains"], Json::array({"a.com"}));
  EXPECT_FALSE(log_.contains("tv-key"));
}

}  // namespace
