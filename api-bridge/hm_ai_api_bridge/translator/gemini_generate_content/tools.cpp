/*
 * Converts tool declarations and tool choices between the universal model and Gemini's JSON, in
 * both directions. Going out, each tool's parameters are parsed and rebuilt by a recursive
 * allow-list cleaner, so a schema member that is not named there does not reach the output. Coming
 * in, the "parameters" subset passes through the same cleaner, while a JSON Schema object is
 * stored raw for the target's encoder. The functions share no state and may be called in any
 * order; input of an unexpected shape is dropped or replaced by a default schema.
 */
#include "hm_ai_api_bridge/translator/gemini_generate_content.hpp"

#include "common/error.hpp"

#include <algorithm>

namespace hm_ai_api_bridge::translator::gemini_generate_content::shared::tools {

namespace um = universal::model;
using json::Value;

namespace {

Value schema_with_type(std::string_view type) {
  Value o = Value::object();
  o.set("type", type);
  return o;
}

// The non-empty texts of an array; none when there are none.
std::optional<Value> sanitize_string_array(const Value& value) {
  const auto* list = value.as_array();
  if (!list) return std::nullopt;
  Value::Array out;
  for (const auto& v : *list)
    if (const std::string* s = v.as_string(); s && !s->empty()) out.emplace_back(*s);
  // An array left with nothing, such as ["", 3], yields none, so the caller omits the member
  // instead of writing an empty list.
  if (out.empty()) return std::nullopt;
  return Value(std::move(out));
}

// Only a single type name is accepted, in any ASCII case: "STRING" becomes "string". A list such
// as ["string", "null"] is not a text and yields none, which leaves the type to be inferred at the
// end of sanitize_gemini_schema.
std::optional<Value> lower_type(const Value& value) {
  const std::string* s = value.as_string();
  if (!s) return std::nullopt;
  std::string t = *s;
  std::transform(t.begin(), t.end(), t.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
  static constexpr std::string_view kTypes[] = {"string", "number", "integer", "boolean", "array", "object", "null"};
  if (std::find(std::begin(kTypes), std::end(kTypes), t) == std::end(kTypes)) return std::nullopt;
  return Value(std::move(t));
}

// A count Gemini takes as text: a text unchanged, an integer in decimal.
std::optional<Value> count_text(const Value& value) {
  if (value.is_string()) return value;
  // Gives "5" for the integer 5. A float or any other kind yields none, and the member is then
  // left out.
  switch (value.kind()) {
    case Value::Kind::UInt:
      return Value(std::to_string(*value.as_u64()));
    case Value::Kind::Int:
      return Value(value.text());
    default:
      return std::nullopt;
  }
}

bool is_number(const Value& v) {
  return v.kind() == Value::Kind::UInt || v.kind() == Value::Kind::Int || v.kind() == Value::Kind::Float;
}

}  // namespace

Value empty_object_schema() {
  Value o = Value::object();
  o.set("type", "object");
  o.set("properties", Value::object());
  return o;
}

// Rebuilds the schema from the members it knows, in source order, and calls itself for nested
// schemas. Names outside the chain below, such as "$schema" or "additionalProperties", are
// dropped. The at_root flag decides the fallback: a root must describe an object, while a nested
// schema that has nothing usable becomes a string.
Value sanitize_gemini_schema(const Value& value, bool at_root) {
  const auto* object = value.as_object();
  if (!object) return at_root ? empty_object_schema() : schema_with_type("string");
  Value out = Value::object();
  auto& members = out.as_object()->members;
  // Appends only when a value survived cleaning, so the sanitizers above drop a member by
  // returning none.
  auto keep = [&](const std::string& name, std::optional<Value> v) {
    if (v) members.emplace_back(name, std::move(*v));
  };
  for (const auto& [name, v] : object->members) {
    if (name == "type") {
      keep(name, lower_type(v));
    } else if (name == "enum" || name == "required" || name == "propertyOrdering") {
      keep(name, sanitize_string_array(v));
    } else if (name == "title" || name == "description" || name == "format" || name == "pattern") {
      if (const std::string* s = v.as_string(); s && !s->empty()) keep(name, v);
    } else if (name == "properties") {
      if (const auto* props = v.as_object()) {
        Value cleaned = Value::object();
        // These keys are property names chosen by the tool, not schema keywords, so they are kept
        // unfiltered and only their schemas are cleaned. A property schema that is no object, such
        // as true, becomes {"type":"string"}.
        for (const auto& [key, schema] : props->members)
          cleaned.as_object()->members.emplace_back(key, sanitize_gemini_schema(schema, false));
        keep(name, std::move(cleaned));
      }
    } else if (name == "items") {
      // Anything but an object here, such as a list of schemas, turns into {"type":"string"}, so a
      // present "items" stays present.
      keep(name, sanitize_gemini_schema(v, false));
    } else if (name == "anyOf") {
      if (const auto* list = v.as_array()) {
        Value::Array kept;
        for (const auto& e : *list) {
          Value s = sanitize_gemini_schema(e, false);
          if (s.is_object() && !s.as_object()->members.empty()) kept.push_back(std::move(s));
        }
        if (!kept.empty()) keep(name, Value(std::move(kept)));
      }
    } else if (name == "nullable") {
      if (v.is_bool()) keep(name, v);
    } else if (name == "minimum" || name == "maximum") {
      if (is_number(v)) keep(name, v);
    } else if (name == "minItems" || name == "maxItems" || name == "minLength" || name == "maxLength" ||
               name == "minProperties" || name == "maxProperties") {
      keep(name, count_text(v));
    } else if (name == "default" || name == "example") {
      keep(name, v);
    }
  }
  // Runs after the loop because it looks at what survived cleaning, not at the input. The order
  // matters when several members are present: "properties" wins over "items", and "items" over
  // "enum". So {"enum":["a","b"]} gains "string", while a nested schema with only a description
  // stays without a type.
  if (!out.find("type")) {
    if (out.find("properties")) out.set("type", "object");
    else if (out.find("items")) out.set("type", "array");
    else if (out.find("enum")) out.set("type", "string");
    else if (at_root) out.set("type", "object");
  }
  // Reached for a nested object whose members were all dropped, for example one holding just
  // "$ref".
  if (!at_root && members.empty()) return schema_with_type("string");
  return out;
}

// A null pointer means the tool has no parameters. That case and a value that is no object both
// give the empty object schema; an empty object gives just {"type":"object"}.
Value sanitize_gemini_parameters(const Value* value) {
  if (!value) return empty_object_schema();
  Value out = sanitize_gemini_schema(*value, true);
  if (!out.is_object() || out.as_object()->members.empty()) return empty_object_schema();
  if (!out.find("type")) out.set("type", "object");
  return out;
}

// Puts all tools into one entry: two tools give a single "functionDeclarations" list of two. An
// empty span still gives one entry, with an empty list.
Value tools_to_gemini(std::span<const um::UniversalTool> tools) {
  Value::Array declarations;
  declarations.reserve(tools.size());
  for (const auto& tool : tools) {
    Value d = Value::object();
    d.set("name", tool.name);
    if (tool.description) d.set("description", *tool.description);
    std::optional<Value> parameters;
    if (tool.parameters) {
      // Parameters that raise an Error while being read are treated as absent, so one bad schema
      // does not fail the request and the tool is still declared.
      try {
        parameters = Value::from(*tool.parameters);
      } catch (const ::common::Error&) {
      }
    }
    d.set("parameters", sanitize_gemini_parameters(parameters ? &*parameters : nullptr));
    declarations.push_back(std::move(d));
  }
  Value entry = Value::object();
  entry.set("functionDeclarations", Value(std::move(declarations)));
  Value::Array out;
  out.push_back(std::move(entry));
  return Value(std::move(out));
}

Value tool_choice_to_gemini(const um::ToolChoice& choice) {
  Value config = Value::object();
  // Gemini has no separate mode for one forced function: it is "ANY" narrowed to a single allowed
  // name, which decode_tool_choice turns back into Function. Alternatives not named here end up as
  // "AUTO".
  std::visit(
      [&](const auto& c) {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, um::tool_choice::None>) {
          config.set("mode", "NONE");
        } else if constexpr (std::is_same_v<T, um::tool_choice::Required>) {
          config.set("mode", "ANY");
        } else if constexpr (std::is_same_v<T, um::tool_choice::Function>) {
          config.set("mode", "ANY");
          Value::Array names;
          names.emplace_back(c.name);
          config.set("allowedFunctionNames", Value(std::move(names)));
        } else {
          config.set("mode", "AUTO");
        }
      },
      choice);
  Value o = Value::object();
  o.set("functionCallingConfig", std::move(config));
  return o;
}

// None means that no choice was stated, which differs from an explicit Auto. Modes are compared
// exactly, so "auto" in lower case counts as not stated.
std::optional<um::ToolChoice> decode_tool_choice(const Value* config) {
  if (!config) return std::nullopt;
  const Value* calling = field(*config, "functionCallingConfig", "function_calling_config");
  if (!calling) return std::nullopt;
  const Value* mode = calling->find("mode");
  if (!mode || !mode->as_string()) return std::nullopt;
  const std::string& m = *mode->as_string();
  if (m == "AUTO") return um::tool_choice::Auto{};
  if (m == "NONE") return um::tool_choice::None{};
  if (m != "ANY") return std::nullopt;
  const Value* names = field(*calling, "allowedFunctionNames", "allowed_function_names");
  // Only the front entry is read. "ANY" without a list, with an empty one, or with a front entry
  // that is no text means Required.
  if (names && names->as_array() && !names->as_array()->empty())
    if (const std::string* first = names->as_array()->front().as_string()) return um::tool_choice::Function{*first};
  return um::tool_choice::Required{};
}

std::vector<um::UniversalTool> decode_tools(const Value* tools) {
  std::vector<um::UniversalTool> out;
  if (!tools || !tools->as_array()) return out;
  for (const auto& entry : *tools->as_array()) {
    if (!entry.is_object()) continue;
    const Value* declarations = field(entry, "functionDeclarations", "function_declarations");
    if (!declarations || !declarations->as_array()) continue;
    for (const auto& d : *declarations->as_array()) {
      const Value* name = d.find("name");
      // A declaration without a text name is skipped, and the others in the entry are still read.
      if (!name || !name->as_string()) continue;
      um::UniversalTool tool;
      tool.name = *name->as_string();
      if (const Value* desc = d.find("description"); desc && desc->as_string()) tool.description = *desc->as_string();
      // Gemini CLI declares its tools in JSON Schema ("parametersJsonSchema"),
      // which every target's encoder cleans by its own rules; Gemini's own
      // "parameters" subset is cleaned here.
      const Value* json_schema = field(d, "parametersJsonSchema", "parameters_json_schema");
      // A JSON Schema member that is no object falls through to "parameters". With neither present
      // the field stays unset, and tools_to_gemini later writes the empty object schema for it.
      if (json_schema && json_schema->is_object()) tool.parameters = json_schema->raw();
      else if (const Value* p = d.find("parameters")) tool.parameters = sanitize_gemini_parameters(p).raw();
      out.push_back(std::move(tool));
    }
  }
  return out;
}

}  // namespace hm_ai_api_bridge::translator::gemini_generate_content::shared::tools
