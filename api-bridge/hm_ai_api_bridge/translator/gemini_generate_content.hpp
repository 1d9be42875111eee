#pragma once

// The Gemini generateContent wire format, read and written as plain JSON:
// parts and blocks, function declarations and the tool config, requests
// both ways, complete answers both ways, and streams both ways. Members are
// read in camelCase, else snake_case; only camelCase is written.

#include "hm_ai_api_bridge/json.hpp"
#include "hm_ai_api_bridge/stream.hpp"
#include "hm_ai_api_bridge/translator.hpp"
#include "hm_ai_api_bridge/universal/model.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace hm_ai_api_bridge::translator::gemini_generate_content {

namespace shared {

// The camelCase member when present, whatever it holds; else the snake_case one.
const json::Value* field(const json::Value& object, std::string_view camel, std::string_view snake);

namespace content {
// Stands in for a signature nobody gave: the provider skips its check.
inline constexpr std::string_view kSkipSignature = "skip_thought_signature_validator";

std::vector<universal::model::ContentBlock> gemini_part_to_blocks(const json::Value& part);
json::Value blocks_to_gemini_parts(std::span<const universal::model::ContentBlock> blocks);
json::Value function_call_part_with_signature(const std::optional<std::string>& id, std::string_view name,
                                              json::Value arguments, const std::optional<std::string>& signature);
json::Value function_response_part(const std::optional<std::string>& id, const std::optional<std::string>& name,
                                   std::span<const universal::model::ContentBlock> blocks, bool is_error);
std::string gemini_function_response_id(const json::Value& value);
std::optional<std::string> thought_signature_from_extensions(const json::Map& extensions);

// Gemini names no calls: the bridge names a call without "id" after its
// function and its place among that function's calls ("read_1"). Such ids
// are never sent to Gemini.
std::string made_up_call_id(std::string_view name, uint64_t place);
bool is_made_up_call_id(std::string_view id, std::string_view name);
// The function a made-up id names, for a response whose call is unknown.
std::optional<std::string_view> made_up_call_name(std::string_view id);
}  // namespace content

namespace tools {
json::Value empty_object_schema();
json::Value tools_to_gemini(std::span<const universal::model::UniversalTool> tools);
json::Value sanitize_gemini_parameters(const json::Value* value);
json::Value sanitize_gemini_schema(const json::Value& value, bool at_root);
json::Value tool_choice_to_gemini(const universal::model::ToolChoice& choice);
std::optional<universal::model::ToolChoice> decode_tool_choice(const json::Value* config);
std::vector<universal::model::UniversalTool> decode_tools(const json::Value* tools);
}  // namespace tools

namespace mapping {
universal::model::FinishReason finish_reason_from_gemini(std::string_view text);
std::string_view finish_reason_to_gemini(universal::model::FinishReason reason);
void usage_to_gemini(json::Writer& w, const universal::model::Usage& usage);
std::optional<universal::model::Usage> usage_from_gemini(const json::Value* usage_metadata);
}  // namespace mapping

namespace route {
void attach_route_metadata(json::Value& body, std::string_view model, bool stream);
void strip_route_metadata(json::Value& body);
}  // namespace route

}  // namespace shared

namespace request {
universal::model::UniversalRequest decode_request(std::string_view body);
json::Value encode_request(const universal::model::UniversalRequest& request);
}  // namespace request

namespace response {
std::vector<stream::UniversalEvent> decode_response(std::string_view body);
json::Value encode_response(std::span<const stream::UniversalEvent> events);
}  // namespace response

namespace stream {
std::vector<hm_ai_api_bridge::stream::UniversalEvent> decode_stream_chunk(std::string_view chunk,
                                                                          hm_ai_api_bridge::stream::EncodeState& state);
std::vector<hm_ai_api_bridge::stream::WireEvent> encode_stream_events(
    std::span<const hm_ai_api_bridge::stream::UniversalEvent> events, hm_ai_api_bridge::stream::EncodeState& state);
}  // namespace stream

class GeminiGenerateContentTranslator final : public WireTranslator {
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

}  // namespace hm_ai_api_bridge::translator::gemini_generate_content
