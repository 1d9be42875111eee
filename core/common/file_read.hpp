#pragma once

#include <cstddef>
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

// At most `limit` + 1 bytes of the regular file at `path` (absolute, in
// normal form), opened without following a symbolic link at any of its
// components: each folder is opened below the one before it with
// O_NOFOLLOW, so that a link put in place of the file or of a folder on its
// path after the path was checked is refused (ELOOP), never followed. A FIFO
// or a device there is refused too, without a wait (EINVAL). Throws
// common::OsError.
std::string read_without_links(const std::filesystem::path& path, std::size_t limit);

}  // namespace common::file_read
