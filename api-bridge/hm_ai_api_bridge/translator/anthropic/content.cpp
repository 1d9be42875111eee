/*
 * Converts Anthropic content blocks to universal blocks and back, and maps the thinking setting,
 * usage counts and stop reasons. Decoding runs from `value_to_blocks` to
 * `anthropic_block_to_block`, which calls `value_to_blocks` again for the content nested in a tool
 * result. Encoding mirrors this: `blocks_to_value` calls `block_value`, which calls
 * `block_to_anthropic_block`, and that recurses for tool results. A block type without a universal
 * counterpart travels as an Unknown block holding its JSON text, so the encoder can restore it.
 * Nothing is kept between calls.
 */
#include "hm_ai_api_bridge/translator/anthropic_messages.hpp"
#include "hm_ai_api_bridge/translator/common.hpp"

#include "common/error.hpp"

namespace hm_ai_api_bridge::translator::anthropic {

namespace um = universal::model;
namespace an = schema::anthropic;
using json::Raw;
using json::Value;

namespace {

// Turns a parse error into an empty optional, so an unreadable optional part is left out instead
// of failing the whole conversion.
std::optional<Value> parse(const Raw& raw) {
  try {
    return Value::from(raw);
  } catch (const ::common::Error&) {
    return std::nullopt;
  }
}

// A missing member and a member that is not a string give the same empty result.
std::optional<std::string> text_member(const Value& object, std::string_view key) {
  if (const Value* v = object.find(key); v && v->as_string()) return *v->as_string();
  return std::nullopt;
}

// The url member, or its alias when the source has no "url" at all.
std::optional<std::string> url_member(const Value& source, std::string_view alias) {
  if (source.find("url")) return text_member(source, "url");
  return text_member(source, alias);
}

// `present` separates a missing key from one whose value is not a string, since both return
// nothing. The test of the first character lets only JSON strings reach the dereference of
// `as_string()`, which would otherwise be null.
std::optional<std::string> string_extra(const json::Map& extra, std::string_view key, bool& present) {
  const Raw* r = extra.find(key);
  present = r != nullptr;
  if (!r || r->text.empty() || r->text.front() != '"') return std::nullopt;
  return *Value::from(*r).as_string();
}

}  // namespace

namespace content {

std::vector<um::ContentBlock> value_to_blocks(const Value::Array& elements) {
  std::vector<um::ContentBlock> out;
  out.reserve(elements.size());
  for (const auto& element : elements) {
    if (element.is_object()) {
      // A failed read falls through to the Unknown push below, so the output has one block for
      // each element, in the input's order.
      try {
        out.push_back(anthropic_block_to_block(an::read<an::AnthropicContentBlock>(element.text())));
        continue;
      } catch (const ::common::Error&) {
      }
    }
    out.push_back(um::block::Unknown{element.raw()});
  }
  return out;
}

um::ContentBlock anthropic_block_to_block(const an::AnthropicContentBlock& b) {
  if (b.type == "text") return um::block::Text{b.text.value_or("")};
  if (b.type == "image") {
    um::block::Image image;
    // A source that is absent, unreadable or not an object still yields an image block, with these
    // fields unset.
    if (b.source)
      if (auto source = parse(*b.source); source && source->is_object()) {
        image.media_type = text_member(*source, "media_type");
        image.url = url_member(*source, "image_url");
        image.data = text_member(*source, "data");
      }
    return image;
  }
  if (b.type == "document") {
    um::block::File file;
    if (b.source)
      if (auto source = parse(*b.source); source && source->is_object()) {
        file.media_type = text_member(*source, "media_type");
        file.url = url_member(*source, "file_url");
        file.data = text_member(*source, "data");
        // The universal file block has no field of its own for a file id, so it goes into the
        // extensions, where `anthropic_file_source` looks first.
        if (auto id = text_member(*source, "file_id")) file.extensions.insert_or_assign("file_id", Raw::string(*id));
      }
    // The first key that is present decides, even when its value is no string: with {"title": 5,
    // "name": "a.pdf"} the file name stays unset and "name" is not tried.
    for (std::string_view key : {"title", "filename", "name"}) {
      bool present = false;
      auto name = string_extra(b.extra, key, present);
      if (!present) continue;
      file.filename = std::move(name);
      break;
    }
    return file;
  }
  if (b.type == "tool_use")
    return um::block::ToolCall{b.id.value_or(""), b.name.value_or(""), b.input.value_or(Raw::null()), {}};
  if (b.type == "tool_result") {
    um::block::ToolResult result;
    result.tool_call_id = b.tool_use_id.value_or("");
    // A string becomes one Text block, an array is decoded element by element, null adds nothing,
    // and other JSON is kept as Unknown. The encoder writes a lone Text block as a plain string,
    // so [{"type": "text", "text": "hi"}] comes back as "hi".
    if (b.content) {
      Value content = Value::from(*b.content);
      if (const std::string* s = content.as_string()) result.content.push_back(um::block::Text{*s});
      else if (const auto* list = content.as_array()) result.content = value_to_blocks(*list);
      else if (!content.is_null()) result.content.push_back(um::block::Unknown{*b.content});
    }
    // This compares JSON text, so the literal true counts while the string "true", quotes
    // included, does not.
    if (const Raw* e = b.extra.find("is_error")) result.is_error = e->text == "true";
    return result;
  }
  if (b.type == "thinking") return um::block::Reasoning{b.thinking ? b.thinking : b.text, b.signature, {}};
  // The whole block is written out again, so the Unknown branch of `block_to_anthropic_block` can
  // read it back with its own type.
  return um::block::Unknown{Raw::trusted(an::to_text(b))};
}

json::Value anthropic_image_source(const std::optional<std::string>& media_type, const std::optional<std::string>& url,
                                   const std::optional<std::string>& data, const json::Map& extensions) {
  Value o = Value::object();
  // A url outranks inline data: media type, data and extensions are not written beside it.
  if (url) {
    o.set("type", "url");
    o.set("url", *url);
    return o;
  }
  o.set("type", "base64");
  if (media_type) o.set("media_type", *media_type);
  if (data) o.set("data", *data);
  for (const auto& [key, value] : extensions) o.set(key, Value::from(value));
  return o;
}

json::Value anthropic_file_source(const std::optional<std::string>& media_type, const std::optional<std::string>& url,
                                  const std::optional<std::string>& data, const json::Map& extensions) {
  Value o = Value::object();
  // A file id outranks a url, and a url outranks inline data. The first character is tested
  // because the extension holds JSON text, and only a string can serve as an id.
  if (const Raw* id = extensions.find("file_id"); id && !id->text.empty() && id->text.front() == '"') {
    o.set("type", "file");
    o.set("file_id", Value::from(*id));
    return o;
  }
  if (url) {
    o.set("type", "url");
    o.set("url", *url);
    return o;
  }
  std::optional<std::string_view> header_type;
  std::optional<std::string_view> payload;
  // Splits a data URL into its type and payload: "data:application/pdf;base64,QUJD" has its comma
  // at 27, so the header is "application/pdf;base64", cut at the semicolon to "application/pdf",
  // and the payload is "QUJD". Text without a comma is sent on unchanged. Both views point into
  // `data`.
  if (data && data->starts_with("data:")) {
    size_t comma = data->find(',', 5);
    if (comma != std::string::npos) {
      std::string_view header = std::string_view(*data).substr(5, comma - 5);
      // Without a semicolon `find` gives npos, and `substr` then keeps the whole header.
      header = header.substr(0, header.find(';'));
      if (!header.empty()) header_type = header;
      payload = std::string_view(*data).substr(comma + 1);
    }
  }
  o.set("type", "base64");
  // A media type given explicitly wins over the one in the data URL.
  if (media_type) o.set("media_type", *media_type);
  else if (header_type) o.set("media_type", *header_type);
  if (payload) o.set("data", *payload);
  else o.set("data", data.value_or(""));
  return o;
}

an::AnthropicContentBlock block_to_anthropic_block(const um::ContentBlock& block) {
  an::AnthropicContentBlock b;
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, um::block::Text>) {
          b.type = "text";
          b.text = x.text;
        } else if constexpr (std::is_same_v<T, um::block::Image>) {
          b.type = "image";
          b.source = anthropic_image_source(x.media_type, x.url, x.data, x.extensions).raw();
        } else if constexpr (std::is_same_v<T, um::block::File>) {
          b.type = "document";
          b.source = anthropic_file_source(x.media_type, x.url, x.data, x.extensions).raw();
          // "title" is the key the decoder tries first, so the name survives a round trip.
          if (x.filename) b.extra.insert_or_assign("title", Raw::string(*x.filename));
        } else if constexpr (std::is_same_v<T, um::block::ToolCall>) {
          b.type = "tool_use";
          b.id = x.id;
          b.name = x.name;
          b.input = x.arguments;
        } else if constexpr (std::is_same_v<T, um::block::ToolResult>) {
          b.type = "tool_result";
          b.tool_use_id = x.tool_call_id;
          // Only a single Text block takes the short string form; an empty list or several blocks
          // become an array.
          const um::block::Text* only =
              x.content.size() == 1 ? x.content.front().template get<um::block::Text>() : nullptr;
          b.content = only ? Raw::string(only->text) : blocks_to_value(x.content).raw();
          if (x.is_error) b.extra.insert_or_assign("is_error", Raw::trusted("true"));
        } else if constexpr (std::is_same_v<T, um::block::Reasoning>) {
          b.type = "thinking";
          b.thinking = x.text;
          b.signature = x.encrypted;
        } else {
          // Raw text that is a JSON object is tried as an Anthropic block first. `b` is assigned
          // only once the read succeeds, so after a failure it is still unfilled and the fallback
          // below can wrap the whole universal block under "raw".
          if (!x.raw.text.empty() && x.raw.text.front() == '{') {
            try {
              b = an::read<an::AnthropicContentBlock>(x.raw.text);
              return;
            } catch (const ::common::Error&) {
            }
          }
          b.type = "unknown";
          b.extra.insert_or_assign("raw", Raw::trusted(um::to_text(block)));
        }
      },
      block.value);
  return b;
}

