/*
 * Connects the translator's methods to free functions in the request, response and stream
 * namespaces; only the end-of-stream decode answers by itself, with no events. Stream methods hand
 * the caller's state on by reference and keep nothing in the translator.
 */
#include "hm_ai_api_bridge/translator/openai_responses.hpp"

namespace hm_ai_api_bridge::translator::openai_responses {

namespace um = universal::model;

um::UniversalRequest OpenAiResponsesTranslator::decode_request(std::string_view body) const {
  return request::decode(body);
}
json::Value OpenAiResponsesTranslator::encode_request(const um::UniversalRequest& r) const {
  return request::encode(r);
}
std::vector<hs::UniversalEvent> OpenAiResponsesTranslator::decode_response(std::string_view body) const {
  return response::decode(body);
}
std::vector<hs::UniversalEvent> OpenAiResponsesTranslator::decode_stream_chunk(std::string_view chunk,
                                                                               hs::EncodeState& state) const {
  return stream::decode::decode_chunk(chunk, state);
}
// A responses stream ends itself with "response.completed".
std::vector<hs::UniversalEvent> OpenAiResponsesTranslator::decode_stream_end(hs::EncodeState&) const { return {}; }
// Every batch of one stream needs the same state: with a fresh one, items would be announced again
// and earlier text would be absent from the completed response.
std::vector<hs::WireEvent> OpenAiResponsesTranslator::encode_events(std::span<const hs::UniversalEvent> events,
                                                                    hs::EncodeState& state) const {
  return stream::encode::encode(events, state);
}

}  // namespace hm_ai_api_bridge::translator::openai_responses
