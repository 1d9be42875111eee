#include "common/file_lock.hpp"

#include "common/check.hpp"
#include "common/error.hpp"
#include "common/quote.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace common::file_lock {

namespace {

// The locks held in this process, with the thread that took each.
struct Held {
  std::uint64_t id;
  std::thread::id thread;
  dev_t device;
  ino_t inode;
  std::filesystem::path path;
  LockKind kind;
};

struct Registry {
  std::mutex mu;
  std::vector<Held> held;
  std::uint64_t next_id = 1;
};

// Never destroyed: locks may be dropped while the process exits.
Registry& registry() {
  static Registry* instance = new Registry();
  return *instance;
}

std::string describe(LockKind kind, const std::filesystem::path& path) {
  switch (kind) {
    case LockKind::Settings:
      return "settings lock " + quoted(path);
    case LockKind::Profile:
      return "profile lock " + quoted(path);
    case LockKind::Other:
      break;
  }
  return "lock " + quoted(path);
}

// The reason a lock of this thread stands in the way of taking the new one;
// empty when none does.
std::string order_fault(const std::vector<Held>& held, std::thread::id thread, const struct stat& file, LockKind kind,
                        const std::filesystem::path& path) {
  for (const Held& h : held) {
    if (h.thread != thread) continue;
    bool same = h.device == file.st_dev && h.inode == file.st_ino;
    if (!same && h.kind != LockKind::Settings) continue;
    std::string why =
        same ? " (the same file): it would wait for itself" : ": code holding the settings lock takes no other lock";
    return "lock order: taking " + describe(kind, path) + " while this thread holds " + describe(h.kind, h.path) + why;
  }
  return {};
}

}  // namespace

ExclusiveFileLock ExclusiveFileLock::acquire(const std::filesystem::path& path, LockKind kind) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw OsError(errno);
  struct stat file {};
  if (::fstat(fd, &file) != 0) {
    int err = errno;
    ::close(fd);
    throw OsError(err);
  }
  const std::thread::id thread = std::this_thread::get_id();
  std::string fault;
  {
    Registry& r = registry();
    std::lock_guard guard(r.mu);
    fault = order_fault(r.held, thread, file, kind, path);
  }
  HM_CHECK(fault.empty(), fault);
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    int err = errno;
    ::close(fd);
    throw OsError(err);
  }
  Registry& r = registry();
  std::lock_guard guard(r.mu);
  std::uint64_t id = r.next_id++;
  r.held.push_back(Held{id, thread, file.st_dev, file.st_ino, path, kind});
  return ExclusiveFileLock(fd, id);
}

void ExclusiveFileLock::release() noexcept {
  if (held_ != 0) {
    Registry& r = registry();
    std::lock_guard guard(r.mu);
    std::erase_if(r.held, [&](const Held& h) { return h.id == held_; });
    held_ = 0;
  }
  // Closing releases the flock; the entry goes first, so no check sees a
  // lock that another thread may already hold again.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

ExclusiveFileLock::ExclusiveFileLock(ExclusiveFileLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), held_(std::exchange(other.held_, 0)) {}

ExclusiveFileLock& ExclusiveFileLock::operator=(ExclusiveFileLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
    held_ = std::exchange(other.held_, 0);
  }
  return *this;
}

ExclusiveFileLock::~ExclusiveFileLock() { release(); }

}  // namespace common::file_lock
