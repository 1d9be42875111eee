#pragma once

// Tool-call history repair for chat-completions bodies sent to DeepSeek and
// MiMo: every assistant message with tool calls is followed at once by one
// tool message per call, taken from the history, from the outputs the
// client's request carried elsewhere, or from a fixed placeholder.

#include "hm_ai_api_bridge/json.hpp"

#include <functional>
#include <map>
#include <string>

namespace hm_ai_api_bridge::providers::deepseek::tool_history {

// Call id to output text; a later output for an id replaces an earlier one.
using ToolOutputs = std::map<std::string, std::string, std::less<>>;

inline constexpr std::string_view kMissingToolOutput = "Tool output unavailable from the local bridge.";

// The "function_call_output" items of a responses client body's "input".
void collect_tool_outputs_from_responses_input(const json::Value& client_body, ToolOutputs& outputs);
// The "tool" messages and "function_call_output" items of a chat body.
void collect_tool_outputs_from_chat_request(const json::Value& body, ToolOutputs& outputs);
// Rebuilds the body's "messages" in place.
void repair_tool_call_history(const ToolOutputs& outputs, json::Value& body);

}  // namespace hm_ai_api_bridge::providers::deepseek::tool_history
