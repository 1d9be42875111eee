#pragma once

// The host web-search tool: a client's provider web-search tool, on a route
// that should not run it, is replaced by the function tool
// "hollowmere_web_search", whose calls the service answers itself through
// the search helper's runtime.

#include "common/result.hpp"
#include "common/search/records.hpp"
#include "common/search/runtime.hpp"
#include "hm_ai_api_bridge/json.hpp"
#include "hm_ai_api_bridge/universal/model.hpp"
#include "server/web_server/api_bridge/errors.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace server::web_server::api_bridge::server_tools {

using hm_ai_api_bridge::universal::model::UniversalRequest;
using hm_ai_api_bridge::universal::model::UniversalResponse;

inline constexpr std::string_view kHostSearchToolName = "hollowmere_web_search";
inline constexpr const char* kMixedCalls =
    "web search fallback cannot be mixed with client tool calls in the same model turn";

// What a prepared request keeps for its searches.
struct WebSearchFallback {
  common::search::WebSearchRequest search_defaults;  // empty query and providers
  bool original_stream = false;
};

struct HostToolCall {
  std::string id;
  hm_ai_api_bridge::json::Raw arguments;
};

// Whether a web-search or x-search server tool is declared.
bool request_needs_web_search_fallback(const UniversalRequest& request);

// Nothing (the request untouched) without such a tool. Otherwise the first
// one's settings become the search defaults, every web-search and x-search
// declaration leaves the request (the host tool replaces them), the host
// function tool is added once, a tool choice of such a tool names the host
// tool, and the request is no longer streamed.
std::optional<WebSearchFallback> prepare_web_search_fallback(UniversalRequest& request);

// The key's array, its strings trimmed, empty ones and non-strings left
// out; absent when the key is missing or holds no array.
std::optional<std::vector<std::string>> string_array_field(const hm_ai_api_bridge::json::Value& object,
                                                           std::string_view key);

struct CollectedCalls {
  std::vector<HostToolCall> host;
  bool other = false;  // a call of any other tool
};
CollectedCalls collect_host_tool_calls(const UniversalResponse& response);

common::search::WebSearchRequest search_request_from_tool_arguments(const common::search::WebSearchRequest& defaults,
                                                                    const HostToolCall& call);

// The tool's output for a found answer: compact JSON, results numbered from
// 1, texts with their white space folded, snippets and contents cut to the
// request's context size (320, 800 or 1600 characters).
std::string search_tool_result_content(const common::search::WebSearchResponse& response,
                                       const common::search::WebSearchRequest& request);

// Sets `key` to `value` with its white space folded to single blanks, cut to
// `maximum` characters ("..." ending a cut one); nothing when that is empty.
void insert_non_empty(hm_ai_api_bridge::json::Value& object, std::string_view key, std::string_view value,
                      std::size_t maximum = std::numeric_limits<std::size_t>::max());

// The service's search runtime, when it has one.
class HostWebSearchProvider {
 public:
  explicit HostWebSearchProvider(std::shared_ptr<common::search::SearchToolRuntime> runtime)
      : runtime_(std::move(runtime)) {}
  boost::asio::awaitable<common::search::SearchOutcome> search(common::search::WebSearchRequest request);

 private:
  std::shared_ptr<common::search::SearchToolRuntime> runtime_;
};

// true: the answer's host calls were searched and the answer and their
// results appended to the request; false: the answer calls no host tool
// (the request unchanged); a 502 refusal when host and other calls are
// mixed.
using AppendOutcome = common::Result<bool>;
boost::asio::awaitable<AppendOutcome> append_web_search_results(UniversalRequest& request, UniversalResponse response,
                                                                const common::search::WebSearchRequest& defaults,
                                                                HostWebSearchProvider& provider,
                                                                const ActiveBridgeRecord* record, std::uint64_t round);

}  // namespace server::web_server::api_bridge::server_tools
