/*
 * Starts real programs through Command and checks what the child sees and how it ends: its
 * environment, descriptors, signals, directory, process group, session and exit status. Spawning
 * yields a Child, whose piped streams are taken out of it, read or written, and closed on their
 * own. Waiting collects the status and gives up the process id, after which the child can no
 * longer be signalled. Children dropped without a wait are reaped in the background, which the
 * tests confirm in the process table.
 */
#include "common/process/spawn.hpp"

#include "common/error.hpp"
#include "common/process/table.hpp"
#include "support/error_text.hpp"
#include "support/process.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <sstream>

namespace common::process::spawn {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Blocks until each write end of the pipe is closed, so it returns only once the child, and
// whatever inherited the pipe from it, has let go. A read error ends the loop as well and yields
// the text read so far.
std::string read_all(Fd& fd) {
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd.get(), buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  return text;
}

// Standard output of a finished command.
std::string output_of(Command cmd) {
  Child child = cmd.set_stdout(Stdio::Pipe).spawn();
  Fd out = child.take_stdout();
  // Reading comes before waiting: a child that writes more than the pipe holds blocks until
  // somebody reads, and a wait placed first would then never return.
  std::string text = read_all(out);
  child.wait();
  return text;
}

// Ended and reaped: not in the process table, not even as a zombie.
bool gone(pid_t pid) { return !common::process::table::read_process(pid); }

TEST(Spawn, ProgramIsLookedUpOnTheChildsPath) {
  hm_test::TempDir dir;
  hm_test::write_script(dir.path() / "hm-fixture-tool", "echo from fixture");
  EXPECT_EQ(output_of(std::move(Command("hm-fixture-tool").env_clear().env("PATH", dir.path().string()))),
            "from fixture\n");
  // Not on this process's PATH: the child's PATH decides.
  try {
    Command("hm-fixture-tool").spawn();
    FAIL() << "spawned a program that is not on PATH";
  } catch (const common::Error& e) {
    // The text of what() joins the message and its cause: "spawn", the program's name, then the
    // system's error text.
    EXPECT_STREQ(e.what(), "spawn hm-fixture-tool: No such file or directory");
  }
}

TEST(Spawn, ChildHasExactlyTheEnvironmentGiven) {
  std::string env = output_of(std::move(Command("/usr/bin/env").env_clear().env("A", "1").env("B", "x=y")));
  // Comparing the complete output shows that nothing of the parent's environment came along. The
  // value "x=y" shows that an equals sign within a value survives.
  EXPECT_EQ(env, "A=1\nB=x=y\n");
  hm_test::ScopedEnv mine("HM_SPAWN_TEST", "inherited");
  std::string inherited = output_of(std::move(Command("/usr/bin/env").env_remove("PATH")));
  EXPECT_NE(inherited.find("HM_SPAWN_TEST=inherited\n"), std::string::npos);
  // The leading newline anchors the name, so that a variable such as LD_LIBRARY_PATH is not
  // mistaken for PATH.
  EXPECT_EQ(inherited.find("\nPATH="), std::string::npos);
}

TEST(Spawn, ChildKeepsNoDescriptorAboveTwoAndHasDefaultSignals) {
  // A descriptor without close-on-exec, as Asio leaves its sockets.
  int leaked = ::open("/dev/null", O_RDONLY);
  // Rules out a failed open, which gives -1, and also 0 to 2, which the child has open in any
  // case.
  ASSERT_GE(leaked, 3);
  ::signal(SIGPIPE, SIG_IGN);
  // Exec keeps ignored signals ignored, so the SIGPIPE ignored above would reach the child unless
  // the spawn resets it. The `test` here is run by the shell, and sed then prints its own signal
  // masks, inherited from that shell.
  std::string script = "test -e /proc/self/fd/" + std::to_string(leaked) +
                       " && echo open || echo closed; sed -n 's/^Sig\\(Ign\\|Blk\\):\\t//p' /proc/self/status";
  std::string out = output_of(std::move(Command("/bin/sh").args({"-c", script})));
  std::istringstream lines(out);
  std::string fd_state, blocked, ignored;
  // The kernel lists SigBlk before SigIgn, and sed keeps that order, so the blocked mask is read
  // first.
  lines >> fd_state >> blocked >> ignored;
  EXPECT_EQ(fd_state, "closed");
  // Signals 1 to 31; glibc itself keeps its two internal ones above.
  EXPECT_EQ(std::stoull(blocked, nullptr, 16) & 0x7fffffff, 0u) << blocked;
  // Signal n is bit n-1 of the mask: an ignored SIGPIPE, number 13, would show as 0x1000.
  EXPECT_EQ(std::stoull(ignored, nullptr, 16) & 0x7fffffff, 0u) << ignored;
  ::close(leaked);
}

TEST(Spawn, WorkingDirectoryStandardStreamsAndProcessGroup) {
  hm_test::TempDir dir;
  Child child = Command("/bin/sh")
                    .args({"-c", "pwd; read line; echo got $line; echo oops >&2"})
                    .current_dir(dir.path())
                    .set_stdin(Stdio::Pipe)
                    .set_stdout(Stdio::Pipe)
                    .set_stderr(Stdio::Null)
                    .process_group(0)
                    .spawn();
  pid_t pid = *child.id();
  // A process group of 0 makes the child the leader of a new group, whose id is the child's own
  // process id.
  EXPECT_EQ(::getpgid(pid), pid);
  Fd in = child.take_stdin();
  // The line must be sent before the output is read to its end. The shell waits for it in `read`,
  // so with the order reversed the test and the shell would wait for each other.
  ASSERT_EQ(::write(in.get(), "hi\n", 3), 3);
  in.reset();
  Fd out = child.take_stdout();
  EXPECT_EQ(read_all(out), dir.path().string() + "\ngot hi\n");
  EXPECT_TRUE(child.wait().success());
}

TEST(Spawn, ExitStatusesAndKill) {
  Child failing = Command("/bin/sh").args({"-c", "exit 3"}).spawn();
  ExitStatus status = failing.wait();
  EXPECT_EQ(status.code(), 3);
  EXPECT_EQ(status.describe(), "exit status: 3");
  // Once the status is collected the system may reuse the number, so the child no longer gives out
  // an id.
  EXPECT_FALSE(failing.id());

  Child sleeper = Command("/bin/sleep").arg("100").spawn();
  EXPECT_EQ(sleeper.try_wait(), std::nullopt);
  sleeper.kill();
  // Killing sends the signal but does not reap; the status still has to be collected, and until
  // then the process id stays taken.
  ExitStatus killed = sleeper.wait();
  EXPECT_EQ(killed.signal(), SIGKILL);
  EXPECT_EQ(killed.describe(), "signal: 9 (SIGKILL)");
  EXPECT_THROW(sleeper.kill(), common::Error);  // reaped: nothing left to signal
}

TEST(Spawn, ASignalThatLeftACoreFileSaysSo) {
  hm_test::TempDir dir;
  Child child = Command("/bin/sh").args({"-c", "ulimit -c unlimited; kill -SEGV $$"}).current_dir(dir.path()).spawn();
  ExitStatus status = child.wait();
  ASSERT_EQ(status.signal(), SIGSEGV);
  // Whether a core file is written depends on the machine's limits and core pattern, so its
  // absence skips the rest instead of failing.
  if (!status.core_dumped()) GTEST_SKIP() << "this system writes no core files for our children";
  EXPECT_EQ(status.describe(), "signal: 11 (SIGSEGV) (core dumped)");
  // Equality takes the core flag into account: the same signal without a core file is a different
  // status.
  EXPECT_NE(status, ExitStatus::killed(SIGSEGV));
}

TEST(Spawn, DroppedChildrenAreReapedNotLeftZombies) {
  pid_t quick, slow;
  {
    Child a = Command("/bin/true").spawn();
    Child b = Command("/bin/sleep").arg("0.2").spawn();
    // The ids are copied out while the children exist, since both objects are destroyed at the end
    // of this block. The second child sleeps 0.2 seconds, so it is normally still running when it
    // is dropped.
    quick = *a.id();
    slow = *b.id();
  }
  EXPECT_TRUE(hm_test::eventually([&] { return gone(quick); }));
  EXPECT_TRUE(hm_test::eventually([&] { return gone(slow); }));
}

// The reaper's thread is joined at exit; children it still watches are left
// running, not waited for.
TEST(Spawn, ProgramThatDroppedRunningChildrenExitsAtOnce) {
  auto result = hm_test::run({hm_test::driver_path("drop_children").string()});
  EXPECT_EQ(result.exit_code, 0);
  std::istringstream pids(result.out);
  pid_t early = 0, late = 0;
  ASSERT_TRUE(pids >> early >> late) << result.out;
  for (pid_t pid : {early, late}) {
    // Signal 0 delivers nothing and only tests that the process exists; the SIGKILL after it keeps
    // the child from outliving the test.
    EXPECT_EQ(::kill(pid, 0), 0) << pid << " was not left running";
    ::kill(pid, SIGKILL);
  }
}

TEST(Spawn, AsyncWaitDoesNotBlockAndHonoursCancellation) {
  using namespace asio::experimental::awaitable_operators;
  asio::io_context io;
  Child child = Command("/bin/sleep").arg("100").spawn();
  auto result = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<std::string> {
        // The operator finishes with whichever side ends first and cancels the other. Index 1 is
        // the timer, so the wait was cancelled after 50 milliseconds; the child must stay
        // waitable, as the second async_wait has to deliver its status.
        auto first = co_await (child.async_wait() || hm_test::async_sleep(50ms));
        if (first.index() != 1) co_return "the wait ended first";
        child.kill();
        auto status = co_await child.async_wait();
        co_return status.describe();
      },
      asio::use_future);
  io.run();  // one thread: a blocking wait would stall the timer
  EXPECT_EQ(result.get(), "signal: 9 (SIGKILL)");
}

