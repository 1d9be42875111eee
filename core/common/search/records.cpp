/*
 * Converts the search helper's messages between C++ records and JSON, one document a line. A
 * request goes out through request_line; a reply comes in through read_reply_line, which checks it
 * member by member and throws at the first thing that does not fit, and outcome_of then turns the
 * reply into a response or a SearchError. So a malformed line is an exception, while an error the
 * helper reports is an ordinary failed outcome.
 */
#include "common/search/records.hpp"

#include "common/json_unique.hpp"

#include <utility>

namespace common::search {

namespace {

Json string_array(const std::vector<std::string>& items) {
  // Starting from array() makes an empty list come out as [] and not as null.
  Json out = Json::array();
  for (const auto& item : items) out.push_back(item);
  return out;
}

[[noreturn]] void fail(const std::string& message) { throw Error(message); }

// `record` only serves the message text, and the returned reference points into `object`. A null
// member counts as present here, so required_string reports it as a wrong type, not as missing.
const Json& required(const Json& object, const char* name, const char* record) {
  auto found = object.find(name);
  if (found == object.end()) fail(std::string("missing field `") + name + "` in " + record);
  return *found;
}

std::string required_string(const Json& object, const char* name, const char* record) {
  const Json& value = required(object, name, record);
  if (!value.is_string()) fail(std::string("invalid type for `") + name + "` in " + record + ": expected a string");
  return value.get<std::string>();
}

// Missing and null are both absent.
const Json* optional_member(const Json& object, const char* name) {
  auto found = object.find(name);
  if (found == object.end() || found->is_null()) return nullptr;
  // Points into `object`, which must outlive the use.
  return &*found;
}

WebSearchResult read_result(const Json& value) {
  if (!value.is_object()) fail("invalid type for a search result: expected an object");
  WebSearchResult out;
  out.title = required_string(value, "title", "a search result");
  out.url = required_string(value, "url", "a search result");
  out.snippet = required_string(value, "snippet", "a search result");
  out.content = required_string(value, "content", "a search result");
  out.source = required_string(value, "source", "a search result");
  if (const Json* score = optional_member(value, "score")) {
    // Whole numbers pass too: a score of 1 is read as 1.0.
    if (!score->is_number()) fail("invalid type for `score` in a search result: expected a number");
    out.score = score->get<double>();
  }
  if (const Json* date = optional_member(value, "publishedDate")) {
    if (!date->is_string()) fail("invalid type for `publishedDate` in a search result: expected a string");
    out.published_date = date->get<std::string>();
  }
  return out;
}

}  // namespace

Json to_json(const WebSearchRequest& request) {
  Json out = Json::object();
  out["query"] = request.query;
  // A request writes its absent options as null, whereas a result leaves its absent members out.
  out["maxResults"] = request.max_results ? Json(*request.max_results) : Json(nullptr);
  out["includeDomains"] = string_array(request.include_domains);
  out["excludeDomains"] = string_array(request.exclude_domains);
  out["searchContextSize"] = request.search_context_size ? Json(*request.search_context_size) : Json(nullptr);
  out["providers"] = string_array(request.providers);
  return out;
}

Json to_json(const WebSearchResult& result) {
  Json out = Json::object();
  out["title"] = result.title;
  out["url"] = result.url;
  out["snippet"] = result.snippet;
  out["content"] = result.content;
  // Left out when absent; read_result treats a missing member and a null alike.
  if (result.score) out["score"] = *result.score;
  if (result.published_date) out["publishedDate"] = *result.published_date;
  out["source"] = result.source;
  return out;
}

Json to_json(const WebSearchResponse& response) {
  Json out = Json::object();
  out["provider"] = response.provider;
  out["query"] = response.query;
  Json results = Json::array();
  for (const auto& result : response.results) results.push_back(to_json(result));
  out["results"] = std::move(results);
  out["citations"] = string_array(response.citations);
  return out;
}

WebSearchResponse read_response(const Json& value) {
  if (!value.is_object()) fail("invalid type for a search response: expected an object");
  WebSearchResponse out;
  out.provider = required_string(value, "provider", "a search response");
  out.query = required_string(value, "query", "a search response");
  const Json& results = required(value, "results", "a search response");
  if (!results.is_array()) fail("invalid type for `results` in a search response: expected an array");
  // One bad result throws and the whole response is lost with it; nothing partial is returned. An
  // empty array is accepted.
  for (const auto& result : results) out.results.push_back(read_result(result));
  const Json& citations = required(value, "citations", "a search response");
  if (!citations.is_array()) fail("invalid type for `citations` in a search response: expected an array");
  for (const auto& citation : citations) {
    if (!citation.is_string()) fail("invalid type for a citation: expected a string");
    out.citations.push_back(citation.get<std::string>());
  }
  return out;
}

std::string request_line(std::string_view id, const WebSearchRequest& request) {
  Json rpc = Json::object();
  rpc["jsonrpc"] = "2.0";
  rpc["id"] = std::string(id);
  rpc["method"] = "web_search";
  rpc["params"] = to_json(request);
  std::string line;
  try {
    // dump() throws on text that is not valid UTF-8; the catch turns that into the Error that the
    // other failures here use.
    line = rpc.dump();
  } catch (const Json::exception& e) {
    fail(e.what());
  }
  // The newline ends the message. dump() without an indent writes no line breaks and escapes those
  // inside strings, so a query with a line break still takes a single line.
  line.push_back('\n');
  return line;
}

SearchToolRpcResponse read_reply_line(std::string_view line) {
  const Json value = json::parse_unique_members(line);
  if (!value.is_object()) fail("invalid type for a search provider response: expected an object");
  SearchToolRpcResponse out;
  // A reply may lack an id or have a null one, and out.id then stays unset; a number such as 7 is
  // refused, since request_line sends its ids as strings.
  if (const Json* id = optional_member(value, "id")) {
    if (!id->is_string()) fail("invalid type for `id`: expected a string");
    out.id = id->get<std::string>();
  }
  // Result and error are read independently, so a reply can fill both or neither; outcome_of
  // decides between them.
  if (const Json* result = optional_member(value, "result")) out.result = read_response(*result);
  if (const Json* error = optional_member(value, "error")) {
    if (!error->is_object()) fail("invalid type for `error`: expected an object");
    out.error_message = required_string(*error, "message", "a search provider error");
  }
  return out;
}

SearchOutcome outcome_of(SearchToolRpcResponse reply) {
  // The error wins: a reply with both a result and the error "x" fails with "x", and one with
  // neither fails with the text below.
  if (reply.error_message) return failure(SearchError(std::move(*reply.error_message)));
  if (reply.result) return std::move(*reply.result);
  return failure(SearchError("search provider response missing result"));
}

}  // namespace common::search
