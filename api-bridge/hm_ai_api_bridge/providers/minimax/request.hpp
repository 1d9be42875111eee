#pragma once

// MiniMax's chat endpoint takes one leading system message and narrower
// sampling settings and token limits than clients send.

#include "hm_ai_api_bridge/json.hpp"

#include <string>
#include <string_view>

namespace hm_ai_api_bridge::providers::minimax::request {

// All system messages folded into one in front; "temperature", "top_p" and
// "max_completion_tokens" brought into MiniMax's range.
void prepare_chat_request(json::Value& body);
// A present member outside (0, 1.0], or not a number, becomes `replacement`;
// the kept or new value is written as a float.
void clamp_f64_setting(json::Value& body, std::string_view member, double replacement);
// A system content's text: a trimmed string, or a list's non-blank "text"
// (else "input_text") strings joined with a blank line.
std::string content_to_text(const json::Value* content);

}  // namespace hm_ai_api_bridge::providers::minimax::request
