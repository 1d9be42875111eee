#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace common::file_read {

// The whole content of a file. Throws common::OsError.
std::string read_all(const std::filesystem::path& path);

// The same, or none when there is no such file: programs look for their
// optional files at every start, and a missing one is no failure to throw.
// Throws common::OsError for any other failure.
std::optional<std::string> read_if_exists(const std::filesystem::path& path);

}  // namespace common::file_read
