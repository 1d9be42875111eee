#pragma once

#include <cstdint>
#include <filesystem>

namespace common::file_lock {

// An exclusive advisory lock (flock) on a lock file, held for the value's
// lifetime; dropping the value closes the file and so releases the lock. The
// file is created 0600 when missing, never truncated and never deleted.
//
// flock locks belong to the open file, so two acquires in one process exclude
// each other just as two processes do. Consequences:
// - Never acquire a lock that this thread (or one it waits for) already holds
//   through another value: it deadlocks.
// - Lock order, everywhere: a profile's lock first, then settings.json.lock.
//   Code holding the settings lock takes no other lock.
// Both rules are checked for the locks this thread holds: a lock it already
// holds (the same file, however named), or any lock while it holds the
// settings lock, fails at once in debug and sanitizer builds with a message
// naming both locks, where it would otherwise hang.
// The descriptor is close-on-exec, so a child we start cannot keep a lock
// alive after we drop it.

// What a lock guards, for the order check and its messages.
enum class LockKind { Other, Profile, Settings };

class ExclusiveFileLock {
 public:
  // Blocks until the lock is held. Throws common::OsError; callers add the
  // context ("lock {path}").
  static ExclusiveFileLock acquire(const std::filesystem::path& path, LockKind kind = LockKind::Other);

  ExclusiveFileLock(ExclusiveFileLock&& other) noexcept;
  ExclusiveFileLock& operator=(ExclusiveFileLock&& other) noexcept;
  ExclusiveFileLock(const ExclusiveFileLock&) = delete;
  ExclusiveFileLock& operator=(const ExclusiveFileLock&) = delete;
  ~ExclusiveFileLock();

 private:
  ExclusiveFileLock(int fd, std::uint64_t held) : fd_(fd), held_(held) {}
  void release() noexcept;

  int fd_ = -1;
  // This lock's entry among the held ones (0: none).
  std::uint64_t held_ = 0;
};

}  // namespace common::file_lock
