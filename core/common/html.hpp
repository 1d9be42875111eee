#pragma once

#include <string>
#include <string_view>

namespace common {

// `text` for HTML text or a double-quoted attribute value: "&", "<", ">" and
// the double quote as entities; a single quote is kept.
std::string escape_html(std::string_view text);

}  // namespace common
