#pragma once

#include <filesystem>
#include <string>

namespace common::file_read {

// The whole content of a file. Throws common::OsError.
std::string read_all(const std::filesystem::path& path);

}  // namespace common::file_read
