#pragma once

#include "hm_ai_api_bridge/json.hpp"

namespace hm_ai_api_bridge::providers::deepseek::anthropic_order {

// DeepSeek's Anthropic endpoint wants a turn's thinking before its tool
// uses: in each assistant message, the first thinking block with text that
// only tool uses precede is moved to the front.
void repair_anthropic_thinking_tool_use_order(json::Value& body);

}  // namespace hm_ai_api_bridge::providers::deepseek::anthropic_order
