#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The escaping of a text inside a double-quoted string, written once for the
// three places that need it. Each appends the string's contents without the
// quotation marks; bytes from 0x80 up pass unchanged, so UTF-8 stays as it is.
namespace common::escape {

// A JSON string: the quotation mark, the backslash and the control
// characters; \b \f \n \r \t by name, the others as \u00XX.
void json_into(std::string& out, std::string_view text);

// Whether `text`, read as JSON, has nothing blank outside its strings and
// every string's contents as json_into writes them: the form a compact writer
// over json_into gives. Says nothing of whether the text is JSON at all.
bool json_compact_as_written(std::string_view text);

// A TOML basic string: as JSON, and DEL as \u007f, which TOML, unlike JSON,
// does not allow unescaped.
void toml_basic_into(std::string& out, std::string_view text);

// A JSON string that can sit in an HTML script element: as JSON, and "&", "<"
// and ">" as \u0026, \u003c and \u003e, so that no "</script" or "<!--" can
// close the element it is in.
void html_script_json_into(std::string& out, std::string_view text);

}  // namespace common::escape