TEST(Spawn, FailuresNameTheProgramAndTheSystemError) {
  hm_test::TempDir dir;
  hm_test::write_file(dir.path() / "plain", "not a program");
  struct Case {
    std::string program;
    int code;
  };
  const Case cases[] = {
      {"/nonexistent/tool", ENOENT},
      {(dir.path() / "plain").string(), EACCES},
      {"", ENOENT},
  };
  for (const auto& c : cases) {
    try {
      Command(c.program).spawn();
      ADD_FAILURE() << c.program;
    } catch (const common::Error& e) {
      // Here message() is the outer text alone, without the system error that what() appends. The
      // error code is found in the cause, which has to be rethrown to reach its type.
      EXPECT_EQ(e.message(), "spawn " + c.program);
      try {
        std::rethrow_exception(e.cause());
      } catch (const common::OsError& os) {
        EXPECT_EQ(os.code(), c.code) << c.program;
      }
    }
  }
}

}  // namespace

namespace {

TEST(Spawn, ControllingTerminalMakesTheChildASessionLeaderOnIt) {
  // O_NOCTTY keeps the test process from taking the terminal as its own, and O_CLOEXEC keeps the
  // master end out of the child.
  Fd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  ASSERT_TRUE(master);
  ASSERT_EQ(::grantpt(master.get()), 0);
  ASSERT_EQ(::unlockpt(master.get()), 0);
  // ptsname returns a pointer to static storage, so the name is copied at once.
  const std::string slave = ::ptsname(master.get());
  // The sleep keeps the child alive, and the terminal open, while its session is looked up and its
  // output read.
  Child child = Command("/bin/sh").args({"-c", "tty; sleep 5"}).controlling_terminal(slave).spawn();
  const pid_t pid = *child.id();
  EXPECT_EQ(::getsid(pid), pid);
  auto info = common::process::table::read_process(pid);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->session, pid);
  std::string seen;
  char buf[256];
  // A read from the terminal may return just part of the line, so pieces are gathered until the
  // newline arrives.
  while (seen.find('\n') == std::string::npos) {
    ssize_t n = ::read(master.get(), buf, sizeof buf);
    if (n <= 0) break;
    seen.append(buf, static_cast<size_t>(n));
  }
  // `tty` names the terminal only when it is standard input.
  EXPECT_EQ(seen, slave + "\r\n");
  child.kill();
  child.wait();
}

}  // namespace

}  // namespace common::process::spawn
