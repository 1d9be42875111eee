#include "common/file_read.hpp"

#include "common/error.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>
#include <vector>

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

// Closes on every way out.
struct Descriptor {
  int fd = -1;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::string read_without_links(const std::filesystem::path& path, std::size_t limit) {
  if (!path.is_absolute()) throw OsError(EINVAL);
  Descriptor dir{::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)};
  if (dir.fd < 0) throw OsError(errno);
  std::vector<std::string> names;
  for (const auto& part : path.relative_path()) {
    if (part.empty()) continue;
    if (part == "." || part == "..") throw OsError(EINVAL);
    names.push_back(part.native());
  }
  if (names.empty()) throw OsError(EISDIR);
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    Descriptor next{::openat(dir.fd, names[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    if (next.fd < 0) {
      const int error = errno;
      struct stat st {};
      const bool link = ::fstatat(dir.fd, names[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
      throw OsError(link ? ELOOP : error);
    }
    std::swap(dir.fd, next.fd);
  }
  Descriptor file{::openat(dir.fd, names.back().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
  if (file.fd < 0) throw OsError(errno);
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) throw OsError(errno);
  if (!S_ISREG(st.st_mode)) throw OsError(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
  std::string out;
  char buf[65536];
  while (out.size() <= limit) {
    const ssize_t n = ::read(file.fd, buf, std::min(sizeof buf, limit + 1 - out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw OsError(errno);
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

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
