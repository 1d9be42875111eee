/*
 * Holds the Gemini conversions that the whole-response and streaming translators both use: parts
 * to and from content blocks, finish reasons, token usage, and the routing members put on a
 * request body. Gemini calls may come without ids, so ids are made from the function name and a
 * number, and the writers recognise such ids and leave them out again. Thought signatures ride in
 * a tool call's extensions between reading and writing. The functions hold no state; the caller
 * supplies the number that keeps made ids apart.
 */
#include "hm_ai_api_bridge/translator/common.hpp"
#include "hm_ai_api_bridge/translator/gemini_generate_content.hpp"

namespace hm_ai_api_bridge::translator::gemini_generate_content::shared {

namespace um = universal::model;
using json::Raw;
using json::Value;

// Looks up a member under either spelling. The camel-case one wins whenever it is present,
// whatever its type; null means neither exists.
const Value* field(const Value& object, std::string_view camel, std::string_view snake) {
  if (const Value* v = object.find(camel)) return v;
  return object.find(snake);
}

namespace {

const std::string* text_of(const Value* v) { return v ? v->as_string() : nullptr; }

// Treats missing, non-string and empty values alike, so callers need only one test for "nothing
// there".
std::optional<std::string> non_empty_text(const Value* v) {
  const std::string* s = text_of(v);
  if (!s || s->empty()) return std::nullopt;
  return *s;
}

void write_media(Value& part, std::string_view member, std::string_view second_key, const std::string& second,
                 const std::optional<std::string>& media_type) {
  Value media = Value::object();
  media.set("mimeType", media_type.value_or("application/octet-stream"));
  media.set(second_key, second);
  part.set(member, std::move(media));
}

}  // namespace

namespace content {

namespace {

// Made ids keep to the one pattern every format's ids accept
// (`^[a-zA-Z0-9_-]+$`, Anthropic's), so a history carried to any upstream
// later is never refused for them; other characters of the name become '_'.
std::string id_stem(std::string_view name) {
  std::string stem;
  stem.reserve(name.size() + 4);
  // Works byte by byte, so "weather.get" gives "weather_get" and a two-byte UTF-8 letter gives two
  // underscores.
  for (char c : name) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    stem += plain ? c : '_';
  }
  if (stem.empty()) stem = "call";
  return stem;
}

}  // namespace

// Builds stem, underscore, place: "weather.get" with place 2 gives "weather_get_2". Ids stay
// distinct only if the caller passes a new place for each call of the same name. made_up_call_name
// and is_made_up_call_id parse this layout, so the three must change together.
std::string made_up_call_id(std::string_view name, uint64_t place) {
  std::string id = id_stem(name);
  id += '_';
  id += std::to_string(place);
  return id;
}

// Splits at the last underscore, so names with underscores survive: "get_weather_2" gives
// "get_weather", while "call_abc", "_3" and "get_" give nothing. The result is the stem, not
// necessarily the name as first spelled, and it views into id, so it must not outlive that text.
std::optional<std::string_view> made_up_call_name(std::string_view id) {
  size_t mark = id.rfind('_');
  if (mark == std::string_view::npos || mark == 0 || mark + 1 == id.size()) return std::nullopt;
  for (char c : id.substr(mark + 1))
    if (c < '0' || c > '9') return std::nullopt;
  return id.substr(0, mark);
}

bool is_made_up_call_id(std::string_view id, std::string_view name) {
  auto named = made_up_call_name(id);
  // Compares with the stem of the name, since that is what the id was built from: "weather_get_0"
  // matches "weather.get". The number itself is not checked.
  return named && *named == id_stem(name);
}

// Falls back from the id to the function name, then to an empty string. Callers that need distinct
// ids have to check for a real id themselves, as the decoders do.
std::string gemini_function_response_id(const Value& value) {
  if (const std::string* id = text_of(value.find("id"))) return *id;
  if (const std::string* name = text_of(value.find("name"))) return *name;
  return {};
}

std::optional<std::string> thought_signature_from_extensions(const json::Map& extensions) {
  const Raw* r = extensions.find("thoughtSignature");
  if (!r) r = extensions.find("thought_signature");
  // The opening quote shows that the raw JSON is a string, which is what lets the next line
  // dereference as_string without a test.
  if (!r || r->text.empty() || r->text.front() != '"') return std::nullopt;
  return *Value::from(*r).as_string();
}

// Each path returns exactly one block. The order of the tests decides what a part with several
// members becomes.
std::vector<um::ContentBlock> gemini_part_to_blocks(const Value& part) {
  std::vector<um::ContentBlock> out;
  const Value* thought = part.find("thought");
  const Value* text = part.find("text");
  const Value* signature = field(part, "thoughtSignature", "thought_signature");
  // Must come before the text test: a thought part carries its words in "text" too and would
  // otherwise be read as ordinary answer text.
  if (thought && thought->as_bool() && *thought->as_bool()) {
    out.push_back(um::block::Reasoning{non_empty_text(text), non_empty_text(signature), {}});
    return out;
  }
  if (const std::string* t = text_of(text)) {
    out.push_back(um::block::Text{*t});
    return out;
  }
  auto media = [&](const Value* m, bool inline_data) {
    std::optional<std::string> mime;
    std::optional<std::string> second;
    if (const std::string* s = text_of(field(*m, "mimeType", "mime_type"))) mime = *s;
    if (const std::string* s = text_of(inline_data ? m->find("data") : field(*m, "fileUri", "file_uri"))) second = *s;
    // The second value is a base64 payload or a URI depending on the member it came from, and only
    // the matching field of the block is filled.
    std::optional<std::string> url = inline_data ? std::nullopt : second;
    std::optional<std::string> data = inline_data ? second : std::nullopt;
    // "image/png" becomes an Image; "application/pdf" or a missing type becomes a File.
    if (mime && mime->starts_with("image/")) out.push_back(um::block::Image{mime, url, data, {}});
    else out.push_back(um::block::File{mime, std::nullopt, url, data, {}});
  };
  if (const Value* m = field(part, "inlineData", "inline_data")) {
    media(m, true);
    return out;
  }
  if (const Value* m = field(part, "fileData", "file_data")) {
    media(m, false);
    return out;
  }
  if (const Value* call = field(part, "functionCall", "function_call")) {
    um::block::ToolCall block;
    block.id = gemini_function_response_id(*call);
    if (const std::string* name = text_of(call->find("name"))) block.name = *name;
    const Value* args = call->find("args");
    block.arguments = args ? args->raw() : Raw::trusted("{}");
    // Stored under the camel-case name whichever spelling came in, where
    // thought_signature_from_extensions looks first.
    if (auto s = non_empty_text(signature)) block.extensions.insert_or_assign("thoughtSignature", Raw::string(*s));
    out.push_back(std::move(block));
    return out;
  }
  out.push_back(um::block::Unknown{part.raw()});
  return out;
}

Value function_call_part_with_signature(const std::optional<std::string>& id, std::string_view name, Value arguments,
                                        const std::optional<std::string>& signature) {
  Value call = Value::object();
  // Made ids are held back because Gemini never issued them: "get_weather_0" for get_weather is
  // left out, "call_abc" is sent.
  if (id && !id->empty() && !is_made_up_call_id(*id, name)) call.set("id", *id);
  call.set("name", name);
  call.set("args", std::move(arguments));
  Value part = Value::object();
  part.set("functionCall", std::move(call));
  // The member is written for every call; without a usable signature it carries kSkipSignature.
  part.set("thoughtSignature", signature && !signature->empty() ? std::string_view(*signature) : kSkipSignature);
  return part;
}

Value function_response_part(const std::optional<std::string>& id, const std::optional<std::string>& name,
                             std::span<const um::ContentBlock> blocks, bool is_error) {
  std::optional<std::string> function = name;
  // A result often knows only the id of its call; blocks_to_gemini_parts passes no name at all. A
  // made id still yields one: "get_weather_0" gives "get_weather", and the id is then dropped
  // below.
  if ((!function || function->empty()) && id)
    if (auto named = made_up_call_name(*id)) function = std::string(*named);
  Value response_value = Value::object();
  if (id && !id->empty() && !(function && is_made_up_call_id(*id, *function))) response_value.set("id", *id);
  if (function && !function->empty()) response_value.set("name", *function);
  std::string text;
  bool first = true;
  for (const auto& b : blocks) {
    const auto* t = b.get<um::block::Text>();
    if (!t) continue;
    // The flag, rather than a test for empty text, keeps the line break after an empty first
    // block: "" and "a" give a break followed by "a".
    if (!first) text += '\n';
    text += t->text;
    first = false;
  }
  Value inner = Value::object();
  inner.set("content", std::move(text));
  inner.set("is_error", is_error);
  response_value.set("response", std::move(inner));
  Value part = Value::object();
  part.set("functionResponse", std::move(response_value));
  return part;
}

// Gives one part per block, in the same order.
Value blocks_to_gemini_parts(std::span<const um::ContentBlock> blocks) {
  Value::Array parts;
  parts.reserve(blocks.size());
  for (const auto& block : blocks) {
    Value part = Value::object();
    std::visit(
        [&](const auto& b) {
          using T = std::decay_t<decltype(b)>;
          if constexpr (std::is_same_v<T, um::block::Text>) {
            part.set("text", b.text);
          } else if constexpr (std::is_same_v<T, um::block::Image> || std::is_same_v<T, um::block::File>) {
            // A URL wins when a block has both a URL and inline data.
            if (b.url) write_media(part, "fileData", "fileUri", *b.url, b.media_type);
            else if (b.data) write_media(part, "inlineData", "data", *b.data, b.media_type);
          } else if constexpr (std::is_same_v<T, um::block::ToolCall>) {
            part = function_call_part_with_signature(b.id, b.name, Value::from(b.arguments),
                                                     thought_signature_from_extensions(b.extensions));
          } else if constexpr (std::is_same_v<T, um::block::ToolResult>) {
            part = function_response_part(b.tool_call_id, std::nullopt, b.content, b.is_error);
          } else if constexpr (std::is_same_v<T, um::block::Reasoning>) {
            part.set("thought", true);
            if (b.text) part.set("text", *b.text);
            if (b.encrypted) part.set("thoughtSignature", *b.encrypted);
          } else {
            // Blocks that gemini_part_to_blocks did not recognise return as the raw JSON they were
            // read from. A new block type without a branch of its own also lands here and must
            // have a raw member to compile.
            part = Value::from(b.raw);
          }
        },
        block.value);
    parts.push_back(std::move(part));
  }
  return Value(std::move(parts));
}

}  // namespace content

