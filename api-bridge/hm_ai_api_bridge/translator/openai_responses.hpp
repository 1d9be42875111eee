/*
 * Sorts the conversions by direction and puts one translator class in front of them. The
 * directions share helpers: the stream decoder hands whole items to push_response_item_events,
 * which in turn reads reasoning text with text_from_openai_content. The class declares no data
 * members, so whatever a stream has to remember passes through the EncodeState that the caller
 * supplies. The events of one stream must be decoded in order against the same state.
 */
#pragma once

// The OpenAI responses wire format: requests both ways, complete answers,
// and streams both ways.

#include "hm_ai_api_bridge/json.hpp"
#include "hm_ai_api_bridge/schema/openai.hpp"
#include "hm_ai_api_bridge/stream.hpp"
#include "hm_ai_api_bridge/translator.hpp"
#include "hm_ai_api_bridge/universal/model.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace hm_ai_api_bridge::translator::openai_responses {

namespace hs = hm_ai_api_bridge::stream;

namespace request {
universal::model::UniversalRequest decode(std::string_view body);
json::Value encode(const universal::model::UniversalRequest& request);
// An item that fits no universal kind becomes a Raw item, which universal_item_to_response_item
// writes back as it was kept.
universal::model::UniversalItem item_to_universal(schema::openai::ResponsesItem item);
json::Value universal_item_to_response_item(const universal::model::UniversalItem& item);
json::Value::Array blocks_to_value(std::span<const universal::model::ContentBlock> blocks);
// Wraps each value as raw JSON in an Unknown block and does not look at its type, so nothing in it
// is lost.
std::vector<universal::model::ContentBlock> value_to_blocks(std::span<const json::Value> values);
// The texts of text and reasoning content joined without separator;
// nothing when there is none.
std::optional<std::string> text_from_openai_content(const std::optional<schema::openai::OpenAiContent>& content);
}  // namespace request

namespace response {
std::vector<hs::UniversalEvent> decode(std::string_view body);
// Appends to out without clearing it. The position is the item's place in the output list: it
// completes the id of a message that has none and is the index of a reasoning delta.
void push_response_item_events(std::vector<hs::UniversalEvent>& out, const std::optional<std::string>& response_id,
                               size_t position, schema::openai::ResponsesItem item);
// The finish of an incomplete answer by its "incomplete_details": a
// content filter, else the token limit.
universal::model::FinishReason incomplete_reason(const json::Map& response_extra);
}  // namespace response

namespace stream::decode {
std::vector<hs::UniversalEvent> decode_chunk(std::string_view event, hs::EncodeState& state);
// Appends zero or more events: a wire event that repeats what deltas already gave adds none, so a
// caller cannot count on one result per call.
void decode_chunk_into(std::vector<hs::UniversalEvent>& out, std::string_view event, hs::EncodeState& state);
// The first use of a pair hands out a number and writes it to the state, so even a mere lookup may
// change the state.
uint64_t response_content_index(hs::EncodeState& state, uint64_t output_index, uint64_t content_index);
}  // namespace stream::decode

namespace stream::encode {
namespace response {
std::string response_message_id(const hs::EncodeState& state);
std::string response_reasoning_id(const hs::EncodeState& state);
json::Value response_output_item(const hs::EncodeState& state);
json::Value response_reasoning_output_item(const hs::EncodeState& state);
json::Value response_shell(const hs::EncodeState& state, std::string_view status,
                           const std::optional<universal::model::Usage>& usage);
void ensure_response_reasoning_started(hs::EncodeState& state, std::vector<hs::WireEvent>& out);
namespace tool {
std::string response_tool_name(const hs::EncodeState& state, std::string_view id);
std::string response_tool_item_id(std::string_view id);
std::string response_tool_arguments(const hs::EncodeState& state, std::string_view id);
uint64_t response_tool_output_index(const hs::EncodeState& state, std::string_view id);
json::Value response_tool_output_item(const hs::EncodeState& state, std::string_view id);
void ensure_response_tool_started(hs::EncodeState& state, std::vector<hs::WireEvent>& out, std::string_view id,
                                  const std::optional<std::string>& name, std::optional<uint64_t> content_index);
void finish_response_tool(hs::EncodeState& state, std::vector<hs::WireEvent>& out, std::string_view id);
void finish_all_response_tools(hs::EncodeState& state, std::vector<hs::WireEvent>& out);
}  // namespace tool
}  // namespace response

std::vector<hs::WireEvent> encode(std::span<const hs::UniversalEvent> events, hs::EncodeState& state);
void encode_into(std::vector<hs::WireEvent>& out, const hs::UniversalEvent& event, hs::EncodeState& state);
}  // namespace stream::encode

// Its methods are const and it has no fields, so two streams are kept apart only by giving each
// its own EncodeState.
class OpenAiResponsesTranslator final : public WireTranslator {
 public:
  universal::model::UniversalRequest decode_request(std::string_view body) const override;
  json::Value encode_request(const universal::model::UniversalRequest& request) const override;
  std::vector<hs::UniversalEvent> decode_response(std::string_view body) const override;
  std::vector<hs::UniversalEvent> decode_stream_chunk(std::string_view chunk, hs::EncodeState& state) const override;
  std::vector<hs::UniversalEvent> decode_stream_end(hs::EncodeState& state) const override;
  std::vector<hs::WireEvent> encode_events(std::span<const hs::UniversalEvent> events,
                                           hs::EncodeState& state) const override;
};

}  // namespace hm_ai_api_bridge::translator::openai_responses
