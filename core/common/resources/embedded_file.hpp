#pragma once

#include <string_view>

namespace common::resources {

// One document of a compiled-in folder: its bare file name and its exact bytes,
// both valid for the life of the process.
struct EmbeddedFile {
  std::string_view name;
  std::string_view text;
};

}  // namespace common::resources
