#include "common/profiles/render.hpp"

#include "common/logging.hpp"
#include "common/unicode.hpp"

#include <fmt/format.h>

#include <optional>

namespace common::profiles::render {

namespace {

void append_escaped(std::string& out, std::string_view value, bool escape_delete) {
  for (char c : value) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        // TOML, unlike JSON, does not allow DEL unescaped in a basic string.
        if (static_cast<unsigned char>(c) < 0x20 || (escape_delete && c == 0x7F))
          out += fmt::format("\\u{:04x}", static_cast<unsigned char>(c));
        else out.push_back(c);
    }
  }
}

}  // namespace

InsertEscape insert_escape_for(std::string_view rel_path) {
  return rel_path.ends_with(".toml") ? InsertEscape::TomlBasicString : InsertEscape::None;
}

std::string json_escape(std::string_view value) {
  std::string out;
  append_escaped(out, value, false);
  return out;
}

std::string substitute(std::string_view template_text, const TemplateVariables& variables, InsertEscape escape) {
  std::string out;
  out.reserve(template_text.size());
  size_t i = 0;
  while (i < template_text.size()) {
    size_t open = template_text.find("{{", i);
    if (open == std::string_view::npos) {
      out += template_text.substr(i);
      break;
    }
    out += template_text.substr(i, open - i);
    size_t close = template_text.find("}}", open + 2);
    if (close == std::string_view::npos) {
      out += template_text.substr(open);
      break;
    }
    i = close + 2;
    std::string_view inner = unicode::trim(template_text.substr(open + 2, close - open - 2));
    std::string_view name = inner;
    std::optional<std::string_view> filter;
    if (size_t bar = inner.find('|'); bar != std::string_view::npos) {
      name = unicode::trim(inner.substr(0, bar));
      filter = unicode::trim(inner.substr(bar + 1));
    }
    auto found = variables.find(std::string(name));
    if (found == variables.end()) continue;
    const std::string& value = found->second;
    if (filter && *filter != "json")
      logging::get("common::profiles::render")
          ->warn("[profiles] unknown template filter '{}' on '{{{{ {} | {} }}}}'; substituting raw value", *filter,
                 name, *filter);
    if (escape == InsertEscape::TomlBasicString) append_escaped(out, value, true);
    else if (filter == "json") append_escaped(out, value, false);
    else out += value;
  }
  return out;
}

}  // namespace common::profiles::render
