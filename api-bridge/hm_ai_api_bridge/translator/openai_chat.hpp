#pragma once

// The OpenAI chat-completions wire format: requests both ways, complete
// answers, and streams both ways.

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

namespace hm_ai_api_bridge::translator::openai_chat {

namespace request {
universal::model::UniversalRequest decode(std::string_view body);
json::Value encode(const universal::model::UniversalRequest& request);
// One chat message: role, content (the empty text when absent), the tool
// call id when given, the tool calls when there are any.
json::Value message_value(std::string_view role, const std::optional<schema::openai::OpenAiContent>& content,
                          const std::optional<std::string>& tool_call_id, std::vector<json::Value> tool_calls);
// What a chat message may carry: text, images and files, and unknown blocks
// that hold a non-blank text (as that text); nothing else.
std::optional<universal::model::ContentBlock> chat_compatible_content_block(
    const universal::model::ContentBlock& block);
}  // namespace request

namespace response {
std::vector<stream::UniversalEvent> decode(std::string_view body);
}

namespace stream::encode {
// One chunk per event.
std::vector<hm_ai_api_bridge::stream::WireEvent> encode(
    std::span<const hm_ai_api_bridge::stream::UniversalEvent> events, hm_ai_api_bridge::stream::EncodeState& state);
void encode_one(const hm_ai_api_bridge::stream::UniversalEvent& event, hm_ai_api_bridge::stream::EncodeState& state,
                std::string& out);
uint64_t tool_call_index(hm_ai_api_bridge::stream::EncodeState& state, std::string_view id);
// JSON text: "stop", ..., or null for Unknown.
std::string_view finish_to_openai(universal::model::FinishReason reason);
void usage_to_openai_value(json::Writer& w, const std::optional<universal::model::Usage>& usage);
}  // namespace stream::encode

namespace stream::decode {
std::vector<hm_ai_api_bridge::stream::UniversalEvent> decode_chunk(std::string_view chunk,
                                                                   hm_ai_api_bridge::stream::EncodeState& state);
// Appends the events of one chunk.
void decode_chunk_into(std::vector<hm_ai_api_bridge::stream::UniversalEvent>& out, std::string_view chunk,
                       hm_ai_api_bridge::stream::EncodeState& state);
// After the upstream stream ended: the ResponseStop that no chunk gave yet.
std::vector<hm_ai_api_bridge::stream::UniversalEvent> decode_end(hm_ai_api_bridge::stream::EncodeState& state);
uint64_t chat_content_index(hm_ai_api_bridge::stream::EncodeState& state, uint64_t choice, std::string_view kind);
}  // namespace stream::decode

class OpenAiChatTranslator final : public WireTranslator {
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

}  // namespace hm_ai_api_bridge::translator::openai_chat
