/*
 * Forwards the translator's calls to the request, response and stream functions of this dialect
 * and adds no logic of its own. The methods are const, so whatever a stream has to remember
 * between calls travels in the EncodeState passed by reference.
 */
#include "hm_ai_api_bridge/translator/gemini_generate_content.hpp"

namespace hm_ai_api_bridge::translator::gemini_generate_content {

namespace um = universal::model;
namespace hs = hm_ai_api_bridge::stream;

um::UniversalRequest GeminiGenerateContentTranslator::decode_request(std::string_view body) const {
  return request::decode_request(body);
}
json::Value GeminiGenerateContentTranslator::encode_request(const um::UniversalRequest& r) const {
  return request::encode_request(r);
}
std::vector<hs::UniversalEvent> GeminiGenerateContentTranslator::decode_response(std::string_view body) const {
  return response::decode_response(body);
}
std::vector<hs::UniversalEvent> GeminiGenerateContentTranslator::decode_stream_chunk(std::string_view chunk,
                                                                                     hs::EncodeState& state) const {
  // The hs alias names the outer stream namespace for the event and state types, apart from the
  // plain stream qualifier used for this call.
  return stream::decode_stream_chunk(chunk, state);
}
// Every Gemini chunk that finishes also ends the response.
std::vector<hs::UniversalEvent> GeminiGenerateContentTranslator::decode_stream_end(hs::EncodeState&) const {
  // Ignores the state, so ending a stream adds no events to those already decoded from its chunks.
  return {};
}
std::vector<hs::WireEvent> GeminiGenerateContentTranslator::encode_events(std::span<const hs::UniversalEvent> events,
                                                                          hs::EncodeState& state) const {
  return stream::encode_stream_events(events, state);
}

}  // namespace hm_ai_api_bridge::translator::gemini_generate_content
