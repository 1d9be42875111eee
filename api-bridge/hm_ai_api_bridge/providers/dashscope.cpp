/*
 * Rewrites an outgoing chat body into what DashScope takes. The steps run in order: attachments
 * become text, reasoning members go, the tool choice is repaired, and for models known to think
 * "enable_thinking" is set. The tool choice step reports whether a call is forced, which decides
 * the thinking switch before the client's effort or the configured default is looked at. The small
 * helpers for tool names, efforts and reasoning members keep no state.
 */
#include "hm_ai_api_bridge/providers/dashscope.hpp"

#include "hm_ai_api_bridge/providers/dashscope/content.hpp"
#include "hm_ai_api_bridge/providers/json_edit.hpp"

#include "common/unicode.hpp"

#include <algorithm>
#include <array>

namespace hm_ai_api_bridge::providers::dashscope {

using json::Value;
using json_edit::ascii_lower;
using json_edit::text_is;
using json_edit::text_member;

namespace {

bool has_visible_text(const std::string& s) { return !common::unicode::trim(s).empty(); }

// A missing or non-text model counts as not thinking. Prefixes cover whole families, while the
// second list needs the full name: " Qwen3.5-Plus " becomes "qwen3.5-plus" and matches, but
// "glm-5-x" does not.
bool is_thinking_model(const Value* model) {
  const std::string* name = model ? model->as_string() : nullptr;
  if (!name) return false;
  std::string m = ascii_lower(common::unicode::trim(*name));
  static constexpr std::array<std::string_view, 4> kPrefixes = {"qwen3.5", "qwen3.6", "qwen3-max", "deepseek-v4"};
  static constexpr std::array<std::string_view, 7> kExact = {
      "glm-5", "glm-5.1", "glm-4.7", "kimi-k2.5", "kimi-k2.6", "minimax-m2.5", "minimax-m2.5-highspeed"};
  return std::any_of(kPrefixes.begin(), kPrefixes.end(), [&](std::string_view p) { return m.starts_with(p); }) ||
         std::find(kExact.begin(), kExact.end(), m) != kExact.end();
}

// Whether the tool choice forces a call; "required" is rewritten to what
// DashScope takes.
bool repair_tool_choice(Value& body) {
  Value* choice = body.find("tool_choice");
  if (!choice) return false;
  // An object choice is never rewritten, only judged: it forces a call when it holds a name that
  // is not blank. A "name" inside "function" wins over one beside it, even when it is not text.
  if (choice->is_object() && text_is(*choice, "type", "function")) {
    const Value* function = choice->find("function");
    const Value* name =
        function && function->is_object() && function->find("name") ? function->find("name") : choice->find("name");
    const std::string* text = name ? name->as_string() : nullptr;
    return text && has_visible_text(*text);
  }
  const std::string* s = choice->as_string();
  if (!s || *s != "required") return false;
  std::vector<std::string> names;
  if (const Value* tools = body.find("tools"); tools && tools->as_array())
    for (const Value& tool : *tools->as_array())
      if (auto name = function_tool_name(tool)) names.push_back(std::move(*name));
  // "required" can be turned into a named choice only if there is exactly one candidate. With
  // none, or with two or more (the same name twice counts as two), it falls back to "auto", which
  // forces nothing, so thinking may stay on.
  if (names.size() != 1) {
    *choice = Value("auto");
    return false;
  }
  // With the single tool "get_time" the choice becomes
  // {"type":"function","function":{"name":"get_time"}}.
  Value function = Value::object();
  function.set("name", std::move(names.front()));
  Value forced = Value::object();
  forced.set("type", "function");
  forced.set("function", std::move(function));
  *choice = std::move(forced);
  return true;
}

}  // namespace

std::optional<std::string> function_tool_name(const Value& tool) {
  if (!text_is(tool, "type", "function")) return std::nullopt;
  const Value* function = tool.find("function");
  const std::string* name = function && function->is_object() ? text_member(*function, "name") : nullptr;
  if (!name || !has_visible_text(*name)) return std::nullopt;
  return std::string(common::unicode::trim(*name));
}

std::optional<std::string> client_effort(const Value& client_body) {
  // An effort inside "reasoning" wins over the top-level spellings, which are tried when it gives
  // none.
  if (const Value* reasoning = client_body.find("reasoning"))
    if (auto e = json_edit::first_present_text(*reasoning, "effort", "reasoning_effort", "reasoningEffort")) return e;
  if (const std::string* e = text_member(client_body, "reasoning_effort")) return *e;
  if (const std::string* e = text_member(client_body, "reasoningEffort")) return *e;
  return std::nullopt;
}

bool is_off_word(std::string_view effort) {
  std::string e = ascii_lower(common::unicode::trim(effort));
  // Other words, an empty one included, count as a wish to think.
  return e == "off" || e == "none" || e == "false" || e == "disable" || e == "disabled";
}

void remove_reasoning_members(Value& body) {
  body.remove("reasoning");
  body.remove("reasoning_effort");
  body.remove("reasoningEffort");
}

void DashScopeBridgeAdapter::prepare_chat_request(const Value& client_body, Value& body) const {
  content::convert_text_file_parts_to_text(body);
  if (!body.is_object()) return;
  remove_reasoning_members(body);
  // Runs before the model check because the tool choice needs repair for models that do not think
  // as well.
  bool forced = repair_tool_choice(body);
  if (!is_thinking_model(body.find("model"))) return;
  bool enable = thinking;
  // A forced call outranks the client's effort, and that outranks the configured default. The
  // effort comes from client_body because body has just lost those members.
  if (forced) enable = false;
  else if (auto effort = client_effort(client_body)) enable = !is_off_word(*effort);
  body.set("enable_thinking", enable);
}

}  // namespace hm_ai_api_bridge::providers::dashscope
