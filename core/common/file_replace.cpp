#include "common/file_replace.hpp"

#include "common/error.hpp"
#include "common/random.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace common::file_replace {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTempAlphabet = "_-0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

fs::path parent_or_dot(const fs::path& path) {
  fs::path parent = path.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

// Closes a descriptor on every path out of a step.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// errno is read before the path is copied, which may change it.
[[noreturn]] void fail(std::string_view step, const fs::path& path) {
  int code = errno;
  throw StepError(step, path, code);
}

}  // namespace

StepError::StepError(std::string_view step, fs::path path, int code)
    : Error(std::string(step) + " " + path.string(), std::make_exception_ptr(OsError(code))), path_(std::move(path)) {}

void create_private_dirs(const fs::path& path) {
  // A folder that is already there, as at nearly every call, takes one look
  // instead of a mkdir and a look at each level: each level of a path that
  // resolves to a folder is one.
  struct stat whole {};
  if (::stat(path.c_str(), &whole) == 0 && S_ISDIR(whole.st_mode)) return;
  fs::path prefix;
  for (const auto& component : path) {
    prefix /= component;
    if (component.empty() || component == prefix.root_path()) continue;
    if (::mkdir(prefix.c_str(), 0700) == 0) continue;
    int err = errno;
    struct stat st {};
    if (err == EEXIST) {
      if (::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      err = ENOTDIR;
    }
    throw OsError(err);
  }
}

fs::path unique_sibling(const fs::path& folder) {
  return folder / (".hollowmere-write-" + std::to_string(::getpid()) + "-" + random::random_string(kTempAlphabet, 12));
}

void write_and_replace(const fs::path& temp, const fs::path& target, std::string_view bytes, unsigned mode) {
  Fd file;
  file.fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  // Nothing to remove yet: a failed exclusive create may mean a stranger's
  // file holds the name.
  if (file.fd < 0) fail("create private file", temp);
  try {
    if (mode != 0600 && ::fchmod(file.fd, static_cast<mode_t>(mode)) != 0) fail("set mode", temp);
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::write(file.fd, bytes.data() + done, bytes.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        fail("write", temp);
      }
      done += static_cast<size_t>(n);
    }
    if (::fsync(file.fd) != 0) fail("flush", temp);
    ::close(file.fd);
    file.fd = -1;
    if (::rename(temp.c_str(), target.c_str()) != 0) fail("replace", target);
  } catch (...) {
    ::unlink(temp.c_str());
    throw;
  }
}

void replace_keeping_mode(const fs::path& target, std::string_view bytes, unsigned new_mode) {
  fs::path real = target;
  struct stat st {};
  if (::lstat(target.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    std::error_code ec;
    real = fs::weakly_canonical(target, ec);
    if (ec) throw_os_error("resolve " + target.string(), ec.value());
  }
  const unsigned mode = ::stat(real.c_str(), &st) == 0 ? st.st_mode & 07777 : new_mode;
  write_and_replace(unique_sibling(parent_or_dot(real)), real, bytes, mode);
}

void write_private(const fs::path& target, std::string_view bytes) {
  fs::path folder = parent_or_dot(target);
  try {
    create_private_dirs(folder);
  } catch (...) {
    rethrow_with_context("create " + folder.string());
  }
  write_and_replace(unique_sibling(folder), target, bytes);
}

}  // namespace common::file_replace
