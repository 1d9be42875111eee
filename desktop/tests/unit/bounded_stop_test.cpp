/*
 * Covers the two halves of a stop that may hang: waiting for several futures against one deadline,
 * and ending the program by force when some remain. The wait returns the names of the unfinished
 * pieces, and names of that kind are what the forced exit puts in its log line. The forced exit
 * runs in a forked process, which reports back through a pipe.
 */
#include "hollowmere_desktop/bounded_stop.hpp"

#include "support/log_capture.hpp"
#include "support/process.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

namespace hollowmere_desktop::bounded_stop {
namespace {

using namespace std::chrono_literals;

TEST(BoundedStop, WhatHasNotEndedByTheDeadlineIsNamedAndTheWaitEndsThere) {
  // The promise that is never set must outlive the wait, since destroying it would make its future
  // ready with an error.
  std::promise<void> before, within, never;
  before.set_value();
  const auto never_ends = never.get_future().share();
  const std::vector<Awaited> pieces{{"before", before.get_future().share()},
                                    {"never", never_ends},
                                    {"within", within.get_future().share()},
                                    {"never again", never_ends}};
  std::thread late([&] {
    std::this_thread::sleep_for(100ms);
    within.set_value();
  });
  const auto start = std::chrono::steady_clock::now();
  // Names come back in the order given. Waiting 800 ms for each unfinished piece in turn would
  // take 1600 ms, the limit checked next.
  EXPECT_EQ(wait_until(pieces, start + 800ms), (std::vector<std::string>{"never", "never again"}));
  // One deadline for all: the second piece that never ends waits no longer.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1600ms);
  late.join();
}

// The program's end when its stop hangs: the children it started are ended
// whatever their group or session and whether they take SIGTERM, and the log
// says what the stop waited for.
TEST(BoundedStop, AStopPastItsBoundSaysWhatItWaitedForEndsEveryChildAndExits) {
  // Close-on-exec keeps the spawned shells from holding the write end, so the read below can reach
  // its end even if a child lives on.
  int report[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  const pid_t program = ::fork();
  ASSERT_GE(program, 0);
  if (program == 0) {
    ::close(report[0]);
    int out = -1;
    // Prints five ids: a plain sleep, one that ignores SIGTERM (an ignored signal stays ignored
    // across exec), one in its own session, a nested shell and that shell's own sleep.
    hm_test::spawn({"/bin/sh", "-c",
                    "sleep 6301 & echo $!; (trap '' TERM; exec sleep 6302) & echo $!; setsid sleep 6303 & echo $!; "
                    "sh -c 'sleep 6304 & echo $!; wait' & echo $!; wait"},
                   &out);
    std::string text;
    std::string line;
    // All five ids are read before the exit begins, so every child is known to have started.
    for (int started = 0; started < 5 && hm_test::read_line(out, line, 20000); ++started) text += line + "\n";
    hm_test::LogCapture log("hollowmere_desktop");
    exit_anyway({"the runtime's thread", "the end of 2 task(s) of the program"}, 10000ms, 3, [&](int code) {
      text += "log: " + log.text();
      (void)!::write(report[1], text.data(), text.size());
      std::_Exit(code);
    });
  }
  ::close(report[1]);
  std::string text;
  char piece[4096];
  for (ssize_t n; (n = ::read(report[0], piece, sizeof piece)) > 0;) text.append(piece, static_cast<std::size_t>(n));
  ::close(report[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(program, &status, 0), program);
  ASSERT_TRUE(WIFEXITED(status)) << text;
  EXPECT_EQ(WEXITSTATUS(status), 3);

  std::istringstream lines(text);
  std::vector<pid_t> started;
  // Reading numbers stops by itself at the word "log:", which follows the ids.
  for (long pid; lines >> pid;) started.push_back(static_cast<pid_t>(pid));
  ASSERT_EQ(started.size(), 5u) << text;
  for (pid_t pid : started) {
    // A killed process may take a moment to disappear, so each id is polled for up to 5 seconds.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (hm_test::alive(pid) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(hm_test::alive(pid)) << pid << " of\n" << text;
  }
  EXPECT_NE(text.find("the stop did not end within 10000 ms; still waiting for the runtime's thread, the end of 2 "
                      "task(s) of the program; ending its children and exiting"),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace hollowmere_desktop::bounded_stop
