#include "common/file_read.hpp"

#include "common/error.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace common::file_read {

namespace {

// The content, or the errno of the failure.
int read_into(const std::filesystem::path& path, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return err;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return 0;
}

}  // namespace

std::string read_all(const std::filesystem::path& path) {
  std::string out;
  if (int err = read_into(path, out); err != 0) throw OsError(err);
  return out;
}

std::optional<std::string> read_if_exists(const std::filesystem::path& path) {
  std::string out;
  int err = read_into(path, out);
  if (err == ENOENT) return std::nullopt;
  if (err != 0) throw OsError(err);
  return out;
}

}  // namespace common::file_read
