#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace common {

// One version of a file, for the caches that keep what was read from it for as
// long as the file stays that version: the same file (device and inode), the
// same size and the same modification time. A file put in place by rename has
// another inode; a write in place changes the size or the modification time.
struct FileStamp {
  bool exists = false;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;

  bool operator==(const FileStamp&) const = default;
};

// The stamp of the file at `path` (through a symbolic link), one that does not
// exist when there is no such file, and none when the file cannot be looked at
// (a cache then keeps nothing).
std::optional<FileStamp> file_stamp(const std::filesystem::path& path);

}  // namespace common
