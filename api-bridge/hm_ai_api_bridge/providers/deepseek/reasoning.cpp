/*
 * Carries the reasoning of earlier assistant turns from the client's body into the chat body. The
 * collectors, one per client format, fill two maps: one keyed by tool call id, the other by a
 * fingerprint of the turn's visible text. The injection then looks up each assistant message, by
 * its call ids if it calls tools and by its text otherwise. A text match works only if both sides
 * join the text alike, so a change to how one side builds it must be made on the other too.
 */
#include "hm_ai_api_bridge/providers/deepseek/reasoning.hpp"

#include "common/stable_hash.hpp"

#include "hm_ai_api_bridge/providers/json_edit.hpp"
#include "hm_ai_api_bridge/providers/reasoning_blob.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace hm_ai_api_bridge::providers::deepseek::reasoning {

using json::Value;
using namespace json_edit;

namespace {

// Text parts are joined without a separator, as the collectors join theirs, so a turn split into
// "ab" and "c" matches one sent as "abc". Parts without a string "text" add nothing.
std::string content_text(const Value* content) {
  if (!content || content->is_null()) return {};
  if (const std::string* s = content->as_string()) return *s;
  if (const Value::Array* parts = content->as_array()) {
    std::string out;
    for (const Value& p : *parts)
      if (const std::string* t = p.is_object() ? text_member(p, "text") : nullptr) out += *t;
    return out;
  }
  return content->text();
}

// A five-byte text gives "5:" and 16 hex digits. Empty text has no key, or all turns without
// visible text would share one.
std::optional<std::string> fingerprint_of(std::string_view text) {
  if (text.empty()) return std::nullopt;
  static constexpr char kHex[] = "0123456789abcdef";
  uint64_t h = common::stable_hash(text);
  std::string out = std::to_string(text.size());
  out += ':';
  // Shifts 60 down to 0 take the highest four bits first and keep leading zeros, so the key always
  // has 16 digits.
  for (int shift = 60; shift >= 0; shift -= 4) out += kHex[(h >> shift) & 0xf];
  return out;
}

// Empty reasoning is never stored, so a hit in either map is usable as it is. A later turn with
// the same key replaces the earlier one.
void store_reasoning(std::map<std::string, std::string, std::less<>>& map, std::string key, const std::string& text) {
  if (text.empty()) return;
  map.insert_or_assign(std::move(key), text);
}

// True only when something was stored; the responses collector ends the turn on that.
bool store_reasoning_for_message_item(RequestReasoning& r, const std::string& text, const Value& message) {
  if (text.empty()) return false;
  auto fp = message_content_fingerprint(message.find("content"));
  if (!fp) return false;
  store_reasoning(r.by_content_fingerprint, std::move(*fp), text);
  return true;
}

// The reasoning of one responses "reasoning" item, empty when it has none.
std::string responses_reasoning_text(const Value& item) {
  // A blob that decodes to some text wins over the readable content, which serves when the blob is
  // absent, fails to decode or is empty.
  if (const std::string* blob = text_member(item, "encrypted_content"))
    if (auto decoded = reasoning_blob::decode_reasoning_content(*blob); decoded && !decoded->empty()) return *decoded;
  std::string out;
  const Value* content = item.find("content");
  if (!content || !content->as_array()) return out;
  for (const Value& p : *content->as_array()) {
    if (!p.is_object() || !text_is(p, "type", "reasoning_text")) continue;
    if (const std::string* t = text_member(p, "text")) out += *t;
  }
  return out;
}

// What an assistant turn's blocks gave: its visible texts and the reasoning
// left standing at its end.
struct TurnScan {
  std::optional<std::string> reasoning;
  std::string texts;
};

// Runs once the whole turn is read, since the fingerprint needs all its visible text.
void record_turn(RequestReasoning& r, const TurnScan& scan) {
  if (!scan.reasoning) return;
  if (auto fp = fingerprint_of(scan.texts)) store_reasoning(r.by_content_fingerprint, std::move(*fp), *scan.reasoning);
}

template <class Each>
void each_assistant_message(Value* messages, Each&& each) {
  if (!messages || !messages->as_array()) return;
  for (Value& m : *messages->as_array())
    if (m.is_object() && text_is(m, "role", "assistant")) each(m);
}

}  // namespace

std::optional<std::string> message_content_fingerprint(const Value* content) {
  return fingerprint_of(content_text(content));
}

// Walks the flat item list with two pieces of state: the reasoning now in force, and the ids of
// calls seen before any reasoning. For reasoning R, calls a and b, then an assistant message, R is
// stored for a, for b and for the message's text, and the state is cleared. For call a followed by
// reasoning R, a waits in the pending list and gets R when it arrives.
void collect_reasoning_from_responses_input(RequestReasoning& r, const Value& client_body) {
  const Value* input = client_body.find("input");
  if (!input || !input->as_array()) return;
  std::optional<std::string> current;
  std::vector<std::string> pending_call_ids;
  auto reset = [&] {
    current.reset();
    pending_call_ids.clear();
  };
  for (const Value& item : *input->as_array()) {
    if (!item.is_object()) {
      reset();
      continue;
    }
    const Value* type = item.find("type");
    const std::string* type_text = type ? type->as_string() : nullptr;
    if (type_text && *type_text == "function_call") {
      auto id = first_present_text(item, "call_id", "id");
      // A call without a usable id is passed over without ending the turn.
      if (!id) continue;
      if (!current) pending_call_ids.push_back(std::move(*id));
      else store_reasoning(r.by_tool_call_id, std::move(*id), *current);
    } else if (type_text && *type_text == "reasoning") {
      std::string text = responses_reasoning_text(item);
      // An empty reasoning item leaves both the current reasoning and the waiting calls as they
      // were.
      if (text.empty()) continue;
      for (auto& id : pending_call_ids) store_reasoning(r.by_tool_call_id, std::move(id), text);
      pending_call_ids.clear();
      current = std::move(text);
    } else if (!type_text || *type_text == "message") {
      // An item without a string type counts as a message. One from another role ends the turn; an
      // assistant message ends it only if the reasoning could be stored under its text.
      if (!text_is(item, "role", "assistant")) {
        reset();
      } else if (current && store_reasoning_for_message_item(r, *current, item)) {
        reset();
      }
    } else {
      // Other item types, such as a call's output, end the turn, so its reasoning can't leak into
      // the next one.
      reset();
    }
  }
}

