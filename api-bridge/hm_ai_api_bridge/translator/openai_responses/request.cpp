/*
 * Converts responses requests to the universal model and back. Decoding reads the body into a wire
 * struct, keeps a raw copy, maps tools and settings, and passes each input item through
 * item_to_universal. Encoding builds a fresh JSON object from the model's fields alone and passes
 * each item through universal_item_to_response_item. Items that have no universal form travel as
 * raw JSON, which lets them survive a round trip between the two item functions.
 */
#include "hm_ai_api_bridge/translator/common.hpp"
#include "hm_ai_api_bridge/translator/openai/content.hpp"
#include "hm_ai_api_bridge/translator/openai/tools.hpp"
#include "hm_ai_api_bridge/translator/openai_responses.hpp"

namespace hm_ai_api_bridge::translator::openai_responses::request {

namespace um = universal::model;
namespace oa = schema::openai;
using error::ApiBridgeError;
using json::Raw;
using json::Value;

namespace {

// Goes through text because the part type has a serializer while the body is built from Value
// trees. The leading :: picks the global common namespace, not the translator's nearer one of the
// same name. A failure is thrown on as a conversion error with the same message.
Value part_value(const oa::OpenAiContentPart& part) {
  try {
    return Value::parse(oa::to_text(part));
  } catch (const ::common::Error& e) {
    throw ApiBridgeError::conversion_failed(e.what());
  }
}

// The efforts encode passes on; it drops a reasoning setting with another word, since the request
// may come from a format with its own scale.
constexpr std::string_view kEfforts[] = {"none", "minimal", "low", "medium", "high", "xhigh"};

}  // namespace

// Content given as a list of parts is read part by part, so that reasoning_text is taken straight
// from the part. Other content goes through the general block conversion, where text and reasoning
// blocks both count. Parts "ab" and "cd" give "abcd".
std::optional<std::string> text_from_openai_content(const std::optional<oa::OpenAiContent>& content) {
  if (!content) return std::nullopt;
  std::string out;
  if (const auto* parts = content->parts()) {
    // Reasoning items carry their text as "reasoning_text" parts.
    for (const auto& part : *parts) {
      if (part.type == "reasoning_text") {
        if (part.text) out += *part.text;
        continue;
      }
      um::ContentBlock b = openai::content::decode::openai_part_to_block(part);
      if (const auto* t = b.get<um::block::Text>()) out += t->text;
    }
  } else {
    for (const auto& b : openai::openai_content_to_blocks(content)) {
      if (const auto* t = b.get<um::block::Text>()) out += t->text;
      else if (const auto* r = b.get<um::block::Reasoning>(); r && r->text) out += *r->text;
    }
  }
  // Empty text counts as no text, so callers need only one test and no empty reasoning delta is
  // made from it.
  if (out.empty()) return std::nullopt;
  return out;
}

Value::Array blocks_to_value(std::span<const um::ContentBlock> blocks) {
  Value::Array out;
  out.reserve(blocks.size());
  for (const auto& b : blocks) out.push_back(um::to_value(b));
  return out;
}

// Used for the list form of a tool's output: the entries stay opaque, and the order and number of
// values are kept.
std::vector<um::ContentBlock> value_to_blocks(std::span<const Value> values) {
  std::vector<um::ContentBlock> out;
  out.reserve(values.size());
  for (const auto& v : values) out.emplace_back(um::block::Unknown{v.raw()});
  return out;
}

// Tries the known types in turn and returns from the first that fits. Fields are moved out of the
// item only inside a branch that returns, so the item is still whole when the last line serializes
// it. Keep that order when adding a type.
um::UniversalItem item_to_universal(oa::ResponsesItem item) {
  // An item without a type is read as a message, but it still needs a role; without one it ends up
  // as a Raw item.
  std::string_view type = item.type ? std::string_view(*item.type) : std::string_view("message");
  if (type == "message" && item.role) {
    um::item::Message m;
    // An unknown role falls back to User here, whereas the response side falls back to Assistant.
    m.role = common::role_from_wire(*item.role).value_or(um::Role::User);
    m.content = openai::openai_content_to_blocks(item.content);
    m.id = std::move(item.id);
    return m;
  }
  if (type == "reasoning") {
    um::item::Reasoning r;
    r.id = std::move(item.id);
    r.text = text_from_openai_content(item.content);
    // The test for a leading quote makes sure the JSON is a string before the result of as_string
    // is dereferenced. A null or an object leaves the field unset.
    if (const Raw* e = item.extra.find("encrypted_content"); e && !e->text.empty() && e->text.front() == '"')
      r.encrypted = *Value::from(*e).as_string();
    return r;
  }
  if (type == "function_call") {
    um::item::ToolCall c;
    // The call id is what a later function_call_output refers to, so it wins over the item's own
    // id, which only stands in when there is no call id.
    c.id = item.call_id ? *item.call_id : item.id.value_or("");
    c.name = item.name.value_or("");
    // Arguments come in three shapes: absent becomes JSON null, a JSON string is unwrapped and its
    // content parsed, and other JSON is kept as it is. So "{\"a\":1}" in quotes and a bare {"a":1}
    // both reach the model as arguments, not as quoted text.
    if (!item.arguments) c.arguments = Raw::null();
    else if (!item.arguments->text.empty() && item.arguments->text.front() == '"')
      c.arguments = common::parse_arguments(*Value::from(*item.arguments).as_string());
    else c.arguments = *item.arguments;
    return c;
  }
  if (type == "function_call_output") {
    um::item::ToolResult r;
    r.tool_call_id = item.call_id ? *item.call_id : item.id.value_or("");
    // A string becomes one Text block, a list one Unknown block per entry, and another value a
    // single Unknown block. An absent or null output leaves the content empty but still yields a
    // result for the call.
    if (item.output && !item.output->is_null()) {
      Value output = Value::from(*item.output);
      if (const std::string* s = output.as_string()) r.content.emplace_back(um::block::Text{*s});
      else if (const auto* a = output.as_array()) r.content = value_to_blocks(*a);
      else r.content.emplace_back(um::block::Unknown{*item.output});
    }
    return r;
  }
  return um::item::Raw{Raw::trusted(oa::to_text(item))};
}

// A body that cannot be read is reported as an invalid request. The wire struct is consumed along
// the way, as its reasoning, model and input are moved out, so read a field before the line that
// moves it.
um::UniversalRequest decode(std::string_view body) {
  auto wire =
      common::guarded(ApiBridgeError::Kind::InvalidRequest, [&] { return oa::read<oa::ResponsesRequest>(body); });
  um::UniversalRequest out;
  out.source_format = um::WireFormat::OpenAiResponses;
  out.raw_request = Raw::parse(body);
  out.instructions = openai::openai_content_to_blocks(wire.instructions);
  for (const auto& entry : wire.tools) {
    // Each entry is offered to both readers, one for function tools and one for server tools; an
    // entry that neither accepts is left out of both lists but remains in raw_request.
    if (auto tool = openai::tools::openai_tool_from_value(entry)) out.tools.push_back(std::move(*tool));
    if (auto server = openai::tools::openai_server_tool_from_value(entry))
      out.server_tools.push_back(std::move(*server));
  }
  // A choice object whose type names a server tool is caught first; everything else goes to the
  // general reader.
  if (wire.tool_choice) {
    Value choice = Value::from(*wire.tool_choice);
    const Value* type = choice.find("type");
    if (auto kind =
            type && type->as_string() ? openai::tools::openai_server_tool_kind(*type->as_string()) : std::nullopt)
      out.tool_choice = um::tool_choice::ServerTool{*kind};
    else out.tool_choice = openai::tools::tool_choice_from_openai_value(wire.tool_choice);
  }
  out.reasoning = openai::reasoning_from_openai(std::move(wire.reasoning));
  out.model = std::move(wire.model);
  out.generation.temperature = wire.temperature;
  out.generation.top_p = wire.top_p;
  out.generation.max_tokens = wire.max_output_tokens;
  out.stream = wire.stream.value_or(false);
  if (wire.input) {
    auto& input = wire.input->value;
    // Plain text input is short for one user message. A list is converted item by item in order,
    // and input of another shape is kept as one Raw item.
    if (auto* text = std::get_if<std::string>(&input)) {
      out.items.emplace_back(um::item::Message{{um::block::Text{std::move(*text)}}, std::nullopt, {}, um::Role::User});
    } else if (auto* items = std::get_if<oa::ResponsesInput::Items>(&input)) {
      out.items.reserve(items->size());
      for (auto& item : *items) out.items.push_back(item_to_universal(std::move(item)));
    } else if (auto* other = std::get_if<Raw>(&input)) {
      out.items.emplace_back(um::item::Raw{std::move(*other)});
    }
  }
  return out;
}

// The branches are exclusive and each sets its own type. A Raw item skips the object built here
// and returns its stored JSON.
Value universal_item_to_response_item(const um::UniversalItem& item) {
  Value o = Value::object();
  if (const auto* m = item.get<um::item::Message>()) {
    o.set("type", "message");
    o.set("role", um::role_text(m->role));
    if (m->id) o.set("id", *m->id);
    if (m->role == um::Role::Assistant && m->content.size() == 1 && m->content.front().get<um::block::Text>()) {
      // A plain text: the one assistant form the SDK's input types take
      // without an item id and status, which a translated history lacks.
      o.set("content", m->content.front().get<um::block::Text>()->text);
    } else if (!m->content.empty()) {
      // Assistant content is written as output parts, while the other roles use input_text and
      // input_image. A message without content gets no content key at all.
      Value::Array parts;
      if (m->role == um::Role::Assistant) {
        for (const auto& b : m->content) parts.push_back(part_value(openai::block_to_openai_response_output_part(b)));
      } else {
        for (const auto& p : openai::blocks_to_openai_part_array(m->content, "input_text", "input_image"))
          parts.push_back(part_value(p));
      }
      o.set("content", Value(std::move(parts)));
    }
  } else if (const auto* c = item.get<um::item::ToolCall>()) {
    o.set("type", "function_call");
    o.set("call_id", c->id);
    o.set("name", c->name);
    o.set("arguments", common::stringify_arguments(c->arguments));
  } else if (const auto* r = item.get<um::item::ToolResult>()) {
    o.set("type", "function_call_output");
    o.set("call_id", r->tool_call_id);
    // The mirror of the decoding above: one Text block goes out as a plain string, while none,
    // several or another kind go out as a list, which may be empty.
    if (r->content.size() == 1 && r->content.front().get<um::block::Text>())
      o.set("output", r->content.front().get<um::block::Text>()->text);
    else o.set("output", Value(blocks_to_value(r->content)));
  } else if (const auto* r = item.get<um::item::Reasoning>()) {
    // The form the responses endpoints take back: a summary list, the text
    // as reasoning_text content, the opaque part as encrypted_content.
    o.set("type", "reasoning");
    if (r->id) o.set("id", *r->id);
    o.set("summary", Value::array());
    if (r->text) {
      Value part = Value::object();
      part.set("type", "reasoning_text");
      part.set("text", *r->text);
      o.set("content", Value(Value::Array{std::move(part)}));
    }
    if (r->encrypted) o.set("encrypted_content", *r->encrypted);
  } else if (const auto* raw = item.get<um::item::Raw>()) {
    return Value::from(raw->value);
  }
  return o;
}

// Sets a key only when the model holds a value, so the receiving end applies its own defaults for
// the rest.
Value encode(const um::UniversalRequest& request) {
  Value body = Value::object();
  if (request.model) body.set("model", *request.model);
  // A request that does not stream omits the key instead of sending false.
  if (request.stream) body.set("stream", true);
  if (request.generation.temperature) body.set("temperature", *request.generation.temperature);
  if (request.generation.top_p) body.set("top_p", *request.generation.top_p);
  if (request.generation.max_tokens) body.set("max_output_tokens", *request.generation.max_tokens);
  if (request.generation.response_schema)
    if (auto text = openai::tools::response_format_to_openai_responses(*request.generation.response_schema))
      body.set("text", std::move(*text));
  // With effort "high" the body gets {"effort":"high"} under reasoning; with a word outside the
  // list, or no effort, the reasoning key is left out.
  if (request.reasoning && request.reasoning->effort &&
      std::find(std::begin(kEfforts), std::end(kEfforts), *request.reasoning->effort) != std::end(kEfforts)) {
    Value r = Value::object();
    r.set("effort", *request.reasoning->effort);
    body.set("reasoning", std::move(r));
  }
  if (!request.instructions.empty())
    if (auto text = openai::blocks_to_plain_text(request.instructions)) body.set("instructions", std::move(*text));
  if (!request.tools.empty()) {
    Value::Array tools;
    for (const auto& t : request.tools) tools.push_back(openai::tools::tool_to_openai_responses(t));
    body.set("tools", Value(std::move(tools)));
  }
  if (request.tool_choice)
    body.set("tool_choice", openai::tools::tool_choice_to_openai_responses(*request.tool_choice));
  Value::Array input;
  input.reserve(request.items.size());
  for (const auto& item : request.items) input.push_back(universal_item_to_response_item(item));
  if (!input.empty()) body.set("input", Value(std::move(input)));
  return body;
}

}  // namespace hm_ai_api_bridge::translator::openai_responses::request