namespace mapping {

um::FinishReason finish_reason_from_gemini(std::string_view text) {
  if (text == "STOP") return um::FinishReason::Stop;
  if (text == "MAX_TOKENS") return um::FinishReason::Length;
  if (text == "SAFETY" || text == "RECITATION" || text == "SPII" || text == "BLOCKLIST" || text == "PROHIBITED_CONTENT")
    return um::FinishReason::ContentFilter;
  // MALFORMED_FUNCTION_CALL among them: the model stopped for a call it
  // could not write, and no call came.
  return um::FinishReason::Unknown;
}

// Not an exact inverse of finish_reason_from_gemini. ToolCall is written as STOP, and the decoders
// restore it from having seen a call; Error is written as OTHER, which reads back as Unknown.
std::string_view finish_reason_to_gemini(um::FinishReason reason) {
  switch (reason) {
    case um::FinishReason::Stop:
    case um::FinishReason::ToolCall:
      return "STOP";
    case um::FinishReason::Length:
      return "MAX_TOKENS";
    case um::FinishReason::ContentFilter:
      return "SAFETY";
    case um::FinishReason::Error:
      return "OTHER";
    case um::FinishReason::Unknown:
      break;
  }
  return "FINISH_REASON_UNSPECIFIED";
}

// Tests presence, not value: a count of 0 is written, an absent one is left out, and a usage with
// no counts gives an empty object.
void usage_to_gemini(json::Writer& w, const um::Usage& usage) {
  w.begin_object();
  if (usage.input_tokens) w.key("promptTokenCount").u64(*usage.input_tokens);
  if (usage.output_tokens) w.key("candidatesTokenCount").u64(*usage.output_tokens);
  if (usage.total_tokens) w.key("totalTokenCount").u64(*usage.total_tokens);
  w.end_object();
}

// Missing metadata gives no usage, but metadata without any known count still gives a Usage with
// its fields unset.
std::optional<um::Usage> usage_from_gemini(const Value* metadata) {
  if (!metadata) return std::nullopt;
  um::Usage u;
  if (const Value* n = metadata->find("promptTokenCount")) u.input_tokens = n->as_u64();
  if (const Value* n = metadata->find("candidatesTokenCount")) u.output_tokens = n->as_u64();
  if (const Value* n = metadata->find("totalTokenCount")) u.total_tokens = n->as_u64();
  return u;
}

}  // namespace mapping

namespace route {

// Adds the model and stream flag to the body as ordinary members; strip_route_metadata matches the
// same two names, so they must change together. A body that is not an object is left as it is.
void attach_route_metadata(Value& body, std::string_view model, bool stream) {
  if (!body.is_object()) return;
  body.set("__hm_model", model);
  body.set("__hm_stream", stream);
}

void strip_route_metadata(Value& body) {
  if (!body.is_object()) return;
  // In place: the other members keep their order.
  auto& members = body.as_object()->members;
  std::erase_if(members, [](const Value::Member& m) { return m.first == "__hm_model" || m.first == "__hm_stream"; });
}

}  // namespace route

}  // namespace hm_ai_api_bridge::translator::gemini_generate_content::shared
