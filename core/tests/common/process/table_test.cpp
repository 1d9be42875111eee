#include "common/process/table.hpp"

#include "support/wait.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace table = common::process::table;
using namespace std::chrono_literals;

// A child of the test that ends with it; killed and reaped at the end.
class Child {
 public:
  template <class Run>
  explicit Child(Run run) : pid_(::fork()) {
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      run();
      ::_exit(0);
    }
  }
  ~Child() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_;
};

// The process as `snapshot` has it, once it runs with `ready` true of it.
template <class Ready>
std::optional<table::ProcessInfo> settled(pid_t pid, Ready ready) {
  std::optional<table::ProcessInfo> found;
  hm_test::eventually(
      [&] {
        found = table::read_process(pid);
        return found && ready(*found);
      },
      10s);
  return found;
}

TEST(ProcessTable, ASnapshotOfAUserReadsOnlyThatUsersProcessesInFull) {
  const uid_t me = ::getuid();
  // Not dumpable: its /proc entry is root's, whoever runs it.
  Child hidden([] {
    ::prctl(PR_SET_DUMPABLE, 0);
    for (;;) ::pause();
  });
  std::optional<Child> stranger;
  if (me == 0) {
    stranger.emplace([] {
      if (::setuid(65534) != 0) ::_exit(3);
      ::execl("/bin/sleep", "sleep", "1000", static_cast<char*>(nullptr));
    });
    ASSERT_TRUE(settled(stranger->pid(), [](const auto& p) { return p.uid == 65534 && !p.args.empty(); }).has_value());
  }
  ASSERT_TRUE(settled(hidden.pid(), [](const auto&) { return true; }).has_value());

  const table::Snapshot full = table::snapshot();
  const table::Snapshot of_me = table::snapshot_of(me);
  // Taken after, to tell a process that changed meanwhile (reparented when
  // its parent ended, in a session of its own, renamed by an exec, another
  // user's after a setuid) from a wrong read.
  const table::Snapshot after = table::snapshot();

  ASSERT_TRUE(of_me.count(::getpid()));
  const auto& self = of_me.at(::getpid());
  EXPECT_EQ(self.uid, me);
  EXPECT_FALSE(self.kernel);
  EXPECT_EQ(self.args, full.at(::getpid()).args);
  EXPECT_FALSE(self.args.empty());

  ASSERT_TRUE(of_me.count(hidden.pid()));
  EXPECT_EQ(of_me.at(hidden.pid()).uid, me) << "a process of ours that may not be inspected is still ours";
  EXPECT_EQ(of_me.at(hidden.pid()).args, self.args);

  if (stranger) {
    ASSERT_TRUE(of_me.count(stranger->pid()));
    const auto& other = of_me.at(stranger->pid());
    EXPECT_EQ(other.uid, table::kNoUser);
    EXPECT_TRUE(other.args.empty());
    EXPECT_EQ(other.parent, ::getpid()) << "still there as a parent or a child";
    EXPECT_EQ(other.name, "sleep");
  }

  // The kernel's thread starter, where the process table shows it.
  if (auto kthreadd = full.find(2); kthreadd != full.end() && kthreadd->second.name == "kthreadd") {
    EXPECT_TRUE(kthreadd->second.kernel);
    ASSERT_TRUE(of_me.count(2));
    EXPECT_TRUE(of_me.at(2).kernel);
    EXPECT_EQ(of_me.at(2).uid, table::kNoUser);
    EXPECT_TRUE(of_me.at(2).args.empty());
  }

  // Whatever is read of a process from its stat file is the same in both.
  std::size_t compared = 0;
  for (const auto& [pid, info] : of_me) {
    auto same = full.find(pid);
    if (same == full.end() || same->second.start_time != info.start_time) continue;
    auto later = after.find(pid);
    if (later == after.end() || later->second.start_time != info.start_time ||
        later->second.parent != same->second.parent || later->second.group != same->second.group ||
        later->second.session != same->second.session || later->second.name != same->second.name ||
        later->second.uid != same->second.uid)
      continue;
    ++compared;
    EXPECT_EQ(info.parent, same->second.parent) << pid;
    EXPECT_EQ(info.group, same->second.group) << pid;
    EXPECT_EQ(info.session, same->second.session) << pid;
    EXPECT_EQ(info.kernel, same->second.kernel) << pid;
    if (info.uid != table::kNoUser) {
      EXPECT_EQ(info.uid, same->second.uid) << pid;
      if (info.uid == me) {
        EXPECT_EQ(info.name, same->second.name) << pid;
      }
    }
  }
  EXPECT_GE(compared, 2u);
}

}  // namespace
