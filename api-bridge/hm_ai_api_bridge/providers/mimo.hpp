#pragma once

// The MiMo adapter: the DeepSeek history repair and reasoning replay, always,
// with thinking always on; and answers whose "tool_calls" is null, which the
// chat reader refuses, repaired before they are decoded.

#include "hm_ai_api_bridge/json.hpp"
#include "hm_ai_api_bridge/universal/model.hpp"

#include <string_view>

namespace hm_ai_api_bridge::providers::mimo {

inline constexpr std::string_view kReasoningPlaceholder =
    "Previous MiMo reasoning_content is unavailable from the local bridge.";

// One element of an answer's "choices": its `member` ("message" or "delta")
// gets an empty "tool_calls" list in place of null.
void normalize_message_tool_calls(json::Value& choice, std::string_view member);

struct MimoBridgeAdapter {
  static void prepare_chat_request(universal::model::WireFormat client, const json::Value& client_body,
                                   json::Value& body);
};

}  // namespace hm_ai_api_bridge::providers::mimo
