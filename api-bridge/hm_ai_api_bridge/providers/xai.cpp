#include "hm_ai_api_bridge/providers/xai.hpp"

#include "hm_ai_api_bridge/providers/json_edit.hpp"

#include <algorithm>
#include <array>

namespace hm_ai_api_bridge::providers::xai {

using json::Value;
using json_edit::text_is;
using json_edit::text_member;

namespace {

void strip_encrypted_reasoning_history(Value& body) {
  if (!body.is_object()) return;
  if (Value* input = body.find("input"); input && input->as_array())
    std::erase_if(*input->as_array(), [](const Value& item) { return text_is(item, "type", "reasoning"); });
  if (Value* include = body.find("include"); include && include->as_array()) {
    std::erase_if(*include->as_array(), [](const Value& v) {
      const std::string* s = v.as_string();
      return s && *s == "reasoning.encrypted_content";
    });
    if (include->as_array()->empty()) body.remove("include");
  }
}

void strip_unsupported_tools(Value& body) {
  static constexpr std::array<std::string_view, 9> kKept = {
      "function",         "web_search",         "x_search", "file_search", "code_execution",
      "code_interpreter", "collections_search", "mcp",      "shell"};
  Value* tools = body.find("tools");
  if (!tools || !tools->as_array()) return;
  std::erase_if(*tools->as_array(), [](const Value& tool) {
    const std::string* type = text_member(tool, "type");
    return !type || std::find(kKept.begin(), kKept.end(), *type) == kKept.end();
  });
}

}  // namespace

void strip_unsupported_request_fields(Value& value) {
  if (Value::Object* o = value.as_object()) {
    value.remove("external_web_access");
    for (auto& [key, member] : o->members) strip_unsupported_request_fields(member);
  } else if (Value::Array* a = value.as_array()) {
    for (Value& element : *a) strip_unsupported_request_fields(element);
  }
}

void XaiBridgeAdapter::prepare_responses_request(Value& body) {
  strip_unsupported_request_fields(body);
  strip_encrypted_reasoning_history(body);
  strip_unsupported_tools(body);
}

}  // namespace hm_ai_api_bridge::providers::xai
