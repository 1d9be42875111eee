/*
 * Gives content blocks, usage and finish reasons their JSON form, and reads finish reasons back.
 * The write overloads hold the format, and the to_text functions run them into a fresh string.
 * Enum values and variant indexes are turned into text through tables, so the order of those
 * tables must follow the declarations in the header. Reading a finish reason goes the other way
 * through the same table and fails with a message saying what was found instead.
 */
#include "hm_ai_api_bridge/universal/model.hpp"

#include "hm_ai_api_bridge/json/read.hpp"

#include "common/record.hpp"

#include <array>

namespace hm_ai_api_bridge::universal::model {

std::string_view role_text(Role role) {
  switch (role) {
    case Role::Developer:
      return "developer";
    case Role::System:
      return "system";
    case Role::User:
      return "user";
    case Role::Assistant:
      return "assistant";
    case Role::Tool:
      return "tool";
  }
  // Reached only by a value outside the enumerators. Leaving out a default lets compilers that
  // check switches point at a role added without a text.
  return {};
}

std::string_view block_tag(const ContentBlock& block) {
  // Indexed by the position of the kind in ContentBlock's list: ToolCall is fourth, index 3, hence
  // "tool_call". A new kind needs its tag at the same position here.
  static constexpr std::array<std::string_view, 7> tags{"text",        "image",     "file",   "tool_call",
                                                        "tool_result", "reasoning", "unknown"};
  return tags[block.value.index()];
}

namespace {

void extensions(json::Writer& w, const Map& map) {
  if (!map.empty()) w.key("extensions").map(map);
}

}  // namespace

// Text{"hi"} gives {"type":"text","text":"hi"}. The branches are if constexpr because the lambda
// is compiled once per kind, and a plain if would need every kind to have the members of all the
// others.
void write(json::Writer& w, const ContentBlock& block) {
  w.begin_object();
  w.key("type").string(block_tag(block));
  std::visit(
      [&](const auto& b) {
        using T = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<T, block::Text>) {
          w.key("text").string(b.text);
        } else if constexpr (std::is_same_v<T, block::Image>) {
          w.opt_string("mediaType", b.media_type);
          w.opt_string("url", b.url);
          w.opt_string("data", b.data);
          extensions(w, b.extensions);
        } else if constexpr (std::is_same_v<T, block::File>) {
          w.opt_string("mediaType", b.media_type);
          w.opt_string("filename", b.filename);
          w.opt_string("url", b.url);
          w.opt_string("data", b.data);
          extensions(w, b.extensions);
        } else if constexpr (std::is_same_v<T, block::ToolCall>) {
          w.key("id").string(b.id);
          w.key("name").string(b.name);
          w.key("arguments").raw(b.arguments);
          extensions(w, b.extensions);
        } else if constexpr (std::is_same_v<T, block::ToolResult>) {
          w.key("toolCallId").string(b.tool_call_id);
          if (!b.content.empty()) {
            w.key("content");
            // The span selects the array overload, which calls back into this function for the
            // nested blocks, so results inside results are written to their full depth.
            write(w, std::span<const ContentBlock>(b.content));
          }
          if (b.is_error) w.key("isError").boolean(true);
          extensions(w, b.extensions);
        } else if constexpr (std::is_same_v<T, block::Reasoning>) {
          w.opt_string("text", b.text);
          w.opt_string("encrypted", b.encrypted);
          extensions(w, b.extensions);
        } else {
          // Unknown is the one kind left for this branch; a kind added without a branch of its own
          // would land here and fail to compile unless it had a raw member.
          w.key("raw").raw(b.raw);
        }
      },
      block.value);
  w.end_object();
}

void write(json::Writer& w, std::span<const ContentBlock> blocks) {
  w.begin_array();
  for (const auto& b : blocks) write(w, b);
  w.end_array();
}

std::string to_text(const ContentBlock& block) {
  std::string out;
  json::Writer w(out);
  write(w, block);
  return out;
}

std::string to_text(std::span<const ContentBlock> blocks) {
  std::string out;
  json::Writer w(out);
  write(w, blocks);
  return out;
}

// Goes through the text so that write stays the single definition of the format, at the price of a
// parse per call.
json::Value to_value(const ContentBlock& block) { return json::Value::parse(to_text(block)); }

void write(json::Writer& w, const Usage& usage) {
  w.begin_object();
  // Tests presence, not value: a count of 0 is written, an absent one leaves its key out, and
  // usage without counts becomes {}.
  if (usage.input_tokens) w.key("inputTokens").u64(*usage.input_tokens);
  if (usage.output_tokens) w.key("outputTokens").u64(*usage.output_tokens);
  if (usage.total_tokens) w.key("totalTokens").u64(*usage.total_tokens);
  w.end_object();
}

std::string to_text(const Usage& usage) {
  std::string out;
  json::Writer w(out);
  write(w, usage);
  return out;
}

namespace {
// Position equals the FinishReason value, and both directions rely on it: index 2 is ToolCall and
// "tool_call". Reordering either list alone would change what stored texts mean.
constexpr std::array<std::string_view, 6> kFinishTexts{"stop",           "length", "tool_call",
                                                       "content_filter", "error",  "unknown"};

std::string describe(const json::Value& v) {
  switch (v.kind()) {
    case json::Value::Kind::Object:
      return "map";
    case json::Value::Kind::Array:
      return "sequence";
    default: {
      // Scalars read back from their text, as the record readers name them.
      std::string text = v.text();
      std::string out;
      json::read::any_document(text, [&](json::read::od::value x) { out = json::read::describe(x); });
      return out;
    }
  }
}

FinishReason by_name(const std::string& name) {
  for (size_t i = 0; i < kFinishTexts.size(); ++i)
    if (kFinishTexts[i] == name) return static_cast<FinishReason>(i);
  // fail has to leave by throwing, since no value is returned after it. The comparison above is
  // exact, so "Stop" ends here too.
  json::read::fail("unknown variant `" + name + "`, " + common::record::one_of(kFinishTexts, "there are no variants"));
}
}  // namespace

std::string_view finish_reason_text(FinishReason reason) { return kFinishTexts[static_cast<size_t>(reason)]; }

void write(json::Writer& w, FinishReason reason) { w.string(finish_reason_text(reason)); }

FinishReason read_finish_reason(const json::Value& value) {
  if (const std::string* s = value.as_string()) return by_name(*s);
  if (const json::Value::Object* o = value.as_object()) {
    if (o->members.size() != 1) json::read::fail("invalid value: map, expected map with a single key");
    // The name is checked before the payload, so {"bogus":1} reports the unknown variant,
    // {"length":1} the payload's type, and {"length":null} reads as Length.
    FinishReason reason = by_name(o->members[0].first);
    const json::Value& payload = o->members[0].second;
    if (!payload.is_null()) json::read::fail("invalid type: " + describe(payload) + ", expected unit variant");
    return reason;
  }
  json::read::fail("invalid type: " + describe(value) + ", expected enum FinishReason");
}

}  // namespace hm_ai_api_bridge::universal::model
