#pragma once

// The DashScope adapter (provider ids "qwen" and "dashscope"): text-like
// attachments inlined, reasoning members the endpoint refuses removed, a
// "required" tool choice repaired, and thinking-capable models told whether
// to think through "enable_thinking".

#include "hm_ai_api_bridge/json.hpp"

#include <optional>
#include <string>

namespace hm_ai_api_bridge::providers::dashscope {

// The trimmed name of a chat-completions function tool.
std::optional<std::string> function_tool_name(const json::Value& tool);

// The reasoning effort the client asked for, from its body as received.
std::optional<std::string> client_effort(const json::Value& client_body);
// An effort that, trimmed and lower-cased, turns reasoning off.
bool is_off_word(std::string_view effort);
// The members DashScope and Z.ai refuse.
void remove_reasoning_members(json::Value& body);

struct DashScopeBridgeAdapter {
  bool thinking = true;

  void prepare_chat_request(const json::Value& client_body, json::Value& body) const;
};

}  // namespace hm_ai_api_bridge::providers::dashscope
