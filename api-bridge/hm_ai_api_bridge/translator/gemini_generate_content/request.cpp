/*
 * Translates whole Gemini requests to and from the universal request. Decoding parses the body,
 * reads the settings, then walks the contents in order and splits their parts into messages, tool
 * calls and tool results, with CallIds pairing calls and responses that carry no id. Encoding
 * walks the items once and writes one contents entry for each message, call or result, remembering
 * call names because a result holds only its call's id. Model and stream flag travel inside the
 * body as "__hm_model" and "__hm_stream" in both directions.
 */
#include "hm_ai_api_bridge/translator/common.hpp"
#include "hm_ai_api_bridge/translator/gemini_generate_content.hpp"

#include "common/error.hpp"

#include <map>

namespace hm_ai_api_bridge::translator::gemini_generate_content::request {

namespace um = universal::model;
namespace sc = shared::content;
using error::ApiBridgeError;
using json::Raw;
using json::Value;
using shared::field;

namespace {

// Goes by the JSON kind, so a number written as a string, such as "0.5", counts as absent.
std::optional<double> number(const Value* v) {
  if (!v) return std::nullopt;
  switch (v->kind()) {
    case Value::Kind::UInt:
    case Value::Kind::Int:
    case Value::Kind::Float:
      return std::stod(v->text());
    default:
      return std::nullopt;
  }
}

// An array's entries, or a single object as the only one.
std::vector<const Value*> entries(const Value* v) {
  // The pointers lead into v, so the parsed body must outlive the list.
  std::vector<const Value*> out;
  if (!v) return out;
  if (const auto* list = v->as_array()) {
    for (const auto& e : *list) out.push_back(&e);
  } else if (v->is_object()) {
    out.push_back(v);
  }
  return out;
}

// A missing, non-string or unknown role falls back to User.
um::Role role_from_gemini(const Value* role) {
  const std::string* r = role ? role->as_string() : nullptr;
  if (r && *r == "model") return um::Role::Assistant;
  if (r && *r == "function") return um::Role::Tool;
  return um::Role::User;
}

// System and Developer messages among the items also go out as "user".
std::string_view role_to_gemini(um::Role role) {
  if (role == um::Role::Assistant) return "model";
  if (role == um::Role::Tool) return "function";
  return "user";
}

// Calls without ids are numbered per function, and a response without id
// answers the call of its function with the same number.
struct CallIds {
  // Ids by function name, in the order of the calls; a given id takes up a place too, so the
  // positions stay those of the calls.
  std::map<std::string, std::vector<std::string>, std::less<>> calls;
  std::map<std::string, size_t, std::less<>> answered;

