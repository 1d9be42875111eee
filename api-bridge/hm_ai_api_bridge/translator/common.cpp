/*
 * Holds the helpers that translators share for role texts, tool-call arguments, white space, state
 * keys and events. The event helpers append to the caller's list and remember in the EncodeState,
 * under string keys, what was already sent, so a repeated call for the same start adds nothing.
 * Values of an unexpected kind in that state read as absent instead of failing.
 */
#include "hm_ai_api_bridge/translator/common.hpp"

#include "common/error.hpp"

#include <charconv>
#include <cstring>

namespace hm_ai_api_bridge::translator::common {

namespace um = universal::model;
namespace ev = hm_ai_api_bridge::stream::event;

// Compares against role_text() for each listed role, so both directions share one spelling. A role
// left out of this list would never be recognised.
std::optional<um::Role> role_from_wire(std::string_view text) {
  for (auto role : {um::Role::Developer, um::Role::System, um::Role::User, um::Role::Assistant, um::Role::Tool})
    if (um::role_text(role) == text) return role;
  return std::nullopt;
}

namespace {

// Unicode white space that may stand around a tool name.
bool is_space_at(std::string_view s, size_t i, size_t& width) {
  // Unsigned, because a UTF-8 byte above 0x7f could be negative as a plain char and pass or fail
  // the range test wrongly.
  auto c = static_cast<unsigned char>(s[i]);
  // Also set when the answer is false, so width means something only after true.
  width = 1;
  if (c == ' ' || (c >= '\t' && c <= '\r')) return true;
  static constexpr std::string_view spaces[] = {
      "\xc2\x85",     "\xc2\xa0",     "\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x81", "\xe2\x80\x82", "\xe2\x80\x83",
      "\xe2\x80\x84", "\xe2\x80\x85", "\xe2\x80\x86", "\xe2\x80\x87", "\xe2\x80\x88", "\xe2\x80\x89", "\xe2\x80\x8a",
      "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80"};
  for (auto sp : spaces) {
    if (s.substr(i).starts_with(sp)) {
      width = sp.size();
      return true;
    }
  }
  return false;
}

}  // namespace

std::string_view trim_unicode(std::string_view s) {
  size_t width = 0;
  while (!s.empty() && is_space_at(s, 0, width)) s.remove_prefix(width);
  // From the end: try each known width.
  for (bool trimmed = true; trimmed && !s.empty();) {
    trimmed = false;
    for (size_t w : {size_t{1}, size_t{2}, size_t{3}}) {
      if (s.size() < w) break;
      size_t got = 0;
      // The width must match as well: for the ending " a" with w = 2, the space matches with width
      // 1, and without this test the "a" would be cut off too.
      if (is_space_at(s, s.size() - w, got) && got == w) {
        s.remove_suffix(w);
        trimmed = true;
        break;
      }
    }
  }
  return s;
}

bool is_blank(std::string_view text) { return text.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos; }

json::Raw parse_arguments(const std::optional<std::string_view>& text) {
  // Callers cannot tell missing arguments from broken ones, as both give null; nothing is thrown
  // for a syntax error.
  if (!text || is_blank(*text)) return json::Raw::null();
  try {
    return json::Raw::parse(*text);
  } catch (const ::common::Error&) {
    return json::Raw::null();
  }
}

// For example, null gives "", "\"abc\"" gives abc, and {"a":1} stays as it is.
std::string stringify_arguments(const json::Raw& value) {
  if (value.is_null()) return {};
  if (!value.text.empty() && value.text.front() == '"') {
    // A compact string without escapes is its own content between the
    // quotation marks: no parse for the common piece of text.
    if (value.text.find('\\') == std::string::npos) return value.text.substr(1, value.text.size() - 2);
    // With a backslash present the escapes must be decoded, so the text is parsed; the leading
    // quotation mark makes the value a string, hence the direct dereference.
    json::Value v = json::Value::parse(value.text);
    return *v.as_string();
  }
  return value.text;
}

void Key::add_to_heap(std::string_view text) {
  // A non-empty heap_ is the sign that view() reads it instead of buf_, so what the buffer holds
  // must be copied over first. The caller gets here only with a non-empty text, since an empty one
  // always fits.
  if (heap_.empty()) heap_.assign(buf_, size_);
  heap_ += text;
}

void Key::add_number(uint64_t n) {
  // The largest uint64_t has 20 digits. to_chars writes no terminating zero, so the length comes
  // from r.ptr.
  char digits[24];
  auto r = std::to_chars(digits, digits + sizeof digits, n);
  add_text(std::string_view(digits, static_cast<size_t>(r.ptr - digits)));
}

bool flag(const stream::EncodeState& state, std::string_view key) {
  const json::Value* v = state.get(key);
  return v && v->as_bool() && *v->as_bool();
}

std::optional<uint64_t> index_value(const stream::EncodeState& state, std::string_view key) {
  const json::Value* v = state.get(key);
  return v ? v->as_u64() : std::nullopt;
}

const std::string* text_value(const stream::EncodeState& state, std::string_view key) {
  const json::Value* v = state.get(key);
  return v ? v->as_string() : nullptr;
}

namespace events {

bool mark_once(stream::EncodeState& state, std::string_view key) {
  // Already marked: nothing to store again (most calls, once a stream runs).
  if (flag(state, key)) return false;
  // insert hands back the earlier value; one that was not true counts as unmarked and still gives
  // true here.
  auto before = state.insert(key, json::Value(true));
  return !(before && before->as_bool() && *before->as_bool());
}

void ensure_response_start(Events& out, stream::EncodeState& state, const std::optional<std::string>& id,
                           const std::optional<std::string>& model) {
  // The first call decides: an id or model that becomes known later is not sent in a second start
  // event.
  if (!mark_once(state, "response_start")) return;
  out.emplace_back(ev::ResponseStart{{}, id, model});
}

void ensure_message_start(Events& out, stream::EncodeState& state, std::string_view id, um::Role role) {
  // Marked per id, so "message_start:a" and "message_start:b" each get one start, while a repeated
  // "a" gets none.
  if (!mark_once(state, Key("message_start:", id))) return;
  ev::MessageStart start;
  start.role = role;
  start.id.assign(id.data(), id.size());
  out.emplace_back(std::move(start));
}

void ensure_content_start(Events& out, stream::EncodeState& state, uint64_t index, um::ContentBlock block) {
  if (!mark_once(state, Key("content_start:", index))) return;
  out.emplace_back(ev::ContentStart{index, std::move(block)});
}

void push_block_events(Events& out, uint64_t index, um::ContentBlock block) {
  // The block is copied here because it is still read below and then moved into ContentStop.
  out.emplace_back(ev::ContentStart{index, block});
  if (const auto* t = block.get<um::block::Text>()) {
    if (!t->text.empty()) out.emplace_back(ev::TextDelta{index, t->text});
  } else if (const auto* r = block.get<um::block::Reasoning>()) {
    if (r->text && !r->text->empty()) out.emplace_back(ev::ReasoningDelta{index, *r->text});
  } else if (const auto* c = block.get<um::block::ToolCall>()) {
    // Unlike empty text or reasoning, a call without arguments still gets its delta, which carries
    // the name and id.
    out.emplace_back(ev::ToolCallDelta{c->name, c->id, stringify_arguments(c->arguments)});
  }
  out.emplace_back(ev::ContentStop{index, std::move(block)});
}

uint64_t encode_state_index(stream::EncodeState& state) {
  // A missing or non-integer counter starts at 0. The value before the increment is returned, so
  // the first call gives 0 and stores 1.
  uint64_t n = index_value(state, "nextIndex").value_or(0);
  state.insert("nextIndex", json::Value(n + 1));
  return n;
}

}  // namespace events

}  // namespace hm_ai_api_bridge::translator::common
