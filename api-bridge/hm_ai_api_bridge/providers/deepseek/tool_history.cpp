/*
 * Rebuilds a chat body's messages so that each assistant message with identified tool calls is
 * directly followed by their answers. The collectors must run first: they gather output texts by
 * call id, and the repair uses them for calls whose answer does not follow. Tool messages found
 * elsewhere are dropped from their place, as are assistant messages with nothing in them.
 */
#include "hm_ai_api_bridge/providers/deepseek/tool_history.hpp"

#include "hm_ai_api_bridge/providers/json_edit.hpp"

#include "common/unicode.hpp"

#include <set>
#include <utility>
#include <vector>

namespace hm_ai_api_bridge::providers::deepseek::tool_history {

using json::Value;
using namespace json_edit;

namespace {

// The key order differs from that of output items below, and it matters: the first key present
// decides, even if its value is not a string.
std::optional<std::string> tool_message_call_id(const Value& m) {
  return first_present_text(m, "tool_call_id", "call_id", "id");
}
std::optional<std::string> output_item_call_id(const Value& m) {
  return first_present_text(m, "call_id", "tool_call_id", "id");
}

std::string tool_output_content(const Value& item) {
  if (const Value* o = item.find("output")) return value_to_string(*o);
  if (const Value* c = item.find("content")) return value_to_string(*c);
  return {};
}

// Builds the message afresh, so other members of the original tool message are not carried over.
Value tool_message_for_call_id(std::string id, std::string output) {
  Value m = Value::object();
  m.set("role", "tool");
  m.set("tool_call_id", std::move(id));
  m.set("content", std::move(output));
  return m;
}

bool is_blank(const std::string& s) { return common::unicode::trim(s).empty(); }

// An image or any other part without a string "text" counts as content; an empty array, or one of
// blank texts only, does not.
bool is_empty_content(const Value* content) {
  if (!content || content->is_null()) return true;
  if (const std::string* s = content->as_string()) return is_blank(*s);
  const Value::Array* parts = content->as_array();
  if (!parts) return false;
  for (const Value& p : *parts) {
    const std::string* t = p.is_object() ? text_member(p, "text") : nullptr;
    if (!t || !is_blank(*t)) return false;
  }
  return true;
}

// Tool calls or non-blank reasoning keep a message even when its content is empty.
bool is_empty_assistant_message(const Value& m) {
  if (!m.is_object() || !text_is(m, "role", "assistant") || m.find("tool_calls")) return false;
  const std::string* reasoning = text_member(m, "reasoning_content");
  if (reasoning && !is_blank(*reasoning)) return false;
  return is_empty_content(m.find("content"));
}

struct Normalized {
  std::string id;
  Value message;
};

// Brings both shapes of a tool result to one form. None means an ordinary message or a result
// without a usable id; the repair treats the two alike, keeping them in place and ending a run of
// answers there.
std::optional<Normalized> normalized_tool_message(const Value& m, const ToolOutputs& outputs) {
  if (!m.is_object()) return std::nullopt;
  if (text_is(m, "role", "tool")) {
    auto id = tool_message_call_id(m);
    if (!id) return std::nullopt;
    std::string output;
    if (const Value* c = m.find("content")) {
      // The message's own content wins, even when empty; the collected output is looked up only if
      // the member is absent.
      output = value_to_string(*c);
    } else if (auto it = outputs.find(*id); it != outputs.end()) {
      output = it->second;
    }
    // The id is copied here because the next line still moves it into the result.
    Value message = tool_message_for_call_id(*id, std::move(output));
    return Normalized{std::move(*id), std::move(message)};
  }
  if (text_is(m, "type", "function_call_output")) {
    auto id = output_item_call_id(m);
    if (!id) return std::nullopt;
    Value message = tool_message_for_call_id(*id, tool_output_content(m));
    return Normalized{std::move(*id), std::move(message)};
  }
  return std::nullopt;
}

// The string ids of an assistant message's tool calls, in call order.
std::vector<std::string> assistant_call_ids(const Value& m) {
  std::vector<std::string> ids;
  if (!m.is_object() || !text_is(m, "role", "assistant")) return ids;
  const Value* calls = m.find("tool_calls");
  if (!calls || !calls->as_array()) return ids;
  for (const Value& c : *calls->as_array())
    if (const std::string* id = c.is_object() ? text_member(c, "id") : nullptr) ids.push_back(*id);
  return ids;
}

}  // namespace

void collect_tool_outputs_from_responses_input(const Value& client_body, ToolOutputs& outputs) {
  const Value* input = client_body.find("input");
  if (!input || !input->as_array()) return;
  for (const Value& item : *input->as_array()) {
    if (!item.is_object() || !text_is(item, "type", "function_call_output")) continue;
    if (auto id = output_item_call_id(item)) outputs.insert_or_assign(std::move(*id), tool_output_content(item));
  }
}

void collect_tool_outputs_from_chat_request(const Value& body, ToolOutputs& outputs) {
  const Value* messages = body.find("messages");
  if (!messages || !messages->as_array()) return;
  for (const Value& m : *messages->as_array()) {
    if (!m.is_object()) continue;
    if (text_is(m, "role", "tool")) {
      auto id = tool_message_call_id(m);
      if (!id) continue;
      const Value* c = m.find("content");
      outputs.insert_or_assign(std::move(*id), c ? value_to_string(*c) : std::string());
    } else if (text_is(m, "type", "function_call_output")) {
      if (auto id = output_item_call_id(m)) outputs.insert_or_assign(std::move(*id), tool_output_content(m));
    }
  }
}

void repair_tool_call_history(const ToolOutputs& outputs, Value& body) {
  Value* messages = body.find("messages");
  if (!messages || !messages->as_array()) return;
  // The messages are moved out and handed back at the end, so a return in between would lose the
  // history.
  Value::Array old = std::move(*messages->as_array());
  Value::Array out;
  out.reserve(old.size());
  size_t i = 0;
  while (i < old.size()) {
    Value& m = old[i];
    // The ids are copied before the message itself is moved to the output.
    std::vector<std::string> ids = assistant_call_ids(m);
    if (ids.empty()) {
      // A tool result reached here follows no call it could answer, so it is dropped. If its text
      // was collected, the call it belongs to can still get it.
      if (!is_empty_assistant_message(m) && !normalized_tool_message(m, outputs)) out.push_back(std::move(m));
      ++i;
      continue;
    }
    out.push_back(std::move(m));
    std::set<std::string, std::less<>> expected(ids.begin(), ids.end());
    std::set<std::string, std::less<>> answered;
    size_t j = i + 1;
    for (; j < old.size(); ++j) {
      // An empty assistant message between a call and its answers is dropped without ending the
      // run.
      if (is_empty_assistant_message(old[j])) continue;
      auto result = normalized_tool_message(old[j], outputs);
      if (!result) break;
      // Only the first answer to each expected id is kept. For calls a, b, c followed by answers
      // b, x, b, just the first b is written here.
      if (expected.contains(result->id) && answered.insert(result->id).second)
        out.push_back(std::move(result->message));
    }
    // Fills the gaps in call order: in that example a and then c follow, each with its collected
    // output or the placeholder. Inserting into the set also keeps an id listed twice from being
    // answered twice.
    for (const std::string& id : ids) {
      if (!answered.insert(id).second) continue;
      auto it = outputs.find(id);
      out.push_back(tool_message_for_call_id(id, it != outputs.end() ? it->second : std::string(kMissingToolOutput)));
    }
    // Resumes at the message that ended the run, which may itself be an assistant message with
    // calls.
    i = j;
  }
  *messages->as_array() = std::move(out);
}

}  // namespace hm_ai_api_bridge::providers::deepseek::tool_history
