#include "hm_ai_api_bridge/providers/mimo.hpp"

#include "hm_ai_api_bridge/providers/deepseek.hpp"

namespace hm_ai_api_bridge::providers::mimo {

using json::Value;

void normalize_message_tool_calls(Value& choice, std::string_view member) {
  Value* message = choice.find(member);
  if (!message || !message->is_object()) return;
  if (Value* calls = message->find("tool_calls"); calls && calls->is_null()) *calls = Value::array();
}

void MimoBridgeAdapter::prepare_chat_request(universal::model::WireFormat client, const Value& client_body,
                                             Value& body) {
  deepseek::prepare_chat_history(client, client_body, body);
  deepseek::replay_reasoning(client, client_body, body, kReasoningPlaceholder);
  if (!body.is_object()) return;
  Value thinking = Value::object();
  thinking.set("type", "enabled");
  body.set("thinking", std::move(thinking));
}

}  // namespace hm_ai_api_bridge::providers::mimo
