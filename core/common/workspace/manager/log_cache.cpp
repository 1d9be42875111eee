/*
 * Turns a file's stat data into a key that changes when the file is replaced, resized or rewritten
 * with a new modification time.
 */
#include "common/workspace/manager/log_cache.hpp"

#include <sys/stat.h>

#include <cerrno>

namespace common::workspace::manager::log_cache {

std::optional<FileKey> file_key(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // A missing file has a key of its own; other errors give none.
    if (errno == ENOENT) return FileKey{};
    return std::nullopt;
  }
  return FileKey{true,
                 st.st_dev,
                 st.st_ino,
                 static_cast<std::uint64_t>(st.st_size),
                 static_cast<std::int64_t>(st.st_mtim.tv_sec),
                 static_cast<std::int64_t>(st.st_mtim.tv_nsec)};
}

}  // namespace common::workspace::manager::log_cache
