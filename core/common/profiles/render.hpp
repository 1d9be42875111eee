#pragma once

// Template expansion of the catalog's render rules: "{{name}}" and
// "{{name|json}}" placeholders filled from the profile's values.

#include <map>
#include <string>
#include <string_view>

namespace common::profiles::render {

// Variable name to value, ordered by name.
using TemplateVariables = std::map<std::string, std::string>;

// How inserted values are escaped beyond what a placeholder's filter asks.
enum class InsertEscape {
  None,
  // Every placeholder of a TOML template stands inside a basic string ("..."),
  // so every value is escaped for one: a model name holding a quotation mark
  // and a line break must not add tables to another program's configuration.
  TomlBasicString,
};

// TomlBasicString for a settings file whose path ends in ".toml".
InsertEscape insert_escape_for(std::string_view rel_path);

// The value escaped for use inside a JSON string, without the quotes.
std::string json_escape(std::string_view value);

// Replaces each "{{ name | filter }}": a known name gives its value (escaped
// for a JSON string with the filter "json"), an unknown one nothing; any other
// filter is logged and the raw value inserted. A "{{" without "}}" and all
// other text are copied unchanged; inserted text is not scanned again.
std::string substitute(std::string_view template_text, const TemplateVariables& variables,
                       InsertEscape escape = InsertEscape::None);

}  // namespace common::profiles::render
