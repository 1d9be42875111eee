#pragma once

// Reasoning replay for chat-completions bodies sent to DeepSeek (thinking
// mode) and MiMo: the reasoning of earlier turns, kept by the client in its
// own wire format, is read out of the client's body as received and written
// as "reasoning_content" into the matching assistant messages.

#include "hm_ai_api_bridge/json.hpp"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace hm_ai_api_bridge::providers::deepseek::reasoning {

struct RequestReasoning {
  std::map<std::string, std::string, std::less<>> by_tool_call_id;
  std::map<std::string, std::string, std::less<>> by_content_fingerprint;
};

// The length of a message content's text, a colon and a 64-bit hash of it;
// none for an empty text.
std::optional<std::string> message_content_fingerprint(const json::Value* content);

void collect_reasoning_from_responses_input(RequestReasoning& reasoning, const json::Value& client_body);
void collect_reasoning_from_anthropic_input(RequestReasoning& reasoning, const json::Value& client_body);
void collect_reasoning_from_gemini_input(RequestReasoning& reasoning, const json::Value& client_body);

// Gives every assistant message without "reasoning_content" the reasoning
// recorded for it; a tool-calling one without any gets `fallback`.
void inject_reasoning_content(const RequestReasoning& reasoning, json::Value& body, std::string_view fallback);

bool is_anthropic_reasoning_content_part(const json::Value& part);
// Removes thinking parts left in assistant contents of a chat body.
void strip_anthropic_reasoning_content_blocks(json::Value& body);

}  // namespace hm_ai_api_bridge::providers::deepseek::reasoning
