#pragma once

// The OpenAI wire records, chat completions and responses, as the bridge reads
// them (and writes the few that it writes back). Each object record keeps the
// members it does not name in `extra`, ordered by key, and its writer puts
// them back after the named ones.
//
// Records are read from JSON text (`read<T>`); a failure throws
// common::record::ReadError with the reader's text ("missing field `role`",
// "invalid type: null, expected a sequence").

#include "hm_ai_api_bridge/json.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace hm_ai_api_bridge::schema::openai {

using json::Map;
using json::Raw;

struct OpenAiImageUrl {
  std::string url;
  std::optional<std::string> detail;
  Map extra;
};

struct OpenAiContentPart {
  std::string type;
  std::optional<std::string> text;
  std::optional<OpenAiImageUrl> image_url;
  std::optional<std::string> input_text;
  std::optional<std::string> output_text;
  std::optional<Raw> input_image;
  std::optional<Raw> file;
  std::optional<std::string> refusal;
  Map extra;
};

// Message content: a text, a list of parts, null, or any other value kept as
// it came (an array with an element that is no part is kept whole).
struct OpenAiContent {
  using Null = std::monostate;
  using Parts = std::vector<OpenAiContentPart>;
  std::variant<std::string, Parts, Null, Raw> value;

  const std::string* text() const { return std::get_if<std::string>(&value); }
  const Parts* parts() const { return std::get_if<Parts>(&value); }
  bool is_null() const { return std::holds_alternative<Null>(value); }
  const Raw* other() const { return std::get_if<Raw>(&value); }
};

struct OpenAiUsage {
  std::optional<uint64_t> prompt_tokens;
  std::optional<uint64_t> completion_tokens;
  std::optional<uint64_t> total_tokens;
  std::optional<uint64_t> input_tokens;
  std::optional<uint64_t> output_tokens;
  Map extra;
};

struct OpenAiReasoning {
  std::optional<std::string> effort;
  std::optional<Raw> summary;
  Map extra;
};

struct ChatFunctionCall {
  std::optional<std::string> name;
  std::optional<std::string> arguments;  // as the wire carries them, unparsed
  Map extra;
};

struct ChatToolCall {
  std::optional<uint64_t> index;
  std::optional<std::string> id;
  std::optional<std::string> type;
  std::optional<ChatFunctionCall> function;
  Map extra;
};

struct ChatMessage {
  std::string role;
  std::optional<OpenAiContent> content;
  std::optional<std::string> name;
  std::optional<std::string> tool_call_id;
  std::vector<ChatToolCall> tool_calls;
  Map extra;
};

struct ChatMessageDelta {
  std::optional<std::string> role;
  std::optional<OpenAiContent> content;
  std::vector<ChatToolCall> tool_calls;
  std::optional<std::string> refusal;
  Map extra;
};

struct ChatCompletionRequest {
  std::optional<std::string> model;
  std::vector<ChatMessage> messages;
  std::vector<Raw> tools;
  std::optional<Raw> tool_choice;
  std::optional<bool> stream;
  std::optional<double> temperature;
  std::optional<double> top_p;
  std::optional<uint64_t> max_tokens;
  std::optional<uint64_t> max_completion_tokens;
  Map extra;
};

struct ChatChoice {
  std::optional<uint64_t> index;
  std::optional<ChatMessage> message;
  std::optional<ChatMessageDelta> delta;
  std::optional<std::string> finish_reason;
  Map extra;
};

// A complete answer and a streamed chunk have the same members.
struct ChatCompletionBody {
  std::optional<std::string> id;
  std::optional<std::string> model;
  std::vector<ChatChoice> choices;
  std::optional<OpenAiUsage> usage;
  Map extra;
};
struct ChatCompletionResponse : ChatCompletionBody {};
struct ChatCompletionChunk : ChatCompletionBody {};

// ---- responses ----

struct ResponsesItem {
  std::optional<std::string> id;
  std::optional<std::string> type;
  std::optional<std::string> role;
  std::optional<OpenAiContent> content;
  std::optional<std::string> call_id;
  std::optional<std::string> name;
  std::optional<Raw> arguments;  // unparsed, even when it is a string
  std::optional<Raw> output;
  Map extra;
};

// A request's input: a text, a list of items, null, or any other value kept
// as it came (an array with an element that is no item is kept whole).
struct ResponsesInput {
  using Null = std::monostate;
  using Items = std::vector<ResponsesItem>;
  std::variant<std::string, Items, Null, Raw> value;

  const std::string* text() const { return std::get_if<std::string>(&value); }
  const Items* items() const { return std::get_if<Items>(&value); }
  const Raw* other() const { return std::get_if<Raw>(&value); }
};

struct ResponsesRequest {
  std::optional<std::string> model;
  std::optional<ResponsesInput> input;
  std::optional<OpenAiContent> instructions;
  std::vector<Raw> tools;
  std::optional<Raw> tool_choice;
  std::optional<bool> stream;
  std::optional<double> temperature;
  std::optional<double> top_p;
  std::optional<uint64_t> max_output_tokens;
  std::optional<OpenAiReasoning> reasoning;
  Map extra;
};

struct ResponsesResponse {
  std::optional<std::string> id;
  std::optional<std::string> model;
  std::optional<std::string> status;
  std::vector<ResponsesItem> output;
  std::optional<OpenAiUsage> usage;
  std::optional<Raw> error;
  Map extra;
};

struct ResponsesStreamEvent {
  std::optional<std::string> type;
  std::optional<uint64_t> sequence_number;
  std::optional<std::string> item_id;
  std::optional<size_t> output_index;
  std::optional<size_t> content_index;
  std::optional<Raw> delta;
  std::optional<ResponsesResponse> response;
  std::optional<ResponsesItem> item;
  std::optional<Raw> error;
  Map extra;
};

// ---- reading ----

// Reads one record from JSON text. Defined for every record above but
// OpenAiContent and ResponsesInput, which are read only as members.
template <class T>
T read(std::string_view text);
// A streamed chat chunk as its stream decoder reads it: checked as
// read<ChatCompletionChunk> checks it, but of the members no record names
// only those the decoder looks at are kept (the chunk's "error", a delta's
// "reasoning_content"); the rest would be copied for every chunk and
// dropped unread.
ChatCompletionChunk read_stream_chunk(std::string_view text);
// A responses stream event as its decoder reads it, in the same way: of the
// members no record names only "text" and "arguments" are kept.
ResponsesStreamEvent read_decoded_stream_event(std::string_view text);

// The image reference of a part's "image_url" (text of the member's value):
// absent for null, a string as the URL, an object with a string "url" (or,
// lacking one, "image_url"); anything else fails.
std::optional<OpenAiImageUrl> deserialize_openai_image_url(std::string_view text);

// ---- writing ----

void write(json::Writer& w, const OpenAiImageUrl& image_url);
void write(json::Writer& w, const OpenAiContentPart& part);
void write(json::Writer& w, const OpenAiContent& content);
void write(json::Writer& w, const ChatFunctionCall& function);
void write(json::Writer& w, const ChatToolCall& call);
void write(json::Writer& w, const ChatMessage& message);
void write(json::Writer& w, const ResponsesItem& item);

// The compact JSON text of one written record.
template <class T>
std::string to_text(const T& record) {
  std::string out;
  json::Writer w(out);
  write(w, record);
  return out;
}

}  // namespace hm_ai_api_bridge::schema::openai