// Goes through the schema's own JSON text, so a nested block gets the same form as one the schema
// writes directly.
Value block_value(const um::ContentBlock& block) { return Value::parse(an::to_text(block_to_anthropic_block(block))); }

Value blocks_to_value(std::span<const um::ContentBlock> blocks) {
  Value::Array out;
  out.reserve(blocks.size());
  for (const auto& b : blocks) out.push_back(block_value(b));
  return Value(std::move(out));
}

}  // namespace content

namespace reasoning {

um::ReasoningConfig reasoning_from_anthropic_thinking(const Raw& thinking) {
  um::ReasoningConfig out;
  std::optional<Value> value = parse(thinking);
  if (!value) return out;
  if (const Value* b = value->find("budget_tokens")) out.budget_tokens = b->as_u64();
  // The type string is kept as JSON text, because `anthropic_thinking_from_reasoning` consults it
  // when neither `enabled` nor a known effort turns thinking on.
  if (const Value* t = value->find("type"); t && t->as_string())
    out.extensions.insert_or_assign("anthropicThinkingType", Raw::string(*t->as_string()));
  return out;
}

std::optional<Value> anthropic_thinking_from_reasoning(const um::ReasoningConfig& r, std::optional<uint64_t> max) {
  const uint64_t limit = max.value_or(4096);
  // Checked before the budget, so an effort that turns thinking off wins over an explicit
  // `budget_tokens`.
  if (r.effort && (*r.effort == "disabled" || *r.effort == "none")) return std::nullopt;
  uint64_t wanted = 0;
  if (r.budget_tokens) {
    wanted = std::max<uint64_t>(*r.budget_tokens, 1024);
  } else {
    static constexpr std::pair<std::string_view, uint64_t> kLevels[] = {
        {"minimal", 1024}, {"low", 1024},     {"medium", 2048},  {"high", 4096},
        {"xhigh", 8192},   {"enabled", 2048}, {"adaptive", 2048}};
    std::optional<uint64_t> level;
    if (r.effort)
      for (const auto& [name, n] : kLevels)
        if (*r.effort == name) level = n;
    bool on = (r.enabled && *r.enabled) || level.has_value();
    if (!on) {
      const Raw* type = r.extensions.find("anthropicThinkingType");
      // Extensions hold JSON text, so the quotes are part of the comparison.
      on = type && (type->text == "\"enabled\"" || type->text == "\"adaptive\"");
    }
    if (!on) return std::nullopt;
    // Thinking that is on without an effort gets 2048; an effort missing from the table gives no
    // setting, even with `enabled` set.
    if (!r.effort) wanted = 2048;
    else if (level) wanted = *level;
    else return std::nullopt;
  }
  // From here the budget is at least 1024 and below the limit, which a limit of 1024 or less
  // cannot satisfy. Effort "high" wants 4096: a limit of 2000 gives 1999, the default limit of
  // 4096 gives 2048, and 16000 allows 8000, so the full 4096 is used.
  if (limit <= 1024) return std::nullopt;
  uint64_t budget = limit < 4096 ? limit - 1 : limit / 2;
  budget = std::min(budget, wanted);
  budget = std::min(budget, limit - 1);
  Value o = Value::object();
  o.set("type", "enabled");
  o.set("budget_tokens", budget);
  return o;
}

}  // namespace reasoning

