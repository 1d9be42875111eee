/*
 * Turns a complete responses answer into the same kind of event list a stream gives, so that later
 * code need not tell them apart. The list opens with ResponseStart, then holds an error event if
 * there is one, the events of each output item in order, and ResponseStop with the usage. The
 * stream decoder calls the two helpers as well, so a change to them affects both paths.
 */
#include "hm_ai_api_bridge/translator/common.hpp"
#include "hm_ai_api_bridge/translator/openai/content.hpp"
#include "hm_ai_api_bridge/translator/openai_responses.hpp"
#include "hm_ai_api_bridge/translator/openai_usage.hpp"

namespace hm_ai_api_bridge::translator::openai_responses::response {

namespace um = universal::model;
namespace oa = schema::openai;
namespace ev = hm_ai_api_bridge::stream::event;
using error::ApiBridgeError;
using json::Raw;
using json::Value;

// A missing object, a reason that is not a string and an unknown reason all end as Length; only
// the exact word "content_filter" gives the other result.
um::FinishReason incomplete_reason(const json::Map& extra) {
  if (const Raw* details = extra.find("incomplete_details")) {
    Value d = Value::from(*details);
    if (const Value* r = d.find("reason"); r && r->as_string() && *r->as_string() == "content_filter")
      return um::FinishReason::ContentFilter;
  }
  return um::FinishReason::Length;
}

void push_response_item_events(std::vector<hs::UniversalEvent>& out, const std::optional<std::string>& response_id,
                               size_t position, oa::ResponsesItem item) {
  std::string_view type = item.type ? std::string_view(*item.type) : std::string_view("message");
  if (type == "message" && item.role) {
    // Without an id of its own, a message is named after the response and its position: response
    // "r1" and position 2 give "r1:2", and with no response id either it is "response:2".
    std::string id = item.id ? *item.id : response_id.value_or("response") + ":" + std::to_string(position);
    out.emplace_back(
        ev::MessageStart{common::role_from_wire(*item.role).value_or(um::Role::Assistant), {}, std::move(id)});
    // Block numbers start at 0 again for each message.
    uint64_t i = 0;
    for (auto& block : openai::openai_content_to_blocks(item.content))
      common::events::push_block_events(out, i++, std::move(block));
    // The stop carries no finish reason, because the item does not tell how the answer ended. For
    // an incomplete answer, decode fills the reason in afterwards.
    out.emplace_back(ev::MessageStop{});
    return;
  }
  if (type == "reasoning") {
    // Reasoning without text yields no event at all.
    if (auto text = request::text_from_openai_content(item.content))
      out.emplace_back(ev::ReasoningDelta{position, std::move(*text)});
    return;
  }
  if (type == "function_call") {
    // The same choice of id as in item_to_universal, so a call and its later result match.
    std::string id = item.call_id ? *item.call_id : item.id.value_or("");
    std::string arguments = item.arguments ? common::stringify_arguments(*item.arguments) : std::string();
    out.emplace_back(ev::ToolCallDelta{std::move(item.name), std::move(id), std::move(arguments)});
    return;
  }
  out.emplace_back(ev::Raw{Raw::trusted(oa::to_text(item)), {}});
}

std::vector<hs::UniversalEvent> decode(std::string_view body) {
  auto answer =
      common::guarded(ApiBridgeError::Kind::InvalidResponse, [&] { return oa::read<oa::ResponsesResponse>(body); });
  std::vector<hs::UniversalEvent> out;
  out.emplace_back(ev::ResponseStart{{}, answer.id, answer.model});
  if (answer.error)
    if (auto e = openai::error_event(*answer.error, "OpenAI response error")) out.emplace_back(std::move(*e));
  for (size_t i = 0; i < answer.output.size(); ++i)
    push_response_item_events(out, answer.id, i, std::move(answer.output[i]));
  if (answer.status == "incomplete") {
    // An answer cut short still ends normally, its messages with the reason.
    um::FinishReason reason = incomplete_reason(answer.extra);
    // Each message stop gets the reason, so two messages cut by the token limit both end with
    // Length. An answer with tool calls or reasoning only has no stop to fill, so one is added to
    // carry the reason.
    bool any = false;
    for (auto& e : out)
      if (auto* stop = e.get<ev::MessageStop>()) {
        stop->finish_reason = reason;
        any = true;
      }
    if (!any) out.emplace_back(ev::MessageStop{reason, {}, std::nullopt});
  }
  out.emplace_back(ev::ResponseStop{{}, openai::usage_from_openai(answer.usage)});
  return out;
}

}  // namespace hm_ai_api_bridge::translator::openai_responses::response
