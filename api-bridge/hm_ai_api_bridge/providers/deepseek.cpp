/*
 * Adapts a request body in place for DeepSeek, on one path for chat bodies and another for
 * Anthropic bodies. The chat path mends the history, then replays earlier reasoning, then sets the
 * thinking switch; the Anthropic path orders the blocks first and then decides the switch. Both
 * turn thinking off when the tool choice forces a call, and a body that is no JSON object gets no
 * switch.
 */
#include "hm_ai_api_bridge/providers/deepseek.hpp"

#include "hm_ai_api_bridge/providers/deepseek/anthropic_order.hpp"
#include "hm_ai_api_bridge/providers/deepseek/reasoning.hpp"
#include "hm_ai_api_bridge/providers/deepseek/tool_history.hpp"
#include "hm_ai_api_bridge/providers/json_edit.hpp"

namespace hm_ai_api_bridge::providers::deepseek {

using json::Value;
using json_edit::text_is;

namespace {

Value thinking_of(std::string_view type) {
  Value v = Value::object();
  v.set("type", type);
  return v;
}

}  // namespace

// An absent choice or a string such as "auto" forces nothing; {"type":"function"} forces a call
// just as "required" does.
bool has_forced_tool_choice(const Value* choice) {
  if (!choice) return false;
  if (const std::string* s = choice->as_string()) return *s == "required" || *s == "any";
  return text_is(*choice, "type", "any") || text_is(*choice, "type", "tool") || text_is(*choice, "type", "function");
}

// Stripping comes first: an assistant message that held only thinking parts is then empty, and the
// repair can drop it. For an id found in both bodies the chat body's output wins, since it is
// collected last.
void prepare_chat_history(WireFormat client, const Value& client_body, Value& body) {
  if (client == WireFormat::Anthropic) reasoning::strip_anthropic_reasoning_content_blocks(body);
  tool_history::ToolOutputs outputs;
  tool_history::collect_tool_outputs_from_responses_input(client_body, outputs);
  tool_history::collect_tool_outputs_from_chat_request(body, outputs);
  tool_history::repair_tool_call_history(outputs, body);
}

void replay_reasoning(WireFormat client, const Value& client_body, Value& body, std::string_view fallback) {
  reasoning::RequestReasoning gathered;
  switch (client) {
    case WireFormat::Anthropic:
      reasoning::collect_reasoning_from_anthropic_input(gathered, client_body);
      break;
    case WireFormat::Gemini:
      reasoning::collect_reasoning_from_gemini_input(gathered, client_body);
      break;
    case WireFormat::OpenAiResponses:
      reasoning::collect_reasoning_from_responses_input(gathered, client_body);
      break;
    // Nothing is gathered here, so tool-calling messages without reasoning get the fallback.
    case WireFormat::OpenAiChat:
      break;
  }
  reasoning::inject_reasoning_content(gathered, body, fallback);
}

void DeepSeekBridgeAdapter::prepare_chat_request(WireFormat client, const Value& client_body, Value& body) const {
  prepare_chat_history(client, client_body, body);
  if (client != WireFormat::OpenAiChat && thinking && replay_reasoning_content)
    replay_reasoning(client, client_body, body, kReasoningPlaceholder);
  if (!body.is_object()) return;
  bool enabled = thinking && !has_forced_tool_choice(body.find("tool_choice"));
  body.set("thinking", thinking_of(enabled ? "enabled" : "disabled"));
}

void DeepSeekBridgeAdapter::prepare_anthropic_request(WireFormat client, Value& body) const {
  anthropic_order::repair_anthropic_thinking_tool_use_order(body);
  if (!body.is_object()) return;
  const Value* own = body.find("thinking");
  // Without a request for thinking, the body keeps whatever setting it has.
  bool requested = thinking || (own && (text_is(*own, "type", "enabled") || text_is(*own, "type", "adaptive")));
  if (!requested) return;
  if (has_forced_tool_choice(body.find("tool_choice"))) {
    body.set("thinking", thinking_of("disabled"));
    return;
  }
  // Only requests from other client formats lose thinking to the web search tool below; an
  // Anthropic client's own setting stands.
  if (client == WireFormat::Anthropic) return;
  const Value* tools = body.find("tools");
  if (!tools || !tools->as_array()) return;
  for (const Value& tool : *tools->as_array()) {
    if (text_is(tool, "type", "web_search_20250305")) {
      body.set("thinking", thinking_of("disabled"));
      return;
    }
  }
}

}  // namespace hm_ai_api_bridge::providers::deepseek
