#include "hm_ai_api_bridge/providers/zai.hpp"

#include "hm_ai_api_bridge/providers/dashscope.hpp"

namespace hm_ai_api_bridge::providers::zai {

using json::Value;

void ZaiBridgeAdapter::prepare_chat_request(const Value& client_body, Value& body) const {
  if (!body.is_object()) return;
  dashscope::remove_reasoning_members(body);
  auto effort = dashscope::client_effort(client_body);
  bool off = effort ? dashscope::is_off_word(*effort) : !thinking;
  if (!off) return;
  Value disabled = Value::object();
  disabled.set("type", "disabled");
  body.set("thinking", std::move(disabled));
}

}  // namespace hm_ai_api_bridge::providers::zai
