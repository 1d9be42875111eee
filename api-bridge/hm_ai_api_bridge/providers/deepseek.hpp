#pragma once

// The DeepSeek adapter: an explicit thinking switch on every request, earlier
// reasoning sent back on assistant turns, every tool call of the history
// answered, thinking off when a tool is forced, and a turn's thinking before
// its tool uses. It keeps nothing between requests.

#include "hm_ai_api_bridge/json.hpp"
#include "hm_ai_api_bridge/universal/model.hpp"

#include <string_view>

namespace hm_ai_api_bridge::providers::deepseek {

using universal::model::WireFormat;

inline constexpr std::string_view kReasoningPlaceholder =
    "Previous DeepSeek reasoning content is unavailable from the local bridge.";

// A "tool_choice" (chat or Anthropic form) that makes the model call a tool.
bool has_forced_tool_choice(const json::Value* tool_choice);

// The steps the DeepSeek and MiMo chat preparations share: Anthropic thinking
// parts dropped, then the tool-call history repaired.
void prepare_chat_history(WireFormat client, const json::Value& client_body, json::Value& body);
// The client's earlier reasoning gathered by its format and replayed.
void replay_reasoning(WireFormat client, const json::Value& client_body, json::Value& body, std::string_view fallback);

struct DeepSeekBridgeAdapter {
  bool thinking = false;
  bool replay_reasoning_content = false;

  void prepare_chat_request(WireFormat client, const json::Value& client_body, json::Value& body) const;
  void prepare_anthropic_request(WireFormat client, json::Value& body) const;
};

}  // namespace hm_ai_api_bridge::providers::deepseek
