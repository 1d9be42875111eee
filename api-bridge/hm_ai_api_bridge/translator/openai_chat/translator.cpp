/*
 * Forwards each virtual call of the OpenAI chat translator to the free function for that
 * direction. These bodies add nothing of their own: what a stream must remember, such as its id,
 * model and tool call numbers, lives in the caller's EncodeState, so the calls for one stream must
 * share one state.
 */
#include "hm_ai_api_bridge/translator/openai_chat.hpp"

namespace hm_ai_api_bridge::translator::openai_chat {

namespace um = universal::model;
namespace hs = hm_ai_api_bridge::stream;

um::UniversalRequest OpenAiChatTranslator::decode_request(std::string_view body) const { return request::decode(body); }
json::Value OpenAiChatTranslator::encode_request(const um::UniversalRequest& r) const { return request::encode(r); }
std::vector<hs::UniversalEvent> OpenAiChatTranslator::decode_response(std::string_view body) const {
  return response::decode(body);
}
std::vector<hs::UniversalEvent> OpenAiChatTranslator::decode_stream_chunk(std::string_view chunk,
                                                                          hs::EncodeState& state) const {
  return stream::decode::decode_chunk(chunk, state);
}
// Takes the state alone, since no chunk is left to read; pass the one that decode_stream_chunk
// worked on.
std::vector<hs::UniversalEvent> OpenAiChatTranslator::decode_stream_end(hs::EncodeState& state) const {
  return stream::decode::decode_end(state);
}
std::vector<hs::WireEvent> OpenAiChatTranslator::encode_events(std::span<const hs::UniversalEvent> events,
                                                               hs::EncodeState& state) const {
  return stream::encode::encode(events, state);
}

}  // namespace hm_ai_api_bridge::translator::openai_chat
