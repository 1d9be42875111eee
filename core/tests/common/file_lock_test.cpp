/*
 * Checks an exclusive lock on a file between threads, between processes and within one thread.
 * Whether the lock is held is probed through a second open of the same file, or seen from when
 * another thread or process gets on. Tests that must drop the lock at a chosen moment keep it in
 * an optional and reset it; the others let a scope end it. The lock file itself stays on disk
 * after release.
 */
#include "common/file_lock.hpp"

#include "common/check.hpp"
#include "common/error.hpp"
#include "support/process.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
using common::file_lock::ExclusiveFileLock;

// Whether a fresh open file description could take the lock right now.
bool lock_is_free(const fs::path& path) {
  // flock belongs to the open file description, so a new open competes with the holder even inside
  // the same process.
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  // A file that cannot be opened counts as not free, so a true result also proves that the lock
  // file exists.
  if (fd < 0) return false;
  bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  // The close above has already given back the lock the probe may have taken, so probing leaves
  // nothing held.
  return free;
}

class FileLock : public ::testing::Test {
 protected:
  // Must be declared before `lock`, whose initializer reads the folder's path.
  hm_test::TempDir tmp;
  fs::path lock = tmp.path() / "settings.json.lock";
};

TEST_F(FileLock, CreatesPrivateFileKeepsContentAndReleasesOnDrop) {
  {
    auto held = ExclusiveFileLock::acquire(lock);
    struct stat st {};
    ASSERT_EQ(::stat(lock.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(lock_is_free(lock));
    // The moved-from object is still in scope here, so the probe after this shows that the move
    // handed the lock on without a release.
    ExclusiveFileLock moved = std::move(held);
    EXPECT_FALSE(lock_is_free(lock));
  }
  EXPECT_TRUE(lock_is_free(lock));
  hm_test::write_file(lock, "left alone");
  { auto again = ExclusiveFileLock::acquire(lock); }
  // Taking the lock must not truncate or rewrite an existing file.
  EXPECT_EQ(hm_test::read_file(lock), "left alone");
  EXPECT_TRUE(fs::exists(lock));
}

TEST_F(FileLock, MissingFolderIsAnOperatingSystemError) {
  try {
    ExclusiveFileLock::acquire(tmp.path() / "missing/x.lock");
    FAIL();
  } catch (const common::OsError& e) {
    // The missing folder is not created on the way; the open error comes through with its code.
    EXPECT_EQ(e.code(), ENOENT);
  }
}

TEST_F(FileLock, TwoThreadsAreSerialised) {
  std::optional<ExclusiveFileLock> first(ExclusiveFileLock::acquire(lock));
  std::atomic<bool> second_held{false};
  std::thread t([&] {
    auto l = ExclusiveFileLock::acquire(lock);
    second_held = true;
  });
  // Gives the second thread time to reach acquire. Without the pause the next check could pass
  // merely because the thread had not started.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(second_held);
  first.reset();
  // The join also makes sure the second thread has set its flag before it is read.
  t.join();
  EXPECT_TRUE(second_held);
}

// flock would wait for this thread's own lock for ever.
TEST_F(FileLock, SameFileUnderAnotherNameFailsAtOnceInThisThread) {
  if (!common::check::kAbort) GTEST_SKIP() << "the lock-order check aborts in debug and sanitizer builds only";
  auto held = ExclusiveFileLock::acquire(lock);
  // A hard link gives one inode two paths, so comparing path texts would not notice that both
  // names mean the same lock.
  fs::create_hard_link(lock, tmp.path() / "other-name.lock");
  EXPECT_DEATH(
      ExclusiveFileLock::acquire(tmp.path() / "other-name.lock"),
      "taking lock \"[^\"]*/other-name\\.lock\" while this thread holds lock \"[^\"]*/settings\\.json\\.lock\" "
      "\\(the same file\\)");
  // Moved values keep the entry; dropping the last one ends it.
  ExclusiveFileLock moved = std::move(held);
  { ExclusiveFileLock gone = std::move(moved); }
  // Succeeds only if the moves left no stale entry for this thread and the last drop removed the
  // real one.
  EXPECT_NO_THROW(ExclusiveFileLock::acquire(tmp.path() / "other-name.lock"));
}

TEST_F(FileLock, SecondProcessWaitsUntilTheLockIsDropped) {
  std::optional<ExclusiveFileLock> held(ExclusiveFileLock::acquire(lock));
  int out = -1;
  pid_t pid = hm_test::spawn(
      {hm_test::driver_path("lock_holder").string(), lock.string(), (tmp.path() / "log").string(), "0"}, &out);
  std::string line;
  // No line may arrive while the lock is held here; the same pipe is read again after the reset,
  // when the waiting child must report.
  EXPECT_FALSE(hm_test::read_line(out, line, 300)) << "child got the lock while we held it";
  held.reset();
  EXPECT_TRUE(hm_test::read_line(out, line, 10000));
  EXPECT_EQ(line, "acquired");
  ::close(out);
  EXPECT_EQ(hm_test::wait_exit(pid), 0);
}

// Each process logs its id with "start" and "end". Three processes give six events, and with no
// overlap they fall into pairs: "12 start, 12 end" is right, while "12 start, 13 start" fails at
// the second event.
TEST_F(FileLock, ContendingProcessesDoNotOverlap) {
  fs::path log = tmp.path() / "log";
  std::vector<pid_t> pids;
  for (int i = 0; i < 3; ++i)
    pids.push_back(hm_test::spawn({hm_test::driver_path("lock_holder").string(), lock.string(), log.string(), "150"}));
  for (pid_t pid : pids) EXPECT_EQ(hm_test::wait_exit(pid), 0);

  std::istringstream in(hm_test::read_file(log));
  std::vector<std::pair<std::string, std::string>> events;
  std::string pid, what;
  while (in >> pid >> what) events.emplace_back(pid, what);
  ASSERT_EQ(events.size(), 6u) << hm_test::read_file(log);
  for (size_t i = 0; i < events.size(); i += 2) {
    EXPECT_EQ(events[i].second, "start");
    EXPECT_EQ(events[i + 1].second, "end");
    EXPECT_EQ(events[i].first, events[i + 1].first) << hm_test::read_file(log);
  }
}

TEST_F(FileLock, ChildStartedWhileHoldingDoesNotKeepTheLock) {
  std::optional<ExclusiveFileLock> held(ExclusiveFileLock::acquire(lock));
  // A descriptor inherited by the child would share the lock, so closing the parent's copy alone
  // would leave it held for as long as the child sleeps.
  pid_t child = hm_test::spawn({"/bin/sleep", "30"});
  held.reset();
  EXPECT_TRUE(lock_is_free(lock)) << "the child inherited the lock descriptor";
  ::kill(child, SIGKILL);
  // Reaps the killed child; its exit status does not matter here.
  hm_test::wait_exit(child);
}

}  // namespace
