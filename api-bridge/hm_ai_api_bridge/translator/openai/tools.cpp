/*
 * Translates tool declarations, tool choices and response schemas between the universal model and
 * the JSON of the two OpenAI request forms. Going out, a builder assembles a fresh JSON object:
 * the chat form nests a function's fields under "function", the responses form keeps them flat
 * beside "type". Coming in, an entry is read either as a function tool or as a server tool, and
 * both readers consult the same list of type names, so at most one of them claims it.
 */
#include "hm_ai_api_bridge/translator/openai/tools.hpp"

#include "hm_ai_api_bridge/translator/common.hpp"

#include "common/error.hpp"

namespace hm_ai_api_bridge::translator::openai::tools {

namespace um = universal::model;
using json::Value;

namespace {

// A missing schema, one that is not an object and an empty object all end as the empty object
// schema, so "parameters" is written as an object in either form. A schema with at least one
// member is passed on unchanged.
Value parameters(const um::UniversalTool& tool) {
  if (tool.parameters) {
    Value p = Value::from(*tool.parameters);
    if (p.is_object() && !p.as_object()->members.empty()) return p;
  }
  return empty_object_schema();
}

// A parse error becomes an empty result, which lets a caller skip one bad entry. Other exception
// types still pass through.
std::optional<Value> parse(const json::Raw& raw) {
  try {
    return Value::from(raw);
  } catch (const ::common::Error&) {
    return std::nullopt;
  }
}

// The name both forms require of a schema; a client of another format gave
// none.
constexpr std::string_view kResponseSchemaName = "response";

}  // namespace

// Chat wraps the schema twice:
// {"type":"json_schema","json_schema":{"name":"response","schema":{...}}}.
std::optional<Value> response_format_to_openai_chat(const json::Raw& schema) {
  auto parsed = parse(schema);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  Value inner = Value::object();
  inner.set("name", kResponseSchemaName);
  inner.set("schema", std::move(*parsed));
  Value format = Value::object();
  format.set("type", "json_schema");
  format.set("json_schema", std::move(inner));
  return format;
}

// Type, name and schema sit side by side here. The result already holds the "format" key, so it is
// the value of "text" itself.
std::optional<Value> response_format_to_openai_responses(const json::Raw& schema) {
  auto parsed = parse(schema);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  Value format = Value::object();
  format.set("type", "json_schema");
  format.set("name", kResponseSchemaName);
  format.set("schema", std::move(*parsed));
  Value text = Value::object();
  text.set("format", std::move(format));
  return text;
}

Value empty_object_schema() {
  Value o = Value::object();
  o.set("type", "object");
  o.set("properties", Value::object());
  return o;
}

Value tool_to_openai_chat(const um::UniversalTool& tool) {
  Value inner = Value::object();
  inner.set("name", tool.name);
  // Description and strict are written only when given, so an absent one stays absent instead of
  // turning into null.
  if (tool.description) inner.set("description", *tool.description);
  inner.set("parameters", parameters(tool));
  if (tool.strict) inner.set("strict", *tool.strict);
  Value o = Value::object();
  o.set("type", "function");
  o.set("function", std::move(inner));
  return o;
}

Value tool_to_openai_responses(const um::UniversalTool& tool) {
  Value o = Value::object();
  o.set("type", "function");
  o.set("name", tool.name);
  if (tool.description) o.set("description", *tool.description);
  o.set("parameters", parameters(tool));
  // The responses API requires "strict" on a function tool; a client that
  // gave none asked for no strict schema.
  o.set("strict", tool.strict.value_or(false));
  return o;
}

namespace {
// Flat picks the shape of a named function at compile time: false gives
// {"type":"function","function":{"name":"f"}}, true gives {"type":"function","name":"f"}. The
// plain modes are the same strings in both.
template <bool Flat>
Value choice_value(const um::ToolChoice& choice) {
  // The lambda names Value as its return type because its branches return literals and objects,
  // while std::visit needs one type for all alternatives.
  return std::visit(
      [](const auto& c) -> Value {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, um::tool_choice::None>) return "none";
        else if constexpr (std::is_same_v<T, um::tool_choice::Required>) return "required";
        else if constexpr (std::is_same_v<T, um::tool_choice::Function>) {
          Value o = Value::object();
          o.set("type", "function");
          if constexpr (Flat) {
            o.set("name", c.name);
          } else {
            Value f = Value::object();
            f.set("name", c.name);
            o.set("function", std::move(f));
          }
          return o;
        } else {
          return "auto";  // Auto, and a server tool, which these forms cannot name
        }
      },
      choice);
}
}  // namespace

