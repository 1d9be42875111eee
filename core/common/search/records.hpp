#pragma once

// The records of one web search and the line protocol spoken with the search
// helper `hm-search-tool`: one JSON-RPC request per line on its standard
// input, one reply per line on its standard output. The system never talks
// to a web-search provider itself.

#include "common/error.hpp"
#include "common/json.hpp"
#include "common/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace common::search {

struct WebSearchRequest {
  std::string query;
  std::optional<std::uint64_t> max_results;
  std::vector<std::string> include_domains;
  std::vector<std::string> exclude_domains;
  std::optional<std::string> search_context_size;
  std::vector<std::string> providers;
  friend bool operator==(const WebSearchRequest&, const WebSearchRequest&) = default;
};

struct WebSearchResult {
  std::string title;
  std::string url;
  std::string snippet;
  std::string content;
  std::optional<double> score;
  std::optional<std::string> published_date;
  std::string source;
  friend bool operator==(const WebSearchResult&, const WebSearchResult&) = default;
};

struct WebSearchResponse {
  std::string provider;
  std::string query;
  std::vector<WebSearchResult> results;
  std::vector<std::string> citations;
  friend bool operator==(const WebSearchResponse&, const WebSearchResponse&) = default;
};

// A failed search; its text is shown or forwarded as it is, with no prefix.
class SearchError : public Error {
 public:
  explicit SearchError(std::string message) : Error(std::move(message)) {}
};

using SearchOutcome = Result<WebSearchResponse>;

// Every member, always, in the order of the record: an absent optional is
// null, an empty list [].
Json to_json(const WebSearchRequest& request);
// "score" and "publishedDate" only when present.
Json to_json(const WebSearchResult& result);
Json to_json(const WebSearchResponse& response);

// The reply's "result": all four members required, of their exact kinds, no
// member twice; other members ignored. Throws common::Error.
WebSearchResponse read_response(const Json& value);

// The request line: {"jsonrpc":"2.0","id":...,"method":"web_search","params":...}
// written compactly, and one line feed. Throws common::Error when a text is
// not UTF-8.
std::string request_line(std::string_view id, const WebSearchRequest& request);

// One reply line of the helper.
struct SearchToolRpcResponse {
  std::optional<std::string> id;
  std::optional<WebSearchResponse> result;
  std::optional<std::string> error_message;
};

// Reads one reply line (without its line end): a JSON object whose "id",
// "result" and "error" may each be missing or null; a numeric id, a member
// twice at any level or a malformed result or error fails the whole line.
// Throws common::Error with the reader's message.
SearchToolRpcResponse read_reply_line(std::string_view line);

// What a reply means for the request it names: the error's message even
// beside a result, else the result, else "search provider response missing
// result".
SearchOutcome outcome_of(SearchToolRpcResponse reply);

}  // namespace common::search
