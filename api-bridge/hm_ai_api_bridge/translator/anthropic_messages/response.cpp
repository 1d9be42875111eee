/*
 * Turns a complete, non-streamed Messages answer into the same universal events a stream would
 * give, so that later steps need only one form. The events run in a fixed order: response start,
 * message start, the events of each content block, message stop, response stop. An answer that
 * holds an error and no content gives an error event between response start and response stop
 * instead.
 */
#include "hm_ai_api_bridge/translator/anthropic_messages.hpp"
#include "hm_ai_api_bridge/translator/common.hpp"

namespace hm_ai_api_bridge::translator::anthropic_messages::response {

namespace um = universal::model;
namespace an = schema::anthropic;
namespace ev = hm_ai_api_bridge::stream::event;
using error::ApiBridgeError;

std::vector<hm_ai_api_bridge::stream::UniversalEvent> decode(std::string_view body) {
  auto answer = common::guarded(ApiBridgeError::Kind::InvalidResponse,
                                [&] { return an::read<an::AnthropicMessagesResponse>(body); });
  std::vector<hm_ai_api_bridge::stream::UniversalEvent> out;
  // Room for three events per block and the four around them: two blocks reserve 10.
  out.reserve(answer.content.size() * 3 + 4);
  auto usage = anthropic::anthropic_usage_to_universal(answer.usage);
  out.emplace_back(ev::ResponseStart{{}, answer.id, answer.model});
  // An error object in place of a message: a provider that failed but
  // answered 200. Read as a message it would be an empty success.
  if (const json::Raw* e = answer.extra.find("error"); e && !e->is_null() && answer.content.empty()) {
    // This message stands when the error has no "message" string.
    ev::Error error{*e, "Anthropic response error"};
    json::Value v = json::Value::from(*e);
    if (const json::Value* m = v.find("message"); m && m->as_string()) error.message = *m->as_string();
    out.emplace_back(std::move(error));
    out.emplace_back(ev::ResponseStop{{}, usage});
    return out;
  }
  // A missing or unknown role is read as Assistant.
  um::Role role = um::Role::Assistant;
  if (answer.role) role = common::role_from_wire(*answer.role).value_or(um::Role::Assistant);
  out.emplace_back(ev::MessageStart{role, {}, answer.id.value_or("anthropic_message")});
  // Blocks are numbered by their place in the answer, from 0.
  uint64_t i = 0;
  for (const auto& block : answer.content)
    common::events::push_block_events(out, i++, anthropic::content::anthropic_block_to_block(block));
  out.emplace_back(ev::MessageStop{anthropic::finish_from_anthropic(answer.stop_reason), {}, usage});
  out.emplace_back(ev::ResponseStop{{}, usage});
  return out;
}

}  // namespace hm_ai_api_bridge::translator::anthropic_messages::response
