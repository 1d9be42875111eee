/*
 * Gives a model the host's web search in place of a provider's server-side one. The request is
 * first rewritten so that the search declaration becomes an ordinary function tool, and the
 * declaration's settings are kept as defaults. After a model response, the calls to that tool are
 * collected, run one by one and appended to the same request as tool results. The append step
 * reports true when the request is ready for another round and false when the response holds no
 * host search call. The growing request carries the conversation from round to round.
 */
#include "server/web_server/api_bridge/web_search.hpp"

#include "common/logging.hpp"
#include "common/unicode.hpp"
#include "common/utf8.hpp"

#include <algorithm>
#include <utility>

namespace server::web_server::api_bridge::server_tools {

namespace um = hm_ai_api_bridge::universal::model;
namespace json = hm_ai_api_bridge::json;
namespace logging = common::logging;
using common::search::WebSearchRequest;
using json::Value;

namespace {

auto web_search_logger() { return logging::get("server::web_server::api_bridge::server_tools"); }

constexpr const char* kToolDescription =
    "Search the web through the Hollowmere host when the upstream model provider does not support native server-side "
    "web search.";

// Detection, removal and the tool choice all use this one test, so they agree on what counts as a
// search tool.
bool is_search_kind(um::ServerToolKind kind) {
  return kind == um::ServerToolKind::WebSearch || kind == um::ServerToolKind::XSearch;
}

// Provider settings and model arguments may be malformed; a parse failure becomes a default value
// here instead of an exception that would end the call.
Value parsed(const json::Raw& raw) {
  try {
    return Value::from(raw);
  } catch (const std::exception&) {
    return Value();
  }
}

Value string_schema_items() {
  Value items = Value::object();
  items.set("type", "string");
  return items;
}

// The property names must stay in step with the keys that search_request_from_tool_arguments
// reads, or the model's values would be ignored. Only the query is required; what the model leaves
// out comes from the conversation's defaults.
Value tool_parameters() {
  Value query = Value::object();
  query.set("type", "string");
  query.set("description", "The web search query.");
  Value max_results = Value::object();
  max_results.set("type", "integer");
  max_results.set("minimum", 1);
  max_results.set("maximum", 20);
  max_results.set("description", "Maximum number of normalized search results to return per enabled source.");
  Value include = Value::object();
  include.set("type", "array");
  include.set("items", string_schema_items());
  include.set("description", "Optional domains to prefer or restrict to.");
  Value exclude = Value::object();
  exclude.set("type", "array");
  exclude.set("items", string_schema_items());
  exclude.set("description", "Optional domains to exclude.");
  Value context = Value::object();
  context.set("type", "string");
  context.set("enum", Value(Value::Array{Value("low"), Value("medium"), Value("high")}));
  context.set("description", "Provider-style context size hint.");
  Value properties = Value::object();
  properties.set("query", std::move(query));
  properties.set("max_results", std::move(max_results));
  properties.set("include_domains", std::move(include));
  properties.set("exclude_domains", std::move(exclude));
  properties.set("search_context_size", std::move(context));
  Value schema = Value::object();
  schema.set("type", "object");
  schema.set("properties", std::move(properties));
  schema.set("required", Value(Value::Array{Value("query")}));
  schema.set("additionalProperties", false);
  return schema;
}

// The first of the keys that is present decides alone.
const Value* first_present(const Value& object, std::initializer_list<std::string_view> keys) {
  for (auto key : keys)
    if (const Value* found = object.find(key)) return found;
  return nullptr;
}

// A present key that holds no count hides the later ones: with max_results set to "ten" and
// num_results to 5, the result is nullopt, not 5.
std::optional<std::uint64_t> max_results_of(const Value& object) {
  const Value* found = first_present(object, {"max_results", "maxResults", "num_results"});
  if (!found) return std::nullopt;
  return found->as_u64();
}

// Characters allowed for the snippet and for the content of each result, counted separately. An
// absent or unknown size is treated like medium.
std::size_t content_limit(const std::optional<std::string>& context_size) {
  if (context_size == "low") return 320;
  if (context_size == "high") return 1600;
  return 800;
}

// The error is put as JSON text because it becomes the content of a tool result that the model
// reads.
std::string failure_output(std::string_view error) {
  Value out = Value::object();
  out.set("provider", "hollowmere");
  out.set("error", error);
  return out.text();
}

}  // namespace

// Changes nothing, so it can be asked before prepare_web_search_fallback rewrites the request.
bool request_needs_web_search_fallback(const UniversalRequest& request) {
  return std::any_of(request.server_tools.begin(), request.server_tools.end(),
                     [](const um::ServerToolDeclaration& d) { return is_search_kind(d.kind); });
}

// Tells a missing list from an empty one: no array gives nullopt, while an array without usable
// text gives an empty vector, which callers take as given. Entries that are not strings or are
// blank are skipped, so [" a.com ", "", 5] gives just "a.com".
std::optional<std::vector<std::string>> string_array_field(const Value& object, std::string_view key) {
  const Value* found = object.find(key);
  if (!found || !found->as_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& element : *found->as_array()) {
    const std::string* text = element.as_string();
    if (!text) continue;
    const auto trimmed = common::unicode::trim(*text);
    if (!trimmed.empty()) out.emplace_back(trimmed);
  }
  return out;
}

// Rewrites the request in place, and leaves it untouched when no search tool is declared. Where
// several are declared, the first one's settings count and all of them are removed.
std::optional<WebSearchFallback> prepare_web_search_fallback(UniversalRequest& request) {
  auto declared = std::find_if(request.server_tools.begin(), request.server_tools.end(),
                               [](const um::ServerToolDeclaration& d) { return is_search_kind(d.kind); });
  if (declared == request.server_tools.end()) return std::nullopt;
  WebSearchFallback fallback;
  // Saved before streaming is switched off below; it is the record of what the client asked for.
  fallback.original_stream = request.stream;
  // Must be read before the erase below, which invalidates the iterator.
  const Value settings = parsed(declared->config);
  auto& defaults = fallback.search_defaults;
  // allowed_domains counts only when include_domains is no array; an empty include_domains array
  // still wins.
  if (auto include = string_array_field(settings, "include_domains")) {
    defaults.include_domains = std::move(*include);
  } else if (auto allowed = string_array_field(settings, "allowed_domains")) {
    defaults.include_domains = std::move(*allowed);
  }
  if (auto exclude = string_array_field(settings, "exclude_domains")) defaults.exclude_domains = std::move(*exclude);
  defaults.max_results = max_results_of(settings);
  if (const Value* size = first_present(settings, {"search_context_size", "searchContextSize"}))
    if (const std::string* text = size->as_string()) defaults.search_context_size = *text;

  // The host tool takes the provider's place: an upstream that could run
  // the provider's own tool must not get both.
  std::erase_if(request.server_tools, [](const um::ServerToolDeclaration& d) { return is_search_kind(d.kind); });
  // A tool already present under the host's name is kept as it is, since two tools of one name
  // could not be told apart in the model's calls.
  const bool present = std::any_of(request.tools.begin(), request.tools.end(),
                                   [](const um::UniversalTool& t) { return t.name == kHostSearchToolName; });
  if (!present) {
    um::UniversalTool tool;
    tool.name = std::string(kHostSearchToolName);
    tool.description = kToolDescription;
    tool.parameters = tool_parameters().raw();
    tool.strict = false;
    request.tools.push_back(std::move(tool));
  }
  // A choice that forces the removed search tool would name something no longer in the request, so
  // it is pointed at the host tool. Other choices stay.
  if (request.tool_choice) {
    if (const auto* server = std::get_if<um::tool_choice::ServerTool>(&*request.tool_choice);
        server && is_search_kind(server->kind))
      request.tool_choice = um::tool_choice::Function{std::string(kHostSearchToolName)};
  }
  // The tool calls are collected from a complete response, so the upstream must not stream.
  request.stream = false;
  return fallback;
}

// Looks both at calls that are items of their own and at calls inside message content, and keeps
// their order. Calls to other tools are only flagged, which is enough for the caller to refuse a
// mixture.
CollectedCalls collect_host_tool_calls(const UniversalResponse& response) {
  CollectedCalls out;
  const auto take = [&](const std::string& id, const std::string& name, const json::Raw& arguments) {
    if (name == kHostSearchToolName) {
      out.host.push_back(HostToolCall{id, arguments});
    } else {
      out.other = true;
    }
  };
  for (const auto& item : response.items) {
    if (const auto* call = item.get<um::item::ToolCall>()) {
      take(call->id, call->name, call->arguments);
    } else if (const auto* message = item.get<um::item::Message>()) {
      for (const auto& block : message->content)
        if (const auto* call = block.get<um::block::ToolCall>()) take(call->id, call->name, call->arguments);
    }
  }
  return out;
}

// The model's arguments override the defaults field by field. With defaults of 5 results and one
// excluded domain, a query " rust " with max_results 3 searches for "rust" with 3 results and the
// same exclusion.
WebSearchRequest search_request_from_tool_arguments(const WebSearchRequest& defaults, const HostToolCall& call) {
  WebSearchRequest out = defaults;
  const Value arguments = parsed(call.arguments);
  // Arguments that are no JSON object leave the defaults as the whole request.
  if (!arguments.is_object()) return out;
  if (const Value* query = arguments.find("query"); query && query->as_string()) {
    const auto trimmed = common::unicode::trim(*query->as_string());
    if (!trimmed.empty()) out.query = std::string(trimmed);
  }
  // A count the model gave that is no count leaves the conversation's own.
  if (auto wanted = max_results_of(arguments)) out.max_results = wanted;
  // A list from the model replaces the default list and is not merged with it.
  if (auto include = string_array_field(arguments, "include_domains")) {
    out.include_domains = std::move(*include);
  } else if (auto allowed = string_array_field(arguments, "allowed_domains")) {
    out.include_domains = std::move(*allowed);
  }
  if (auto exclude = string_array_field(arguments, "exclude_domains")) out.exclude_domains = std::move(*exclude);
  if (const Value* size = first_present(arguments, {"search_context_size", "searchContextSize"}))
    if (const std::string* text = size->as_string()) out.search_context_size = *text;
  return out;
}

// Folds each run of white space to one space and shortens to the maximum with trailing dots. Blank
// text sets no key at all, so the model sees no empty fields.
void insert_non_empty(Value& object, std::string_view key, std::string_view value, std::size_t maximum) {
  std::string folded;
  for (auto word : common::unicode::split_white_space(value)) {
    if (!folded.empty()) folded.push_back(' ');
    folded.append(word);
  }
  if (folded.empty()) return;
  // Characters, not bytes: a cut never splits one.
  std::size_t count = 0;
  // Byte offset at which the character numbered `keep` starts. With a maximum of 5, "abcdefg" has
  // keep 2 and becomes "ab..."; with a two-byte first letter the offset would be 3.
  std::size_t keep_bytes = 0;
  const std::size_t keep = maximum < 3 ? 0 : maximum - 3;
  for (std::size_t i = 0; i < folded.size(); ++count) {
    if (count == keep) keep_bytes = i;
    // At least one byte is stepped over, so the loop ends whatever length is reported.
    i += std::max<std::size_t>(1, common::utf8::sequence_length(folded, i));
  }
  // Text of exactly the maximum stays whole; the three dots count towards the maximum only when
  // something is cut.
  if (count > maximum) {
    folded.resize(keep_bytes);
    folded += "...";
  }
  object.set(key, std::move(folded));
}

// Builds the JSON text the model reads as the tool's output. Each result gets an entry numbered
// from 1, even if its text fields are blank, and absent scores or dates leave their keys out.
std::string search_tool_result_content(const common::search::WebSearchResponse& response,
                                       const WebSearchRequest& request) {
  const std::size_t limit = content_limit(request.search_context_size);
  Value results = Value::array();
  std::uint64_t index = 1;
  for (const auto& result : response.results) {
    Value entry = Value::object();
    entry.set("index", index++);
    insert_non_empty(entry, "title", result.title);
    insert_non_empty(entry, "url", result.url);
    insert_non_empty(entry, "source", result.source);
    insert_non_empty(entry, "snippet", result.snippet, limit);
    insert_non_empty(entry, "content", result.content, limit);
    if (result.score) entry.set("score", *result.score);
    if (result.published_date) insert_non_empty(entry, "publishedDate", *result.published_date);
    results.as_array()->push_back(std::move(entry));
  }
  Value citations = Value::array();
  for (const auto& citation : response.citations) citations.as_array()->push_back(Value(citation));
  Value out = Value::object();
  out.set("provider", response.provider);
  out.set("query", response.query);
  out.set("results", std::move(results));
  out.set("citations", std::move(citations));
  return out.text();
}

// A missing runtime is reported as a failed outcome, not thrown, so the model can be told of it
// like any other search failure. Failures from the runtime are logged and passed on unchanged.
boost::asio::awaitable<common::search::SearchOutcome> HostWebSearchProvider::search(WebSearchRequest request) {
  if (!runtime_) co_return common::failure(common::search::SearchError("search provider runtime is not running"));
  auto outcome = co_await runtime_->search(std::move(request));
  if (!outcome.ok())
    web_search_logger()->warn("{}", logging::with_fields("supervised hm-search-tool failed",
                                                         {logging::display("error", outcome.error().what())}));
  co_return outcome;
}

// The request, defaults, provider and record are held by reference or pointer across suspensions,
// so they must outlive the awaited call; the response is owned here and its items are moved out.
boost::asio::awaitable<AppendOutcome> append_web_search_results(UniversalRequest& request, UniversalResponse response,
                                                                const WebSearchRequest& defaults,
                                                                HostWebSearchProvider& provider,
                                                                const ActiveBridgeRecord* record, std::uint64_t round) {
  auto calls = collect_host_tool_calls(response);
  // Tested before the mixture: a response with only other tools' calls gives false and leaves the
  // request alone.
  if (calls.host.empty()) co_return AppendOutcome(false);
  // The host has no results for the other tools' calls, so a mixture is refused before the request
  // is changed.
  if (calls.other) co_return http::refuse(http::Status::bad_gateway, std::string(kMixedCalls));
  // The model's own turn goes in ahead of the results, as each result refers by id to a call made
  // in it.
  for (auto& item : response.items) request.items.push_back(std::move(item));
  for (const auto& call : calls.host) {
    auto search_request = search_request_from_tool_arguments(defaults, call);
    common::Json payload = common::Json::object();
    payload["round"] = round;
    payload["toolCallId"] = call.id;
    payload["request"] = common::search::to_json(search_request);
    // Passed as a copy, because the request is needed again for the content limit.
    auto outcome = co_await provider.search(search_request);
    std::string output;
    if (outcome.ok()) {
      output = search_tool_result_content(*outcome, search_request);
      payload["response"] = common::search::to_json(*outcome);
    } else {
      // A failed search does not end the round: the model gets the error as a result marked
      // is_error and can still answer.
      output = failure_output(outcome.error().what());
      payload["error"] = outcome.error().what();
    }
    if (record) record->search(payload);
    um::item::ToolResult result;
    result.tool_call_id = call.id;
    result.content.push_back(um::ContentBlock(um::block::Text{std::move(output)}));
    result.is_error = !outcome.ok();
    request.items.push_back(um::UniversalItem(std::move(result)));
  }
  // A choice still forcing the search tool would make the model search again in the next round
  // instead of answering.
  request.tool_choice = um::tool_choice::Auto{};
  co_return AppendOutcome(true);
}

}  // namespace server::web_server::api_bridge::server_tools
