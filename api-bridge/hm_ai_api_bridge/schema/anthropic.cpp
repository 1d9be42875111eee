#include "hm_ai_api_bridge/schema/anthropic.hpp"

#include "hm_ai_api_bridge/json/read.hpp"

#include <array>

namespace hm_ai_api_bridge::schema::anthropic {

namespace {

namespace r = json::read;
using Od = r::od::value;

void read_block(Od v, AnthropicContentBlock& b) {
  static constexpr std::array<std::string_view, 10> names{"type",  "text",        "source",  "id",       "name",
                                                          "input", "tool_use_id", "content", "thinking", "signature"};
  r::Members members(names);
  r::object(v, "struct AnthropicContentBlock", [&](std::string_view key, Od value) {
    switch (members.index(key)) {
      case 0:
        r::string(value, b.type);
        break;
      case 1:
        r::opt_string(value, b.text);
        break;
      case 2:
        r::opt_raw(value, b.source);
        break;
      case 3:
        r::opt_string(value, b.id);
        break;
      case 4:
        r::opt_string(value, b.name);
        break;
      case 5:
        r::opt_raw(value, b.input);
        break;
      case 6:
        r::opt_string(value, b.tool_use_id);
        break;
      case 7:
        r::opt_raw(value, b.content);
        break;
      case 8:
        r::opt_string(value, b.thinking);
        break;
      case 9:
        r::opt_string(value, b.signature);
        break;
      default:
        b.extra.insert_or_assign(key, r::raw(value));
    }
  });
  if (!members.seen(0)) r::fail("missing field `type`");
}

// Content is required: null is held as the Other form.
template <class Content>
Content read_content(Od v) {
  Content out;
  if (r::take_null(v)) out.value = Raw::null();
  else static_cast<AnthropicContent&>(out) = r::untagged<AnthropicContent, AnthropicContent::Blocks>(v, read_block);
  return out;
}

void read_message(Od v, AnthropicMessage& m) {
  static constexpr std::array<std::string_view, 2> names{"role", "content"};
  r::Members members(names);
  r::object(v, "struct AnthropicMessage", [&](std::string_view key, Od value) {
    switch (members.index(key)) {
      case 0:
        r::string(value, m.role);
        break;
      case 1:
        m.content = read_content<AnthropicContent>(value);
        break;
      default:
        m.extra.insert_or_assign(key, r::raw(value));
    }
  });
  if (!members.seen(0)) r::fail("missing field `role`");
  if (!members.seen(1)) r::fail("missing field `content`");
}

void read_request(Od v, AnthropicMessagesRequest& q) {
  static constexpr std::array<std::string_view, 10> names{"model", "max_tokens",  "messages", "system",
                                                          "tools", "tool_choice", "stream",   "temperature",
                                                          "top_p", "thinking"};
  r::Members members(names);
  r::object(v, "struct AnthropicMessagesRequest", [&](std::string_view key, Od value) {
    switch (members.index(key)) {
      case 0:
        r::opt_string(value, q.model);
        break;
      case 1:
        r::opt_u64(value, q.max_tokens);
        break;
      case 2:
        r::list(value, q.messages, read_message);
        break;
      case 3:
        // A null system prompt is no prompt, never the Other form.
        if (r::take_null(value)) q.system.reset();
        else q.system = read_content<AnthropicSystem>(value);
        break;
      case 4:
        r::raw_list(value, q.tools);
        break;
      case 5:
        r::opt_raw(value, q.tool_choice);
        break;
      case 6:
        r::opt_bool(value, q.stream);
        break;
      case 7:
        r::opt_f64(value, q.temperature);
        break;
      case 8:
        r::opt_f64(value, q.top_p);
        break;
      case 9:
        r::opt_raw(value, q.thinking);
        break;
      default:
        q.extra.insert_or_assign(key, r::raw(value));
    }
  });
}

void read_usage(Od v, AnthropicUsage& u) {
  static constexpr std::array<std::string_view, 4> names{"input_tokens", "output_tokens", "cache_creation_input_tokens",
                                                         "cache_read_input_tokens"};
  r::Members members(names);
  r::object(v, "struct AnthropicUsage", [&](std::string_view key, Od value) {
    switch (members.index(key)) {
      case 0:
        r::opt_u64(value, u.input_tokens);
        break;
      case 1:
        r::opt_u64(value, u.output_tokens);
        break;
      case 2:
        r::opt_u64(value, u.cache_creation_input_tokens);
        break;
      case 3:
        r::opt_u64(value, u.cache_read_input_tokens);
        break;
      default:
        u.extra.insert_or_assign(key, r::raw(value));
    }
  });
}

void read_response(Od v, AnthropicMessagesResponse& a) {
  static constexpr std::array<std::string_view, 7> names{"id",          "model",         "role", "content",
                                                         "stop_reason", "stop_sequence", "usage"};
  r::Members members(names);
  r::object(v, "struct AnthropicMessagesResponse", [&](std::string_view key, Od value) {
    switch (members.index(key)) {
      case 0:
        r::opt_string(value, a.id);
        break;
      case 1:
        r::opt_string(value, a.model);
        break;
      case 2:
        r::opt_string(value, a.role);
        break;
      case 3:
        r::list(value, a.content, read_block);
        break;
      case 4:
        r::opt_string(value, a.stop_reason);
        break;
      case 5:
        r::opt_string(value, a.stop_sequence);
        break;
      case 6:
        r::opt_record(value, a.usage, read_usage);
        break;
      default:
        a.extra.insert_or_assign(key, r::raw(value));
    }
  });
}

void read_delta(Od v, AnthropicDelta& d) {
  static constexpr std::array<std::string_view, 6> names{"type",         "text",        "thinking",
                                                         "partial_json", "stop_reason", "stop_sequence"};
  r::Members members(names);
  r::object(v, "struct AnthropicDelta", [&](std::string_view key, Od value) {
    switch (members.index(key)) {
      case 0:
        r::opt_string(value, d.type);
        break;
      case 1:
        r::opt_string(value, d.text);
        break;
      case 2:
        r::opt_string(value, d.thinking);
        break;
      case 3:
        r::opt_string(value, d.partial_json);
        break;
      case 4:
        r::opt_string(value, d.stop_reason);
        break;
      case 5:
        r::opt_string(value, d.stop_sequence);
        break;
      default:
        d.extra.insert_or_assign(key, r::raw(value));
    }
  });
}

void read_event(Od v, AnthropicStreamEvent& e) {
  static constexpr std::array<std::string_view, 6> names{"type", "index", "delta", "content_block", "message", "usage"};
  r::Members members(names);
  r::object(v, "struct AnthropicStreamEvent", [&](std::string_view key, Od value) {
    switch (members.index(key)) {
      case 0:
        r::opt_string(value, e.type);
        break;
      case 1:
        r::opt_u64(value, e.index);
        break;
      case 2:
        r::opt_record(value, e.delta, read_delta);
        break;
      case 3:
        r::opt_record(value, e.content_block, read_block);
        break;
      case 4:
        r::opt_record(value, e.message, read_response);
        break;
      case 5:
        r::opt_record(value, e.usage, read_usage);
        break;
      default:
        e.extra.insert_or_assign(key, r::raw(value));
    }
  });
}

}  // namespace

template <>
AnthropicMessagesRequest read(std::string_view text) {
  return r::record<AnthropicMessagesRequest>(text, "struct AnthropicMessagesRequest", read_request);
}
template <>
AnthropicMessage read(std::string_view text) {
  return r::record<AnthropicMessage>(text, "struct AnthropicMessage", read_message);
}
template <>
AnthropicMessagesResponse read(std::string_view text) {
  return r::record<AnthropicMessagesResponse>(text, "struct AnthropicMessagesResponse", read_response);
}
template <>
AnthropicUsage read(std::string_view text) {
  return r::record<AnthropicUsage>(text, "struct AnthropicUsage", read_usage);
}
template <>
AnthropicStreamEvent read(std::string_view text) {
  return r::record<AnthropicStreamEvent>(text, "struct AnthropicStreamEvent", read_event);
}
template <>
AnthropicDelta read(std::string_view text) {
  return r::record<AnthropicDelta>(text, "struct AnthropicDelta", read_delta);
}
template <>
AnthropicContentBlock read(std::string_view text) {
  return r::record<AnthropicContentBlock>(text, "struct AnthropicContentBlock", read_block);
}

void write(json::Writer& w, const AnthropicContentBlock& block) {
  w.begin_object();
  w.key("type").string(block.type);
  w.opt_string("text", block.text);
  w.opt_raw("source", block.source);
  w.opt_string("id", block.id);
  w.opt_string("name", block.name);
  w.opt_raw("input", block.input);
  w.opt_string("tool_use_id", block.tool_use_id);
  w.opt_raw("content", block.content);
  w.opt_string("thinking", block.thinking);
  w.opt_string("signature", block.signature);
  w.members(block.extra);
  w.end_object();
}

void write(json::Writer& w, const AnthropicContent& content) {
  if (const auto* text = content.text()) {
    w.string(*text);
  } else if (const auto* blocks = content.blocks()) {
    w.begin_array();
    for (const auto& b : *blocks) write(w, b);
    w.end_array();
  } else {
    w.raw(*content.other());
  }
}

}  // namespace hm_ai_api_bridge::schema::anthropic