// Each tool use takes the nearest thinking before it, so one turn may store different reasoning
// for different calls. The turn's text gets what stands at its end.
void collect_reasoning_from_anthropic_input(RequestReasoning& r, const Value& client_body) {
  const Value* messages = client_body.find("messages");
  if (!messages || !messages->as_array()) return;
  for (const Value& m : *messages->as_array()) {
    if (!m.is_object() || !text_is(m, "role", "assistant")) continue;
    const Value* content = m.find("content");
    if (!content || !content->as_array()) continue;
    TurnScan scan;
    for (const Value& block : *content->as_array()) {
      const std::string* type = block.is_object() ? text_member(block, "type") : nullptr;
      if (!type) continue;
      if (*type == "text") {
        if (const std::string* t = text_member(block, "text")) scan.texts += *t;
      } else if (*type == "thinking" || *type == "redacted_thinking") {
        const Value* v = block.find("thinking");
        if (!v) v = block.find("text");
        const std::string* s = v ? v->as_string() : nullptr;
        if (s && !s->empty()) scan.reasoning = *s;
        else scan.reasoning.reset();
      } else if (*type == "tool_use") {
        const std::string* id = text_member(block, "id");
        if (scan.reasoning && id) store_reasoning(r.by_tool_call_id, *id, *scan.reasoning);
      }
    }
    record_turn(r, scan);
  }
}

void collect_reasoning_from_gemini_input(RequestReasoning& r, const Value& client_body) {
  const Value* contents = client_body.find("contents");
  if (!contents || !contents->as_array()) return;
  for (const Value& c : *contents->as_array()) {
    if (!c.is_object() || !text_is(c, "role", "model")) continue;
    const Value* parts = c.find("parts");
    if (!parts || !parts->as_array()) continue;
    TurnScan scan;
    for (const Value& part : *parts->as_array()) {
      if (!part.is_object()) continue;
      const Value* thought = part.find("thought");
      // Thought parts are tested first, so their text never counts as visible text. An empty
      // thought keeps the earlier reasoning.
      if (thought && thought->as_bool() && *thought->as_bool()) {
        const std::string* t = text_member(part, "text");
        if (t && !t->empty()) scan.reasoning = *t;
      } else if (const Value* call = part.find("functionCall"); call && call->is_object()) {
        if (!scan.reasoning) continue;
        const std::string* key = text_member(*call, "id");
        // Without an id the function's name is the key, so calls of the same name share the last
        // reasoning stored.
        if (!key) key = text_member(*call, "name");
        if (key) store_reasoning(r.by_tool_call_id, *key, *scan.reasoning);
      } else if (const std::string* t = text_member(part, "text")) {
        scan.texts += *t;
      }
    }
    record_turn(r, scan);
  }
}

void inject_reasoning_content(const RequestReasoning& r, Value& body, std::string_view fallback) {
  each_assistant_message(body.find("messages"), [&](Value& m) {
    // Reasoning the message already carries is never overwritten.
    if (m.find("reasoning_content")) return;
    if (const Value* calls = m.find("tool_calls"); calls && calls->as_array()) {
      std::string text(fallback);
      for (const Value& call : *calls->as_array()) {
        const std::string* id = call.is_object() ? text_member(call, "id") : nullptr;
        if (!id) continue;
        // The first call with a recorded id decides for the whole message; if calls a and b are
        // listed and only b is known, b's reasoning is used.
        if (auto it = r.by_tool_call_id.find(*id); it != r.by_tool_call_id.end()) {
          text = it->second;
          break;
        }
      }
      m.set("reasoning_content", std::move(text));
      return;
    }
    // Without a match by text the message stays as it is; the fallback is only for messages with
    // tool calls.
    auto fp = message_content_fingerprint(m.find("content"));
    if (!fp) return;
    if (auto it = r.by_content_fingerprint.find(*fp); it != r.by_content_fingerprint.end())
      m.set("reasoning_content", it->second);
  });
}

bool is_anthropic_reasoning_content_part(const Value& part) {
  auto reasoning_type = [](const std::string* t) {
    return t && (*t == "thinking" || *t == "reasoning" || *t == "redacted_thinking");
  };
  const std::string* type = text_member(part, "type");
  if (reasoning_type(type)) return true;
  // A part of type "unknown" may wrap the original block:
  // {"type":"unknown","raw":{"type":"thinking"}} counts as reasoning too.
  if (!type || *type != "unknown") return false;
  const Value* raw = part.find("raw");
  return raw && reasoning_type(text_member(*raw, "type"));
}

// A message may be left with an empty content array; it is not removed here.
void strip_anthropic_reasoning_content_blocks(Value& body) {
  each_assistant_message(body.find("messages"), [](Value& m) {
    Value* content = m.find("content");
    if (!content || !content->as_array()) return;
    std::erase_if(*content->as_array(), [](const Value& p) { return is_anthropic_reasoning_content_part(p); });
  });
}

}  // namespace hm_ai_api_bridge::providers::deepseek::reasoning
