#pragma once

// The Anthropic messages wire records: request, message, content, system
// prompt, complete answer, usage, stream event and delta, and the content
// block. Each object record keeps the members it does not name in `extra`,
// ordered by key. Records are read from JSON text (`read<T>`); a failure
// throws common::record::ReadError with the reader's text.

#include "hm_ai_api_bridge/json.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace hm_ai_api_bridge::schema::anthropic {

using json::Map;
using json::Raw;

// One flat record for blocks of every kind; the reader checks no combination.
struct AnthropicContentBlock {
  std::string type;
  std::optional<std::string> text;
  std::optional<Raw> source;
  std::optional<std::string> id;
  std::optional<std::string> name;
  std::optional<Raw> input;
  std::optional<std::string> tool_use_id;
  std::optional<Raw> content;
  std::optional<std::string> thinking;
  std::optional<std::string> signature;
  Map extra;
};

// A text, a list of blocks, or any other value kept as it came (null, or an
// array with an element that is no block, kept whole).
struct AnthropicContent {
  using Blocks = std::vector<AnthropicContentBlock>;
  std::variant<std::string, Blocks, Raw> value;

  const std::string* text() const { return std::get_if<std::string>(&value); }
  const Blocks* blocks() const { return std::get_if<Blocks>(&value); }
  const Raw* other() const { return std::get_if<Raw>(&value); }
};

// The system prompt: the same three forms.
struct AnthropicSystem : AnthropicContent {};

struct AnthropicMessage {
  std::string role;
  AnthropicContent content;
  Map extra;
};

struct AnthropicMessagesRequest {
  std::optional<std::string> model;
  std::optional<uint64_t> max_tokens;
  std::vector<AnthropicMessage> messages;
  std::optional<AnthropicSystem> system;
  std::vector<Raw> tools;
  std::optional<Raw> tool_choice;
  std::optional<bool> stream;
  std::optional<double> temperature;
  std::optional<double> top_p;
  std::optional<Raw> thinking;
  Map extra;
};

struct AnthropicUsage {
  std::optional<uint64_t> input_tokens;
  std::optional<uint64_t> output_tokens;
  std::optional<uint64_t> cache_creation_input_tokens;
  std::optional<uint64_t> cache_read_input_tokens;
  Map extra;
};

struct AnthropicMessagesResponse {
  std::optional<std::string> id;
  std::optional<std::string> model;
  std::optional<std::string> role;
  std::vector<AnthropicContentBlock> content;
  std::optional<std::string> stop_reason;
  std::optional<std::string> stop_sequence;
  std::optional<AnthropicUsage> usage;
  Map extra;
};

struct AnthropicDelta {
  std::optional<std::string> type;
  std::optional<std::string> text;
  std::optional<std::string> thinking;
  std::optional<std::string> partial_json;  // unparsed
  std::optional<std::string> stop_reason;
  std::optional<std::string> stop_sequence;
  Map extra;
};

// An error event's "error" object lands in `extra`.
struct AnthropicStreamEvent {
  std::optional<std::string> type;
  std::optional<uint64_t> index;
  std::optional<AnthropicDelta> delta;
  std::optional<AnthropicContentBlock> content_block;
  std::optional<AnthropicMessagesResponse> message;
  std::optional<AnthropicUsage> usage;
  Map extra;
};

// Reads one record from JSON text; defined for every record above but the
// two content choices, which are read only as members.
template <class T>
T read(std::string_view text);

void write(json::Writer& w, const AnthropicContentBlock& block);
void write(json::Writer& w, const AnthropicContent& content);

template <class T>
std::string to_text(const T& record) {
  std::string out;
  json::Writer w(out);
  write(w, record);
  return out;
}

}  // namespace hm_ai_api_bridge::schema::anthropic
