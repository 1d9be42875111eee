#include "server/web_server/api_bridge/usage_tap.hpp"

#include "common/json_outside.hpp"
#include "common/time.hpp"
#include "server/web_server/api_bridge/caller.hpp"

#include <simdjson.h>

#include <array>

namespace server::web_server::api_bridge {

using common::Json;

namespace {

namespace dom = simdjson::dom;

// An answer's counts are read either from simdjson's document, which the
// usage writer takes for nearly every answer (a tree of the whole answer
// cost more than anything else the writer does), or from the house reader's,
// for the texts where the two readers could differ. Both give the same
// counts for the same text: of repeated keys the last counts.
using DomRef = std::optional<dom::element>;

const Json* member(const Json* object, std::string_view key) {
  if (!object || !object->is_object()) return nullptr;
  auto it = object->find(std::string(key));
  return it == object->end() ? nullptr : &*it;
}
bool is_object(const Json* value) { return value && value->is_object(); }
bool is_null(const Json* value) { return value && value->is_null(); }
std::optional<std::uint64_t> as_count(const Json* value) {
  if (!value || !value->is_number_unsigned()) return std::nullopt;
  return value->get<std::uint64_t>();
}
// The house reader keeps one member of a name.
template <std::size_t N>
std::array<const Json*, N> members(const Json* object, const std::array<std::string_view, N>& keys) {
  std::array<const Json*, N> found{};
  for (std::size_t i = 0; i < N; ++i) found[i] = member(object, keys[i]);
  return found;
}

DomRef member(DomRef object, std::string_view key) {
  if (!object || !object->is_object()) return std::nullopt;
  DomRef found;
  dom::object members;
  if (object->get_object().get(members) != simdjson::SUCCESS) return std::nullopt;
  for (auto field : members)
    if (field.key == key) found = field.value;
  return found;
}
// Of each name the last member, in one pass over the object: a look for
// each name went over all of the usage's members again.
template <std::size_t N>
std::array<DomRef, N> members(DomRef object, const std::array<std::string_view, N>& keys) {
  std::array<DomRef, N> found{};
  dom::object fields;
  if (!object || object->get_object().get(fields) != simdjson::SUCCESS) return found;
  for (auto field : fields)
    for (std::size_t i = 0; i < N; ++i)
      if (field.key == keys[i]) found[i] = field.value;
  return found;
}
bool is_object(DomRef value) { return value && value->is_object(); }
bool is_null(DomRef value) { return value && value->is_null(); }
std::optional<std::uint64_t> as_count(DomRef value) {
  if (!value) return std::nullopt;
  // The house reader's unsigned numbers: integers without a sign.
  std::uint64_t unsigned_count = 0;
  std::int64_t signed_count = 0;
  if (value->type() == dom::element_type::UINT64 && value->get_uint64().get(unsigned_count) == simdjson::SUCCESS)
    return unsigned_count;
  if (value->type() == dom::element_type::INT64 && value->get_int64().get(signed_count) == simdjson::SUCCESS &&
      signed_count >= 0)
    return static_cast<std::uint64_t>(signed_count);
  return std::nullopt;
}

template <class Ref>
std::optional<std::uint64_t> count(Ref object, std::string_view key) {
  return as_count(member(object, key));
}

void take(std::optional<std::uint64_t>& slot, std::optional<std::uint64_t> value) {
  if (value) slot = value;
}

void take_all(usage::Tokens& into, const usage::Tokens& from) {
  take(into.input, from.input);
  take(into.output, from.output);
  take(into.cached, from.cached);
  take(into.reasoning, from.reasoning);
}

// The counts of one answer body or stream event, as its format puts them.
template <class Ref>
usage::Tokens tokens_of(BridgeProtocol protocol, Ref value) {
  usage::Tokens t;
  switch (protocol) {
    case BridgeProtocol::OpenAiResponses:
    case BridgeProtocol::OpenAiChat: {
      Ref usage = member(value, "usage");
      if (!usage || is_null(usage)) usage = member(member(value, "response"), "usage");
      if (!is_object(usage)) return t;
      const auto [input, prompt, output, completion, input_details, prompt_details, output_details,
                  completion_details] =
          members(usage,
                  std::array<std::string_view, 8>{"input_tokens", "prompt_tokens", "output_tokens", "completion_tokens",
                                                  "input_tokens_details", "prompt_tokens_details",
                                                  "output_tokens_details", "completion_tokens_details"});
      t.input = as_count(input);
      if (!t.input) t.input = as_count(prompt);
      t.output = as_count(output);
      if (!t.output) t.output = as_count(completion);
      t.cached = count(input_details, "cached_tokens");
      if (!t.cached) t.cached = count(prompt_details, "cached_tokens");
      t.reasoning = count(output_details, "reasoning_tokens");
      if (!t.reasoning) t.reasoning = count(completion_details, "reasoning_tokens");
      return t;
    }
    case BridgeProtocol::Anthropic: {
      Ref usage = member(value, "usage");
      if (!usage) usage = member(member(value, "message"), "usage");
      if (!is_object(usage)) return t;
      const auto [input, written, read, output] =
          members(usage, std::array<std::string_view, 4>{"input_tokens", "cache_creation_input_tokens",
                                                         "cache_read_input_tokens", "output_tokens"});
      // As the translation counts it: the input with what the cache wrote and read.
      if (auto in = as_count(input)) t.input = *in + as_count(written).value_or(0) + as_count(read).value_or(0);
      t.output = as_count(output);
      t.cached = as_count(read);
      return t;
    }
    case BridgeProtocol::Gemini: {
      Ref usage = member(value, "usageMetadata");
      if (!usage) usage = member(member(value, "response"), "usageMetadata");
      if (!is_object(usage)) return t;
      const auto [prompt, candidates, cached, thoughts] =
          members(usage, std::array<std::string_view, 4>{"promptTokenCount", "candidatesTokenCount",
                                                         "cachedContentTokenCount", "thoughtsTokenCount"});
      t.input = as_count(prompt);
      t.output = as_count(candidates);
      t.cached = as_count(cached);
      t.reasoning = as_count(thoughts);
      return t;
    }
  }
  return t;
}

void read_value(BridgeProtocol protocol, const Json& value, usage::Tokens& into) {
  // A Gemini answer may come as one array of its chunks.
  if (value.is_array()) {
    for (const auto& item : value) take_all(into, tokens_of<const Json*>(protocol, &item));
    return;
  }
  take_all(into, tokens_of<const Json*>(protocol, &value));
}

void read_value(BridgeProtocol protocol, dom::element value, usage::Tokens& into) {
  dom::array items;
  if (value.get_array().get(items) == simdjson::SUCCESS) {
    for (auto item : items) take_all(into, tokens_of<DomRef>(protocol, item));
    return;
  }
  take_all(into, tokens_of<DomRef>(protocol, value));
}

// Shallower than the house reader's limit, so that simdjson never takes a
// text that the house reader refuses for its depth.
constexpr std::size_t kDomDepth = common::json_text::kMaxDepth - 8;

dom::parser& usage_parser() {
  thread_local dom::parser parser = [] {
    dom::parser p;
    // Unallocated, it would take simdjson's own depth: read_text checks.
    if (p.allocate(4096, kDomDepth) != simdjson::SUCCESS) return dom::parser();
    return p;
  }();
  return parser;
}

// Read by simdjson when nothing in the text could make the two readers
// differ; a text simdjson refuses goes to the house reader, and so does one
// with a "\\u" escape (simdjson lets a lone low surrogate through), a "-0"
// (the house reader's is no count) or a byte order mark.
void read_text(BridgeProtocol protocol, std::string_view text, usage::Tokens& into) {
  const bool plain = text.find("\\u") == std::string_view::npos && text.find("-0") == std::string_view::npos &&
                     !text.starts_with("\xEF\xBB\xBF");
  auto& parser = usage_parser();
  if (plain && parser.max_depth() == kDomDepth) {
    dom::element root;
    if (parser.parse(text.data(), text.size()).get(root) == simdjson::SUCCESS) {
      read_value(protocol, root, into);
      return;
    }
  }
  if (auto value = common::json_outside::try_parse(text)) read_value(protocol, *value, into);
}

}  // namespace

usage::Tokens usage_in_answer(BridgeProtocol protocol, std::string_view bytes, bool stream) {
  usage::Tokens out;
  if (!stream) {
    read_text(protocol, bytes, out);
    return out;
  }
  // Only events that can hold counts are parsed: their lines are found by
  // the word, in their order, as most of a stream's lines lack it. "data:"
  // holds no part of the word, so a line with it has it after the prefix.
  constexpr std::string_view kWord = "sage";
  for (std::size_t from = 0;;) {
    const auto hit = bytes.find(kWord, from);
    if (hit == std::string_view::npos) break;
    const auto before = bytes.rfind('\n', hit);
    const std::size_t start = before == std::string_view::npos ? 0 : before + 1;
    const auto end = bytes.find('\n', hit);
    std::string_view line = bytes.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    from = end == std::string_view::npos ? bytes.size() : end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.starts_with("data:")) continue;
    line.remove_prefix(5);
    read_text(protocol, line, out);
  }
  return out;
}

