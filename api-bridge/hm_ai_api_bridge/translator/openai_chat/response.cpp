/*
 * Turns a complete chat answer into the event form that streams use. A response start comes first,
 * then for each choice with a message a message start, its blocks and a message stop, and a
 * response stop closes the list. An error object adds its event right after the start and does not
 * suppress the closing stop.
 */
#include "hm_ai_api_bridge/translator/common.hpp"
#include "hm_ai_api_bridge/translator/openai/content.hpp"
#include "hm_ai_api_bridge/translator/openai_chat.hpp"
#include "hm_ai_api_bridge/translator/openai_usage.hpp"

namespace hm_ai_api_bridge::translator::openai_chat::response {

namespace um = universal::model;
namespace oa = schema::openai;
namespace ev = hm_ai_api_bridge::stream::event;
using error::ApiBridgeError;
using json::Raw;
using json::Value;

std::vector<hm_ai_api_bridge::stream::UniversalEvent> decode(std::string_view body) {
  auto answer = common::guarded(ApiBridgeError::Kind::InvalidResponse,
                                [&] { return oa::read<oa::ChatCompletionResponse>(body); });
  std::vector<hm_ai_api_bridge::stream::UniversalEvent> out;
  std::optional<um::Usage> usage = openai::usage_from_openai(answer.usage);
  out.emplace_back(ev::ResponseStart{{}, answer.id, answer.model});
  // An upstream that answers with an error object instead of choices.
  if (auto e = openai::upstream_error(answer.extra)) out.emplace_back(std::move(*e));
  // The choice index is appended to keep the messages of several choices apart; without an answer
  // id the first becomes "chatcmpl:0".
  std::string id_base = answer.id.value_or("chatcmpl");
  for (auto& choice : answer.choices) {
    if (!choice.message) continue;
    auto& message = *choice.message;
    auto role = common::role_from_wire(message.role).value_or(um::Role::Assistant);
    out.emplace_back(ev::MessageStart{role, {}, id_base + ":" + std::to_string(choice.index.value_or(0))});
    // One counter runs through content, reasoning and tool calls, so a text, a reasoning and a
    // call get 0, 1 and 2. It restarts for each choice.
    uint64_t i = 0;
    for (auto& block : openai::openai_content_to_blocks(message.content))
      common::events::push_block_events(out, i++, std::move(block));
    if (const Raw* r = message.extra.find("reasoning_content"); r && r->text.size() > 2 && r->text.front() == '"')
      common::events::push_block_events(out, i++, um::block::Reasoning{*Value::from(*r).as_string(), std::nullopt, {}});
    for (const auto& call : message.tool_calls) {
      std::optional<std::string_view> args;
      if (call.function && call.function->arguments) args = *call.function->arguments;
      um::block::ToolCall block{call.id.value_or(""),
                                call.function && call.function->name ? *call.function->name : "",
                                common::parse_arguments(args),
                                {}};
      common::events::push_block_events(out, i++, std::move(block));
    }
    std::optional<um::FinishReason> reason;
    if (choice.finish_reason) reason = openai::finish_from_openai(*choice.finish_reason);
    // The usage covers the whole answer and is repeated in each stop event, so a consumer must not
    // add these up.
    out.emplace_back(ev::MessageStop{reason, {}, usage});
  }
  out.emplace_back(ev::ResponseStop{{}, usage});
  return out;
}

}  // namespace hm_ai_api_bridge::translator::openai_chat::response
