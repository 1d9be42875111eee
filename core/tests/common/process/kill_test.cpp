#include "common/process/kill.hpp"

#include "support/async.hpp"
#include "support/process.hpp"
#include "support/wait.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>

namespace {

namespace asio = boost::asio;
namespace kill = common::process::kill;
namespace spawn = common::process::spawn;
using common::process::spawn::Command;
using common::process::spawn::ExitStatus;
using common::process::spawn::Stdio;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The tests adopt the grandchildren their shells leave, to see how they ended.
class TreeKill : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }

  // Spawns `sh -c script`, whose first output line is a grandchild's id.
  kill::TreeKillableChild spawn_with_grandchild(const std::string& script, pid_t& grandchild) {
    Command cmd("/bin/sh");
    cmd.args({"-c", script}).set_stdout(Stdio::Pipe);
    auto tree = kill::spawn_tree_killable(cmd);
    auto out = tree.child.take_stdout();
    std::string line;
    EXPECT_TRUE(hm_test::read_line(out.get(), line, 5000));
    grandchild = std::stoi(line);
    return tree;
  }
};

TEST_F(TreeKill, ShellIgnoringTermGoesWithItsBackgroundJobAfterTheGracePeriod) {
  pid_t job = 0;
  auto tree = spawn_with_grandchild("trap '' TERM; sleep 1000 & echo $!; wait; wait", job);
  EXPECT_EQ(tree.pid, tree.child.id());
  EXPECT_EQ(::getpgid(job), *tree.pid);
  auto start = Clock::now();
  hm_test::run_async(tree.terminate_tree());
  auto took = Clock::now() - start;
  EXPECT_GE(took, kill::kGracePeriod);
  EXPECT_LT(took, kill::kGracePeriod + 1s);
  EXPECT_EQ(tree.try_wait(), ExitStatus::killed(SIGKILL));
  EXPECT_EQ(hm_test::end_signal(job), SIGKILL);
}

TEST_F(TreeKill, ChildEndingOnTermReturnsAtOnceAndItsGroupStillGetsKill) {
  pid_t job = 0;
  // The job reports its id once it ignores SIGTERM.
  auto tree = spawn_with_grandchild("(trap '' TERM; sh -c 'echo $PPID'; sleep 1000; :) & exec sleep 1000", job);
  auto start = Clock::now();
  hm_test::run_async(tree.terminate_tree());
  EXPECT_LT(Clock::now() - start, 300ms);
  EXPECT_EQ(tree.try_wait(), ExitStatus::killed(SIGTERM));
  EXPECT_EQ(hm_test::end_signal(job), SIGKILL);
}

TEST_F(TreeKill, GrandchildInItsOwnSessionIsNotReached) {
  pid_t daemon = 0;
  auto tree = spawn_with_grandchild("setsid sh -c 'echo $$; exec sleep 1000' & wait", daemon);
  hm_test::run_async(tree.terminate_tree());
  EXPECT_EQ(hm_test::end_signal(daemon, 1s), -1) << "a process that left the group was signalled";
  ::kill(daemon, SIGKILL);
  EXPECT_EQ(hm_test::end_signal(daemon), SIGKILL);
}

TEST_F(TreeKill, AnExitedChildWithAnEmptyGroupIsSuccess) {
  Command cmd("/bin/true");
  auto tree = kill::spawn_tree_killable(cmd);
  ASSERT_TRUE(hm_test::eventually([&] { return tree.try_wait().has_value(); }));
  EXPECT_NO_THROW(hm_test::run_async(tree.terminate_tree()));
  EXPECT_NO_THROW(kill::signal_process_group(*tree.pid, SIGTERM));
}

TEST_F(TreeKill, WithoutAGroupOnlyTheChildIsKilled) {
  auto child = Command("/bin/sleep").arg("1000").spawn();
  hm_test::run_async(kill::terminate_child_tree(child, std::nullopt));
  EXPECT_EQ(child.try_wait(), ExitStatus::killed(SIGKILL));
}

TEST_F(TreeKill, BoundedWaitLeavesARunningChildRunning) {
  auto child = Command("/bin/sleep").arg("1000").spawn();
  auto status = hm_test::run_async(kill::wait_for_exit_within(child, 50ms));
  EXPECT_EQ(status, std::nullopt);
  EXPECT_TRUE(child.id());
  child.kill();
  auto ended = hm_test::run_async(kill::wait_for_exit_within(child, 5s));
  EXPECT_EQ(ended, ExitStatus::killed(SIGKILL));
}

// A process that takes the id `pid` had, as the leader of a group of its own,
// once that id is free again: the kernel is asked to hand it out next
// (ns_last_pid, which needs the right to set it). None when that cannot be
// had here, or another process of the machine took the id first.
std::optional<spawn::Child> stranger_with_id(pid_t pid) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    {
      std::ofstream last("/proc/sys/kernel/ns_last_pid");
      if (!(last << pid - 1 << std::flush)) return std::nullopt;
    }
    Command cmd("/bin/sleep");
    cmd.arg("1000").process_group(0);
    spawn::Child child = cmd.spawn();
    if (child.id() == pid) return child;
    child.kill();
    child.wait();
  }
  return std::nullopt;
}

// Once a leader is reaped and its group empty, the group's id is free, and on
// a busy machine (pid_max is 32768 here) the next process to lead a group of
// its own may have it: an end of the group sent then reaches that one.
TEST_F(TreeKill, AGroupWhoseLeaderWasReapedIsNotSignalledItsIdMayBeAnothersByThen) {
  const struct {
    const char* how;
    std::function<boost::asio::awaitable<void>(kill::TreeKillableChild&)> end;
  } cases[] = {
      {"the tree's end",
       [](kill::TreeKillableChild& tree) { return kill::terminate_child_tree(tree.child, tree.pid); }},
      {"the end of what the leader left",
       [](kill::TreeKillableChild& tree) { return kill::end_group_after_exit(tree); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    Command cmd("/bin/true");
    auto tree = kill::spawn_tree_killable(cmd);
    const pid_t id = *tree.pid;
    ASSERT_TRUE(hm_test::eventually([&] { return tree.child.try_wait().has_value(); }));
    auto stranger = stranger_with_id(id);
    if (!stranger) GTEST_SKIP() << "the id " << id << " could not be handed to another process here";
    ASSERT_EQ(::getpgid(id), id);
    EXPECT_NO_THROW(hm_test::run_async(c.end(tree)));
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(hm_test::alive(id)) << "a group that took the id was signalled";
    try {
      stranger->kill();
    } catch (const common::Error&) {
      // Ended already: the failure above says so.
    }
    stranger->wait();
  }
}

// The leader ended, unreaped: its group's id is still its own, and what it
// left there goes with it.
TEST_F(TreeKill, WhatAnEndedLeaderLeftInItsGroupEndsAndTheLeaderIsReaped) {
  pid_t job = 0;
  auto tree = spawn_with_grandchild("trap '' TERM; sleep 1000 & echo $!", job);
  ASSERT_TRUE(hm_test::eventually([&] { return tree.try_wait().has_value(); }));
  ASSERT_TRUE(tree.child.id()) << "an ended leader stays unreaped until its group is ended";
  hm_test::run_async(kill::end_group_after_exit(tree));
  EXPECT_FALSE(tree.child.id());
  EXPECT_EQ(hm_test::end_signal(job), SIGKILL);
}

}  // namespace