std::optional<std::string> agent_of_scope(const std::optional<std::string>& scope) {
  if (!scope) return std::nullopt;
  for (auto client : kScopeClients)
    if (scope->size() > client.size() && scope->starts_with(client) && (*scope)[client.size()] == '-')
      return std::string(client);
  return std::nullopt;
}

UsageTap::UsageTap(std::shared_ptr<usage::UsageLog> log, usage::UsageEntry entry, BridgeProtocol upstream)
    : log_(std::move(log)), entry_(std::move(entry)), upstream_(upstream) {}

UsageTap::UsageTap(UsageTap&& other) noexcept
    : log_(std::move(other.log_)),
      entry_(std::move(other.entry_)),
      upstream_(other.upstream_),
      head_(std::move(other.head_)),
      tail_(std::move(other.tail_)),
      bytes_(other.bytes_),
      whole_(other.whole_) {
  other.log_.reset();
}

UsageTap::~UsageTap() {
  if (!log_) return;
  entry_.at_ms = common::time::unix_millis_now();
  // No answer came (an error, a client gone early): nothing spent that we know of.
  if (!bytes_) return;
  auto bytes = std::move(head_);
  if (!tail_.empty()) {
    bytes += "\n\n";
    bytes += tail_;
  }
  const bool stream = entry_.streamed && !whole_;
  log_->record(std::move(entry_), [protocol = upstream_, bytes = std::move(bytes), stream](usage::UsageEntry& entry) {
    entry.tokens = usage_in_answer(protocol, bytes, stream);
  });
}

void UsageTap::see_bytes(std::string_view bytes) {
  bytes_ = true;
  if (head_.size() < kKeptBytes) {
    const auto room = std::min(kKeptBytes - head_.size(), bytes.size());
    head_.append(bytes.substr(0, room));
    bytes.remove_prefix(room);
  }
  if (bytes.empty()) return;
  tail_.append(bytes);
  if (tail_.size() > 2 * kKeptBytes) tail_.erase(0, tail_.size() - kKeptBytes);
}

}  // namespace server::web_server::api_bridge