Value tool_choice_to_openai(const um::ToolChoice& choice) { return choice_value<false>(choice); }
Value tool_choice_to_openai_responses(const um::ToolChoice& choice) { return choice_value<true>(choice); }

// One reader serves both forms, since it takes the mode strings and either object shape. An
// unknown string gives nothing, just like no choice at all.
std::optional<um::ToolChoice> tool_choice_from_openai_value(const std::optional<json::Raw>& raw) {
  if (!raw) return std::nullopt;
  std::optional<Value> value = parse(*raw);
  if (!value) return std::nullopt;
  if (const std::string* s = value->as_string()) {
    if (*s == "auto") return um::tool_choice::Auto{};
    if (*s == "none") return um::tool_choice::None{};
    if (*s == "required") return um::tool_choice::Required{};
    return std::nullopt;
  }
  if (!value->is_object()) return std::nullopt;
  const Value* name = nullptr;
  // A name nested under "function" wins over one at the top level. An object with neither, such as
  // {"type":"web_search"}, gives nothing.
  if (const Value* f = value->find("function"); f && f->is_object() && f->find("name")) name = f->find("name");
  else name = value->find("name");
  if (name && name->as_string()) return um::tool_choice::Function{*name->as_string()};
  return std::nullopt;
}

// The match is exact. A name added here is also refused by openai_tool_from_value, which uses this
// list to leave server tools alone.
std::optional<um::ServerToolKind> openai_server_tool_kind(std::string_view type) {
  if (type == "web_search" || type == "web_search_preview") return um::ServerToolKind::WebSearch;
  if (type == "x_search") return um::ServerToolKind::XSearch;
  if (type == "file_search") return um::ServerToolKind::FileSearch;
  if (type == "code_interpreter") return um::ServerToolKind::CodeInterpreter;
  if (type == "code_execution") return um::ServerToolKind::CodeExecution;
  return std::nullopt;
}

std::optional<um::UniversalTool> openai_tool_from_value(const json::Raw& entry) {
  std::optional<Value> value = parse(entry);
  if (!value || !value->is_object()) return std::nullopt;
  // A server tool may carry a "name" too; without this check it would be taken for a function tool
  // of that name.
  if (const Value* type = value->find("type"); type && type->as_string() && openai_server_tool_kind(*type->as_string()))
    return std::nullopt;
  // source points into value, so value has to stay alive until the fields are copied out.
  const Value* source = &*value;
  if (const Value* f = value->find("function"); f && f->is_object()) source = f;
  const Value* name = source->find("name");
  if (!name || !name->as_string()) return std::nullopt;
  std::string_view trimmed = common::trim_unicode(*name->as_string());
  // A name of blanks only counts as no name; any other is stored trimmed.
  if (trimmed.empty()) return std::nullopt;
  um::UniversalTool tool;
  tool.name = trimmed;
  if (const Value* d = source->find("description"); d && d->as_string()) tool.description = *d->as_string();
  // "parameters" wins over "input_schema". The shape is not checked here, as parameters() sorts
  // out unusable schemas on the way out.
  if (const Value* p = source->find("parameters")) tool.parameters = p->raw();
  else if (const Value* s = source->find("input_schema")) tool.parameters = s->raw();
  if (const Value* s = source->find("strict"); s && s->as_bool()) tool.strict = *s->as_bool();
  return tool;
}

std::optional<um::ServerToolDeclaration> openai_server_tool_from_value(const json::Raw& entry) {
  std::optional<Value> value = parse(entry);
  if (!value || !value->is_object()) return std::nullopt;
  const Value* type = value->find("type");
  if (!type || !type->as_string()) return std::nullopt;
  auto kind = openai_server_tool_kind(*type->as_string());
  if (!kind) return std::nullopt;
  um::ServerToolDeclaration decl;
  decl.tool_type = *type->as_string();
  decl.kind = *kind;
  decl.source_format = um::WireFormat::OpenAiResponses;
  if (const Value* n = value->find("name"); n && n->as_string()) decl.name = *n->as_string();
  // Whatever is neither type nor name becomes the config: {"type":"file_search","limit":3} gives
  // {"limit":3}. With nothing left over, the config is JSON null, not {}.
  Value config = Value::object();
  for (const auto& [k, v] : value->as_object()->members)
    if (k != "type" && k != "name") config.set(k, v);
  decl.config = config.as_object()->members.empty() ? json::Raw::null() : config.raw();
  decl.raw = entry;
  return decl;
}

}  // namespace hm_ai_api_bridge::translator::openai::tools
