/*
 * Forwards decoding and encoding of Anthropic messages to free functions in the request, response
 * and stream namespaces. The methods are const, and what a stream must remember between calls goes
 * through the EncodeState handed in. The caller therefore has to pass the same state for all
 * chunks or events of one stream, in their order.
 */
#include "hm_ai_api_bridge/translator/anthropic_messages.hpp"

namespace hm_ai_api_bridge::translator::anthropic_messages {

namespace um = universal::model;
namespace hs = hm_ai_api_bridge::stream;

um::UniversalRequest AnthropicMessagesTranslator::decode_request(std::string_view body) const {
  return request::decode(body);
}
json::Value AnthropicMessagesTranslator::encode_request(const um::UniversalRequest& r) const {
  return request::encode(r);
}
// A complete answer becomes the same event type that stream chunks decode to, but needs no state.
std::vector<hs::UniversalEvent> AnthropicMessagesTranslator::decode_response(std::string_view body) const {
  return response::decode(body);
}
std::vector<hs::UniversalEvent> AnthropicMessagesTranslator::decode_stream_chunk(std::string_view chunk,
                                                                                 hs::EncodeState& state) const {
  return stream::decode::decode_chunk(chunk, state);
}
// "message_stop" ends an Anthropic stream; nothing is left open after it.
std::vector<hs::UniversalEvent> AnthropicMessagesTranslator::decode_stream_end(hs::EncodeState&) const { return {}; }
std::vector<hs::WireEvent> AnthropicMessagesTranslator::encode_events(std::span<const hs::UniversalEvent> events,
                                                                      hs::EncodeState& state) const {
  return stream::encode::encode(events, state);
}

}  // namespace hm_ai_api_bridge::translator::anthropic_messages
