/*
 * Moves an assistant turn's thinking block ahead of the tool uses that precede it, editing the
 * messages in place and skipping those of an unexpected shape.
 */
#include "hm_ai_api_bridge/providers/deepseek/anthropic_order.hpp"

#include "hm_ai_api_bridge/providers/json_edit.hpp"

#include <algorithm>

namespace hm_ai_api_bridge::providers::deepseek::anthropic_order {

using json::Value;
using json_edit::text_is;
using json_edit::text_member;

void repair_anthropic_thinking_tool_use_order(Value& body) {
  Value* messages = body.find("messages");
  if (!messages || !messages->as_array()) return;
  for (Value& m : *messages->as_array()) {
    if (!m.is_object() || !text_is(m, "role", "assistant")) continue;
    Value* content = m.find("content");
    if (!content || !content->as_array() || content->as_array()->empty()) continue;
    auto& blocks = *content->as_array();
    auto thinking = std::find_if(blocks.begin(), blocks.end(), [](const Value& b) {
      const std::string* text = text_member(b, "thinking");
      return text_is(b, "type", "thinking") && text && !text->empty();
    });
    if (thinking == blocks.end() || thinking == blocks.begin()) continue;
    // Any other block before the thinking, such as a text, leaves the turn as it is.
    if (!std::all_of(blocks.begin(), thinking, [](const Value& b) { return text_is(b, "type", "tool_use"); })) continue;
    // [tool_use a, tool_use b, thinking, text] becomes [thinking, tool_use a, tool_use b, text];
    // the tool uses keep their order.
    std::rotate(blocks.begin(), thinking, thinking + 1);
  }
}

}  // namespace hm_ai_api_bridge::providers::deepseek::anthropic_order
