#pragma once

#include <string_view>

namespace common::resources {

// The built-in catalog text "plugins.json" (installable channel plug-ins and the search tool), compiled in from
// data/plugins.json byte for byte. Valid for the life of the process.
std::string_view plugins_json() noexcept;

}  // namespace common::resources