std::optional<um::Usage> anthropic_usage_to_universal(const std::optional<an::AnthropicUsage>& usage) {
  if (!usage) return std::nullopt;
  um::Usage u;
  // Anthropic counts cached input apart from `input_tokens`, while the universal figure includes
  // it: 10 new, 200 written to the cache and 3000 read from it give 3210. Without `input_tokens`
  // the sum stays unset, and so does the total.
  if (usage->input_tokens)
    u.input_tokens = *usage->input_tokens + usage->cache_creation_input_tokens.value_or(0) +
                     usage->cache_read_input_tokens.value_or(0);
  u.output_tokens = usage->output_tokens;
  if (u.input_tokens && u.output_tokens) u.total_tokens = *u.input_tokens + *u.output_tokens;
  return u;
}

std::optional<um::FinishReason> finish_from_anthropic(const std::optional<std::string>& stop_reason) {
  if (!stop_reason) return std::nullopt;
  // Both reasons become Stop, so the universal value no longer tells which one ended the answer.
  if (*stop_reason == "end_turn" || *stop_reason == "stop_sequence") return um::FinishReason::Stop;
  if (*stop_reason == "max_tokens") return um::FinishReason::Length;
  if (*stop_reason == "tool_use") return um::FinishReason::ToolCall;
  return um::FinishReason::Unknown;
}

}  // namespace hm_ai_api_bridge::translator::anthropic
