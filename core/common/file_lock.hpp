#pragma once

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
// The descriptor is close-on-exec, so a child we start cannot keep a lock
// alive after we drop it.
class ExclusiveFileLock {
 public:
  // Blocks until the lock is held. Throws common::OsError; callers add the
  // context ("lock {path}").
  static ExclusiveFileLock acquire(const std::filesystem::path& path);

  ExclusiveFileLock(ExclusiveFileLock&& other) noexcept;
  ExclusiveFileLock& operator=(ExclusiveFileLock&& other) noexcept;
  ExclusiveFileLock(const ExclusiveFileLock&) = delete;
  ExclusiveFileLock& operator=(const ExclusiveFileLock&) = delete;
  ~ExclusiveFileLock();

 private:
  explicit ExclusiveFileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace common::file_lock
