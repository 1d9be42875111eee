/*
 * Runs one trial web search with settings that come from a request rather than from the saved
 * configuration. test_search_config merges the request with the saved search settings, and
 * test_web_search starts a runtime from the result, searches once and stops everything again on
 * success and on failure. The only state kept between calls is the runtime limits, which are
 * copied under a lock.
 */
#include "hollowmere_desktop/onboarding/search_settings.hpp"

#include "common/config/store.hpp"
#include "common/error.hpp"
#include "common/process/registry.hpp"
#include "common/process/supervisor.hpp"
#include "common/record.hpp"
#include "common/unicode.hpp"
#include "hollowmere_desktop/onboarding/plugin_commands.hpp"

#include <boost/asio/this_coro.hpp>

#include <mutex>
#include <utility>

namespace hollowmere_desktop::onboarding::search_settings {

namespace asio = boost::asio;
using common::config::SearchSourceConfig;
using common::config::SearchToolConfig;

void read_record(const common::record::Value& v, TestSearchSource& out) {
  common::record::Fields("TestSearchSource").req("enabled", out.enabled).opt("apiKey", out.api_key).read(v);
}

void read_record(const common::record::Value& v, TestWebSearchRequest& out) {
  common::record::Fields("TestWebSearchRequest")
      .req("query", out.query)
      .opt("maxResults", out.max_results)
      .opt("searchContextSize", out.search_context_size)
      .req("sources", out.sources)
      .read(v);
}

namespace {

constexpr const char* kUnavailable =
    "Search runtime is unavailable. Install the search plugin and enable at least one source.";

// Guards current_limits. Readers get a copy, so a change made during a test affects later tests
// only.
std::mutex limits_lock;
common::search::RuntimeLimits current_limits;

common::search::RuntimeLimits runtime_limits() {
  std::lock_guard lock(limits_lock);
  return current_limits;
}

}  // namespace

TestWebSearchRequest TestWebSearchRequest::from_json(const common::Json& value) {
  return common::record::from_value<TestWebSearchRequest>(value);
}

SearchToolConfig test_search_config(const TestWebSearchRequest& request, const SearchToolConfig& saved) {
  SearchToolConfig out;
  // Only names in the request are copied, so a saved source the request leaves out takes no part
  // in the test.
  for (const auto& [name, given] : request.sources) {
    SearchSourceConfig source;
    source.enabled = given.enabled;
    const auto kept = saved.sources.find(name);
    // A key of blanks only is trimmed to nothing and counts as not typed, so the saved key is
    // used.
    const std::string typed = given.api_key ? std::string(common::unicode::trim(*given.api_key)) : std::string();
    if (!typed.empty()) {
      source.api_key = typed;
    } else if (kept != saved.sources.end()) {
      source.api_key = kept->second.api_key;
    }
    if (kept != saved.sources.end()) {
      source.api_key_env = kept->second.api_key_env;
      source.base_url = kept->second.base_url;
    }
    out.sources[name] = std::move(source);
  }
  out.stdio_path = saved.stdio_path;
  // The test is for presence, not for value: a given 0 wins over a saved 10, and only a missing
  // number falls back to the saved one.
  out.max_results = request.max_results ? request.max_results : saved.max_results;
  out.search_context_size = request.search_context_size ? request.search_context_size : saved.search_context_size;
  return out;
}

void set_runtime_limits(common::search::RuntimeLimits limits) {
  std::lock_guard lock(limits_lock);
  current_limits = limits;
}

asio::awaitable<common::search::WebSearchResponse> test_web_search(TestWebSearchRequest request) {
  const std::string query(common::unicode::trim(request.query));
  if (query.empty()) throw common::Error("Search query is required.");
  // The merge returns its own copy, so nothing here points into the loaded configuration while the
  // coroutine is suspended.
  const SearchToolConfig config = test_search_config(request, common::config::ensure_loaded()->search_tool);
  // The temporary helper has a supervisor of its own, which goes with it:
  // the service's supervisor and its helper are not touched.
  auto ex = co_await asio::this_coro::executor;
  auto supervisor =
      common::process::supervisor::Supervisor::create(ex, common::process::registry::ChildRegistry::global());
  std::optional<common::search::SearchOutcome> outcome;
  std::exception_ptr failure;
  try {
    auto starting = common::search::SearchToolRuntime::spawn_if_enabled(config, supervisor, runtime_limits());
    std::shared_ptr<common::search::SearchToolRuntime> runtime = co_await std::move(starting);
    // A null runtime leaves outcome empty, which is reported below as the search being
    // unavailable.
    if (runtime) {
      common::search::WebSearchRequest search;
      search.query = query;
      search.max_results = config.max_results;
      search.search_context_size = config.search_context_size;
      search.providers = config.enabled_source_names();
      auto searching = runtime->search(std::move(search));
      outcome = co_await std::move(searching);
      auto stopping = runtime->shutdown();
      co_await std::move(stopping);
    }
  } catch (...) {
    // Kept rather than handled here, because the supervisor must be stopped on both paths and
    // co_await is not allowed in a handler.
    failure = std::current_exception();
  }
  auto stopping = supervisor->stop();
  co_await std::move(stopping);
  // The exception is looked at first. If the search answered but shutting the runtime down threw,
  // that failure is reported and the answer is dropped.
  if (failure) throw common::Error(outermost_message(failure));
  if (!outcome) throw common::Error(kUnavailable);
  if (!outcome->ok()) throw common::Error(outcome->error().message());
  co_return std::move(*outcome).value();
}

}  // namespace hollowmere_desktop::onboarding::search_settings
