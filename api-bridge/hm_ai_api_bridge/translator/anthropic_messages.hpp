/*
 * Declares the conversions between Anthropic messages JSON and the universal model, and the
 * translator class that offers them through the `WireTranslator` interface. Requests pass through
 * a `UniversalRequest` in both directions, while answers become universal events whether they
 * arrive complete or in chunks. The helpers under `anthropic` work on single parts such as a
 * block, a tool or a usage count, and take all they need as arguments. Only the stream functions
 * carry something from call to call, in the `EncodeState` their caller passes in.
 */
#pragma once

// The Anthropic messages wire format: tools and tool choice, content blocks
// both ways, the thinking setting, requests both ways, complete answers, and
// streams both ways.

#include "hm_ai_api_bridge/json.hpp"
#include "hm_ai_api_bridge/schema/anthropic.hpp"
#include "hm_ai_api_bridge/stream.hpp"
#include "hm_ai_api_bridge/translator.hpp"
#include "hm_ai_api_bridge/universal/model.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace hm_ai_api_bridge::translator::anthropic {

namespace tools {
json::Value empty_object_schema();
// Makes every place that must hold a schema hold an object or a boolean;
// removes no keyword.
json::Value sanitize_schema_slot(const json::Value& value, bool at_root);
// The result always has an "input_schema", even for a tool without parameters.
json::Value tool_to_anthropic(const universal::model::UniversalTool& tool);
std::optional<json::Value> server_tool_to_anthropic(const universal::model::ServerToolDeclaration& declaration);
json::Value tool_choice_to_anthropic(const universal::model::ToolChoice& choice);
// An empty result covers both a missing choice and one that is not understood.
std::optional<universal::model::ToolChoice> tool_choice_from_anthropic_value(const std::optional<json::Raw>& value);
// Matches by declared name, so the server tools of the request must be read before its tool
// choice.
std::optional<universal::model::ToolChoice> server_tool_choice_from_anthropic_value(
    const std::optional<json::Raw>& value, std::span<const universal::model::ServerToolDeclaration> declarations);
// An empty result means the entry is a web search tool or has no usable name. An entry can be
// refused by this reader and the next one alike, for instance a nameless tool of another type.
std::optional<universal::model::UniversalTool> anthropic_tool_from_value(const json::Raw& entry);
std::optional<universal::model::ServerToolDeclaration> anthropic_server_tool_from_value(const json::Raw& entry);
}  // namespace tools

namespace content {
// An unrecognised type is no error: the block comes back as Unknown.
universal::model::ContentBlock anthropic_block_to_block(const schema::anthropic::AnthropicContentBlock& block);
// One block per element; elements that are no block become unknown blocks.
std::vector<universal::model::ContentBlock> value_to_blocks(const json::Value::Array& elements);
schema::anthropic::AnthropicContentBlock block_to_anthropic_block(const universal::model::ContentBlock& block);
json::Value block_value(const universal::model::ContentBlock& block);
json::Value blocks_to_value(std::span<const universal::model::ContentBlock> blocks);

// Meant for the "source" member of a block. With neither url nor data the result is a base64
// source without a "data" member, while the file variant below writes an empty string there.
json::Value anthropic_image_source(const std::optional<std::string>& media_type, const std::optional<std::string>& url,
                                   const std::optional<std::string>& data, const json::Map& extensions);
json::Value anthropic_file_source(const std::optional<std::string>& media_type, const std::optional<std::string>& url,
                                  const std::optional<std::string>& data, const json::Map& extensions);
}  // namespace content

namespace reasoning {
// Unreadable JSON gives a default config.
universal::model::ReasoningConfig reasoning_from_anthropic_thinking(const json::Raw& thinking);
// {"type": "enabled", "budget_tokens": n}, or none.
std::optional<json::Value> anthropic_thinking_from_reasoning(const universal::model::ReasoningConfig& reasoning,
                                                             std::optional<uint64_t> max_output_tokens);
}  // namespace reasoning

std::optional<universal::model::Usage> anthropic_usage_to_universal(
    const std::optional<schema::anthropic::AnthropicUsage>& usage);
// No value means that no stop reason was given; Unknown means one was given but not recognised.
std::optional<universal::model::FinishReason> finish_from_anthropic(const std::optional<std::string>& stop_reason);

}  // namespace hm_ai_api_bridge::translator::anthropic

namespace hm_ai_api_bridge::translator::anthropic_messages {

namespace request {
universal::model::UniversalRequest decode(std::string_view body);
json::Value encode(const universal::model::UniversalRequest& request);
}  // namespace request

namespace response {
// Plain `stream::` still reaches the outer namespace here, because the nested
// `anthropic_messages::stream` is first declared below. Moved after it, this declaration would no
// longer find `UniversalEvent`.
std::vector<stream::UniversalEvent> decode(std::string_view body);
}

namespace stream::decode {
// From here on `stream` names the nested namespace, so the shared event types need their full
// path.
std::vector<hm_ai_api_bridge::stream::UniversalEvent> decode_chunk(std::string_view chunk,
                                                                   hm_ai_api_bridge::stream::EncodeState& state);
// Takes the caller's vector instead of returning a new one, so one vector can be passed for
// several chunks.
void decode_chunk_into(std::vector<hm_ai_api_bridge::stream::UniversalEvent>& out, std::string_view chunk,
                       hm_ai_api_bridge::stream::EncodeState& state);
}  // namespace stream::decode

namespace stream::encode {
std::vector<hm_ai_api_bridge::stream::WireEvent> encode(
    std::span<const hm_ai_api_bridge::stream::UniversalEvent> events, hm_ai_api_bridge::stream::EncodeState& state);
// "end_turn", ... as JSON text; null for Unknown.
std::string_view finish_to_anthropic(universal::model::FinishReason reason);
}  // namespace stream::encode

// Has no fields and only const operations, so what belongs to one stream must live in the
// `EncodeState` argument. Streams that run side by side each need their own state, even when they
// share a translator.
class AnthropicMessagesTranslator final : public WireTranslator {
 public:
  universal::model::UniversalRequest decode_request(std::string_view body) const override;
  json::Value encode_request(const universal::model::UniversalRequest& request) const override;
  std::vector<hm_ai_api_bridge::stream::UniversalEvent> decode_response(std::string_view body) const override;
  std::vector<hm_ai_api_bridge::stream::UniversalEvent> decode_stream_chunk(
      std::string_view chunk, hm_ai_api_bridge::stream::EncodeState& state) const override;
  std::vector<hm_ai_api_bridge::stream::UniversalEvent> decode_stream_end(
      hm_ai_api_bridge::stream::EncodeState& state) const override;
  std::vector<hm_ai_api_bridge::stream::WireEvent> encode_events(
      std::span<const hm_ai_api_bridge::stream::UniversalEvent> events,
      hm_ai_api_bridge::stream::EncodeState& state) const override;
};

}  // namespace hm_ai_api_bridge::translator::anthropic_messages
