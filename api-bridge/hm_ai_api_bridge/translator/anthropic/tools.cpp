/*
 * Translates tool declarations, the web search server tool and tool choices between Anthropic JSON
 * and the universal model. The two entry readers divide a tool list by its "type" string: one
 * takes web search entries, the other refuses them, so no entry is accepted by both. Readers
 * return an empty optional for input that does not fit instead of throwing on unreadable JSON. On
 * the way out, `tool_to_anthropic` passes each parameter schema through `sanitize_schema_slot`. No
 * state is kept between calls.
 */
#include "hm_ai_api_bridge/translator/anthropic_messages.hpp"
#include "hm_ai_api_bridge/translator/common.hpp"

#include "common/error.hpp"

#include <algorithm>
#include <array>

namespace hm_ai_api_bridge::translator::anthropic::tools {

namespace um = universal::model;
using json::Value;

namespace {

// Both entry readers test this string and the encoder writes it, so a change here affects all
// three together.
constexpr std::string_view kWebSearchType = "web_search_20250305";

// Unreadable JSON becomes an empty optional, which the callers below handle like input that does
// not fit.
std::optional<Value> parse(const json::Raw& raw) {
  try {
    return Value::from(raw);
  } catch (const ::common::Error&) {
    return std::nullopt;
  }
}

template <size_t N>
bool one_of(std::string_view name, const std::array<std::string_view, N>& names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// These three lists sort the schema keywords by the shape of their value: one schema, a map from
// names to schemas, or an array of schemas. `sanitize_schema_slot` descends only through them; a
// keyword in none of them is copied as it stands, with whatever is nested in it.
constexpr std::array<std::string_view, 10> kSingleSchema{"if",
                                                         "not",
                                                         "then",
                                                         "else",
                                                         "items",
                                                         "contains",
                                                         "propertyNames",
                                                         "additionalItems",
                                                         "additionalProperties",
                                                         "unevaluatedProperties"};
constexpr std::array<std::string_view, 5> kSchemaMap{"properties", "$defs", "definitions", "dependentSchemas",
                                                     "patternProperties"};
constexpr std::array<std::string_view, 4> kSchemaList{"allOf", "anyOf", "oneOf", "prefixItems"};

}  // namespace

// Stands in for a root that is not an object and for a tool without usable parameters.
Value empty_object_schema() {
  Value o = Value::object();
  o.set("type", "object");
  o.set("properties", Value::object());
  return o;
}

// Rebuilds the schema recursively. {"type": "object", "properties": {"a": null}, "allOf": 5}
// becomes {"type": "object", "properties": {"a": true}}: "type" is copied, the null slot turns
// into true, and "allOf" is left out because its value is no array. The recursion goes as deep as
// the schema is nested.
Value sanitize_schema_slot(const Value& value, bool at_root) {
  if (const auto* object = value.as_object()) {
    Value out = Value::object();
    auto& members = out.as_object()->members;
    for (const auto& [name, member] : object->members) {
      if (one_of(name, kSingleSchema)) {
        members.emplace_back(name, sanitize_schema_slot(member, false));
      } else if (one_of(name, kSchemaMap)) {
        // The keys of this map are names chosen by the tool, not keywords. Walking them here keeps
        // a property called "items" from being treated as the keyword.
        const auto* map = member.as_object();
        if (!map) continue;
        Value cleaned = Value::object();
        for (const auto& [key, schema] : map->members)
          cleaned.as_object()->members.emplace_back(key, sanitize_schema_slot(schema, false));
        members.emplace_back(name, std::move(cleaned));
      } else if (one_of(name, kSchemaList)) {
        const auto* list = member.as_array();
        if (!list) continue;
        Value::Array cleaned;
        cleaned.reserve(list->size());
        for (const auto& schema : *list) cleaned.push_back(sanitize_schema_slot(schema, false));
        members.emplace_back(name, Value(std::move(cleaned)));
      } else {
        members.emplace_back(name, member);
      }
    }
    return out;
  }
  // The root has to be an object schema, so even a boolean is replaced there; deeper down a
  // boolean is a valid schema and stays.
  if (at_root) return empty_object_schema();
  if (value.is_bool()) return value;
  // In JSON Schema true accepts any value, so a slot that cannot be read places no limit on the
  // arguments.
  return Value(true);
}

Value tool_to_anthropic(const um::UniversalTool& tool) {
  Value o = Value::object();
  o.set("name", tool.name);
  if (tool.description) o.set("description", *tool.description);
  // The default is replaced only by a schema with members, so missing parameters, unreadable ones
  // and {} all end as {"type": "object", "properties": {}}.
  Value schema = empty_object_schema();
  if (tool.parameters) {
    if (auto parameters = parse(*tool.parameters)) {
      Value cleaned = sanitize_schema_slot(*parameters, true);
      if (cleaned.is_object() && !cleaned.as_object()->members.empty()) schema = std::move(cleaned);
    }
  }
  o.set("input_schema", std::move(schema));
  return o;
}

std::optional<Value> server_tool_to_anthropic(const um::ServerToolDeclaration& declaration) {
  // Only web search has a form here; for another kind the caller gets nothing to add to the tool
  // list.
  if (declaration.kind != um::ServerToolKind::WebSearch) return std::nullopt;
  Value o = Value::object();
  o.set("type", kWebSearchType);
  o.set("name", declaration.name.value_or("web_search"));
  std::optional<Value> config = parse(declaration.config);
  if (config && config->is_object()) {
    // Writes the first name found under Anthropic's name for it. With only "include_domains" in
    // the config its list goes out as "allowed_domains"; with both present, "allowed_domains"
    // wins. Config members not named in these calls are not written.
    auto copy = [&](std::initializer_list<std::string_view> names, std::string_view output) {
      for (auto name : names) {
        if (const Value* v = config->find(name)) {
          o.set(output, *v);
          return;
        }
      }
    };
    copy({"max_uses"}, "max_uses");
    copy({"allowed_domains", "include_domains"}, "allowed_domains");
    copy({"blocked_domains", "exclude_domains"}, "blocked_domains");
    copy({"user_location"}, "user_location");
  }
  return o;
}

Value tool_choice_to_anthropic(const um::ToolChoice& choice) {
  Value o = Value::object();
  std::visit(
      [&](const auto& c) {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, um::tool_choice::None>) {
          o.set("type", "none");
        } else if constexpr (std::is_same_v<T, um::tool_choice::Required>) {
          o.set("type", "any");
        } else if constexpr (std::is_same_v<T, um::tool_choice::Function>) {
          o.set("type", "tool");
          o.set("name", c.name);
        } else if constexpr (std::is_same_v<T, um::tool_choice::ServerTool>) {
          if (c.kind == um::ServerToolKind::WebSearch) {
            o.set("type", "tool");
            o.set("name", "web_search");
          } else {
            // `server_tool_to_anthropic` declares no tool of another kind, so there is no name to
            // force and the choice is left to the model.
            o.set("type", "auto");
          }
        } else {
          o.set("type", "auto");
        }
      },
      choice);
  return o;
}

std::optional<um::ToolChoice> tool_choice_from_anthropic_value(const std::optional<json::Raw>& raw) {
  if (!raw) return std::nullopt;
  std::optional<Value> value = parse(*raw);
  if (!value) return std::nullopt;
  // The choice may be a bare string or an object with a "type". Only the string form also takes
  // "required" as a synonym of "any".
  if (const std::string* s = value->as_string()) {
    if (*s == "auto") return um::tool_choice::Auto{};
    if (*s == "none") return um::tool_choice::None{};
    if (*s == "any" || *s == "required") return um::tool_choice::Required{};
    return std::nullopt;
  }
  const Value* type = value->find("type");
  if (!type || !type->as_string()) return std::nullopt;
  const std::string& t = *type->as_string();
  if (t == "auto") return um::tool_choice::Auto{};
  if (t == "none") return um::tool_choice::None{};
  if (t == "any") return um::tool_choice::Required{};
  // A "tool" choice without a string name falls through to the empty result.
  if (t == "tool")
    if (const Value* name = value->find("name"); name && name->as_string())
      return um::tool_choice::Function{*name->as_string()};
  return std::nullopt;
}

std::optional<um::ToolChoice> server_tool_choice_from_anthropic_value(
    const std::optional<json::Raw>& raw, std::span<const um::ServerToolDeclaration> declarations) {
  if (!raw) return std::nullopt;
  std::optional<Value> value = parse(*raw);
  if (!value) return std::nullopt;
  const Value* type = value->find("type");
  const Value* name = value->find("name");
  // `tool_choice_from_anthropic_value` reads this same shape as a Function choice, so a match
  // found here has to take precedence over its answer. If a declaration is named "web_search",
  // {"type": "tool", "name": "web_search"} gives the ServerTool choice with that declaration's
  // kind.
  if (!type || !type->as_string() || *type->as_string() != "tool" || !name || !name->as_string()) return std::nullopt;
  for (const auto& d : declarations)
    if (d.name && *d.name == *name->as_string()) return um::tool_choice::ServerTool{d.kind};
  return std::nullopt;
}

std::optional<um::UniversalTool> anthropic_tool_from_value(const json::Raw& entry) {
  std::optional<Value> value = parse(entry);
  if (!value || !value->is_object()) return std::nullopt;
  // Left to `anthropic_server_tool_from_value`; taken here, the entry would also turn into a
  // function tool.
  if (const Value* type = value->find("type"); type && type->as_string() && *type->as_string() == kWebSearchType)
    return std::nullopt;
  const Value* name = value->find("name");
  if (!name || !name->as_string()) return std::nullopt;
  // The result is a view into the string held by `value`, so `value` must outlive its use; the
  // assignment to `tool.name` makes the copy. A name of nothing but whitespace is refused.
  std::string_view trimmed = common::trim_unicode(*name->as_string());
  if (trimmed.empty()) return std::nullopt;
  um::UniversalTool tool;
  tool.name = trimmed;
  if (const Value* d = value->find("description"); d && d->as_string()) tool.description = *d->as_string();
  // The schema is stored as received, since cleaning happens only when a tool is written for
  // Anthropic.
  if (const Value* s = value->find("input_schema")) tool.parameters = s->raw();
  return tool;
}

std::optional<um::ServerToolDeclaration> anthropic_server_tool_from_value(const json::Raw& entry) {
  std::optional<Value> value = parse(entry);
  if (!value || !value->is_object()) return std::nullopt;
  const Value* type = value->find("type");
  if (!type || !type->as_string() || *type->as_string() != kWebSearchType) return std::nullopt;
  um::ServerToolDeclaration decl;
  decl.tool_type = kWebSearchType;
  decl.kind = um::ServerToolKind::WebSearch;
  decl.source_format = um::WireFormat::Anthropic;
  if (const Value* n = value->find("name"); n && n->as_string()) decl.name = *n->as_string();
  // "type" and "name" have fields of their own, so the config holds the rest: an entry that adds
  // "max_uses": 3 gives {"max_uses": 3}. With nothing left it is null, which
  // `server_tool_to_anthropic` skips because it is not an object.
  Value config = Value::object();
  for (const auto& [k, v] : value->as_object()->members)
    if (k != "type" && k != "name") config.as_object()->members.emplace_back(k, v);
  decl.config = config.as_object()->members.empty() ? json::Raw::null() : config.raw();
  // Keeps the entire entry, including the members split off above.
  decl.raw = entry;
  return decl;
}

}  // namespace hm_ai_api_bridge::translator::anthropic::tools
