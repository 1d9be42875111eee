#pragma once

// Trying web-search settings before they are saved: the form's sources,
// keys and options merged over the saved search settings, one search on a
// temporary helper of its own, stopped again afterwards. Nothing is written.

#include "common/config/view.hpp"
#include "common/json.hpp"
#include "common/search/records.hpp"
#include "common/search/runtime.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace hollowmere_desktop::onboarding::search_settings {

struct TestSearchSource {
  bool enabled = false;
  std::optional<std::string> api_key;
};

struct TestWebSearchRequest {
  std::string query;
  std::optional<std::uint64_t> max_results;
  std::optional<std::string> search_context_size;
  std::map<std::string, TestSearchSource> sources;

  // By member or by position; throws the JSON reader's complaint.
  static TestWebSearchRequest from_json(const common::Json& value);
};

// The request over `saved`: only the request's sources, a typed key
// (trimmed) before the saved one, the saved key's variable and address.
common::config::SearchToolConfig test_search_config(const TestWebSearchRequest& request,
                                                    const common::config::SearchToolConfig& saved);

// The temporary helper's start and answer limits; the program keeps the defaults.
void set_runtime_limits(common::search::RuntimeLimits limits);

// The search's answer. Throws "Search query is required.", "Search runtime is
// unavailable. Install the search plugin and enable at least one source.",
// the start's outermost message, or the search's error.
boost::asio::awaitable<common::search::WebSearchResponse> test_web_search(TestWebSearchRequest request);

}  // namespace hollowmere_desktop::onboarding::search_settings