  std::string call(const Value& value, const std::string& name) {
    auto& ids = calls[name];
    std::string id;
    if (const Value* given = value.find("id"); given && given->as_string()) id = *given->as_string();
    else id = sc::made_up_call_id(name, ids.size());
    ids.push_back(id);
    return id;
  }
  std::string response(const Value& value) {
    if (const Value* given = value.find("id"); given && given->as_string()) return *given->as_string();
    const Value* name = value.find("name");
    if (!name || !name->as_string()) return {};
    const std::string& n = *name->as_string();
    // Only responses without an id advance this counter. With two id-less "read" calls, the first
    // id-less "read" response takes place 0 and the second place 1.
    size_t place = answered[n]++;
    auto it = calls.find(n);
    if (it != calls.end() && place < it->second.size()) return it->second[place];
    // No call with this place has been seen, so the id is made by the same rule that call() uses,
    // and an id-less call at that place would get the same one.
    return sc::made_up_call_id(n, place);
  }
};

}  // namespace

um::UniversalRequest decode_request(std::string_view text) {
  // A read error leaves as an InvalidRequest bridge error with the reader's text.
  Value body = common::guarded(ApiBridgeError::Kind::InvalidRequest, [&] { return Value::parse(text); });
  if (!body.is_object()) throw ApiBridgeError::invalid_request("Gemini request must be a JSON object");
  um::UniversalRequest out;
  out.source_format = um::WireFormat::Gemini;
  out.raw_request = body.raw();
  if (const Value* m = body.find("__hm_model"); m && m->as_string()) {
    std::string_view model = *m->as_string();
    // The resource prefix is 7 characters long: "models/abc" becomes "abc", and a name without it
    // stays whole.
    if (model.starts_with("models/")) model.remove_prefix(7);
    out.model = std::string(model);
  }
  if (const Value* s = body.find("__hm_stream"); s && s->as_bool()) out.stream = *s->as_bool();
  if (const Value* g = field(body, "generationConfig", "generation_config"); g && g->is_object()) {
    out.generation.temperature = number(g->find("temperature"));
    out.generation.top_p = number(field(*g, "topP", "top_p"));
    if (const Value* n = field(*g, "maxOutputTokens", "max_output_tokens")) out.generation.max_tokens = n->as_u64();
    // As with a tool's parameters: the JSON Schema form first, as it came;
    // Gemini's own subset cleaned into one.
    const Value* json_schema = field(*g, "responseJsonSchema", "response_json_schema");
    if (json_schema && json_schema->is_object()) out.generation.response_schema = json_schema->raw();
    else if (const Value* s = field(*g, "responseSchema", "response_schema"); s && s->is_object())
      out.generation.response_schema = shared::tools::sanitize_gemini_schema(*s, true).raw();
  }
  if (const Value* system = field(body, "systemInstruction", "system_instruction"); system && system->is_object())
    for (const Value* part : entries(system->find("parts")))
      for (auto& b : sc::gemini_part_to_blocks(*part)) out.instructions.push_back(std::move(b));

  CallIds ids;
  const Value* contents = body.find("contents");
  if (contents && contents->as_array() && contents->as_array()->empty()) contents = nullptr;
  for (const Value* content : entries(contents)) {
    um::Role role = role_from_gemini(content->find("role"));
    // Gathers the blocks of neighbouring ordinary parts. Calls and responses are items of their
    // own, so flush() runs before each to keep the order: text, call, text gives Message,
    // ToolCall, Message.
    std::vector<um::ContentBlock> pending;
    auto flush = [&] {
      if (pending.empty()) return;
      // exchange leaves pending empty for the next run of parts, and the early return above keeps
      // out messages without content.
      out.items.emplace_back(um::item::Message{std::exchange(pending, {}), std::nullopt, {}, role});
    };
    for (const Value* part : entries(content->find("parts"))) {
      if (const Value* response = field(*part, "functionResponse", "function_response")) {
        flush();
        const Value* answer = response->find("response");
        // A string answer is taken as its content, anything else as its JSON text, so {"ok":true}
        // stays JSON and a missing answer becomes "null".
        std::string answer_text;
        if (answer && answer->as_string()) answer_text = *answer->as_string();
        else answer_text = answer ? answer->text() : "null";
        std::vector<um::ContentBlock> result;
        result.push_back(um::block::Text{std::move(answer_text)});
        out.items.emplace_back(um::item::ToolResult{ids.response(*response), std::move(result), {}, false});
      } else if (const Value* call = field(*part, "functionCall", "function_call")) {
        flush();
        um::item::ToolCall item;
        if (const Value* name = call->find("name"); name && name->as_string()) item.name = *name->as_string();
        // The name must be read first, since the numbering goes by function name.
        item.id = ids.call(*call, item.name);
        const Value* args = call->find("args");
        // Missing arguments become an empty object, not null.
        item.arguments = args ? args->raw() : Raw::trusted("{}");
        // The signature is a member of the part, beside the call and not inside it. It is kept in
        // the item's extensions so that encode_request can send it back with the same call.
        const Value* signature = field(*part, "thoughtSignature", "thought_signature");
        if (signature && signature->as_string() && !signature->as_string()->empty())
          item.extensions.insert_or_assign("thoughtSignature", Raw::string(*signature->as_string()));
        out.items.emplace_back(std::move(item));
      } else {
        for (auto& b : sc::gemini_part_to_blocks(*part)) pending.push_back(std::move(b));
      }
    }
    // Closes the last run before the next entry, so a message never mixes the parts of two
    // entries, whose roles may differ.
    flush();
  }
  out.tools = shared::tools::decode_tools(body.find("tools"));
  out.tool_choice = shared::tools::decode_tool_choice(field(body, "toolConfig", "tool_config"));
  return out;
}

Value encode_request(const um::UniversalRequest& request) {
  Value body = Value::object();
  // Written even without a model, then as the empty text.
  body.set("__hm_model", request.model.value_or(""));
  body.set("__hm_stream", request.stream);
  if (!request.instructions.empty()) {
    Value system = Value::object();
    system.set("parts", sc::blocks_to_gemini_parts(request.instructions));
    body.set("systemInstruction", std::move(system));
  }
  Value::Array contents;
  // Call names by id. A result finds its name only if its call came earlier in the items; if an id
  // repeats, the latest call's name counts.
  std::map<std::string, std::string, std::less<>> names;
  auto entry = [](std::string_view role, Value parts) {
    Value e = Value::object();
    e.set("role", role);
    e.set("parts", std::move(parts));
    return e;
  };
  auto single = [](Value part) {
    Value::Array parts;
    parts.push_back(std::move(part));
    return Value(std::move(parts));
  };
  for (const auto& item : request.items) {
    if (const auto* m = item.get<um::item::Message>()) {
      contents.push_back(entry(role_to_gemini(m->role), sc::blocks_to_gemini_parts(m->content)));
    } else if (const auto* c = item.get<um::item::ToolCall>()) {
      names[c->id] = c->name;
      // Each call gets an entry of its own; neighbouring calls are not joined into one.
      contents.push_back(entry("model", single(sc::function_call_part_with_signature(
                                            c->id, c->name, Value::from(c->arguments),
                                            sc::thought_signature_from_extensions(c->extensions)))));
    } else if (const auto* r = item.get<um::item::ToolResult>()) {
      std::optional<std::string> name;
      if (auto it = names.find(r->tool_call_id); it != names.end()) name = it->second;
      contents.push_back(
          entry("user", single(sc::function_response_part(r->tool_call_id, name, r->content, r->is_error))));
    } else if (const auto* raw = item.get<um::item::Raw>()) {
      // Another format's raw item is no Gemini content: a provider answers
      // it with a 400.
      if (request.source_format == um::WireFormat::Gemini) contents.push_back(Value::from(raw->value));
    }
  }
  body.set("contents", Value(std::move(contents)));
  if (!request.tools.empty()) body.set("tools", shared::tools::tools_to_gemini(request.tools));
  if (request.tool_choice) body.set("toolConfig", shared::tools::tool_choice_to_gemini(*request.tool_choice));
  Value generation = Value::object();
  if (request.generation.temperature) generation.set("temperature", *request.generation.temperature);
  if (request.generation.top_p) generation.set("topP", *request.generation.top_p);
  if (request.generation.max_tokens) generation.set("maxOutputTokens", *request.generation.max_tokens);
  if (request.generation.response_schema) {
    Value schema = Value::from(*request.generation.response_schema);
    // MIME type and schema are set together or not at all: a schema that is not an object is
    // dropped without an error.
    if (schema.is_object()) {
      generation.set("responseMimeType", "application/json");
      generation.set("responseJsonSchema", std::move(schema));
    }
  }
  // Without any setting the member is left out instead of being sent as an empty object.
  if (!generation.as_object()->members.empty()) body.set("generationConfig", std::move(generation));
  return body;
}

}  // namespace hm_ai_api_bridge::translator::gemini_generate_content::request
