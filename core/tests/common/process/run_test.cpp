/*
 * Runs real shell scripts through the streamed and captured calls and checks their output, status
 * and time taken, and that no process is left over. Scripts that start background processes write
 * the process ids to a file in a temporary directory; once the run is over, the test reads that
 * file and waits until none of them is alive. A script has to write its ids before the event that
 * ends it, or there is nothing to check. Upper time bounds lie well below the scripts' own sleeps,
 * so a run that merely waited for its child would fail.
 */
#include "common/process/run.hpp"

#include "common/error.hpp"
#include "common/task_group.hpp"

#include "support/async.hpp"
#include "support/error_text.hpp"
#include "support/process.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"

#include <boost/asio/this_coro.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <fstream>

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace run = common::process::run;
using common::process::spawn::Command;
using testing::ElementsAre;

// The whole script is one argument to the shell, which sets up pipes, traps and background jobs
// itself. Paths are pasted in between single quotes, so they must not contain one.
Command sh(const std::string& script) {
  Command cmd("/bin/sh");
  cmd.args({"-c", script});
  return cmd;
}

// Whether every process id listed in `file` has ended, waiting for the
// kernel to deliver SIGKILL.
bool all_gone(const fs::path& file) {
  std::ifstream in(file);
  std::vector<pid_t> pids;
  for (pid_t p; in >> p;) pids.push_back(p);
  // An empty list would satisfy none_of, so a script that never wrote its ids would otherwise
  // count as fully ended.
  if (pids.empty()) return false;
  return hm_test::eventually([&] { return std::none_of(pids.begin(), pids.end(), hm_test::alive); });
}

TEST(Streamed, LinesArriveWithTheirStreamAsTheyArePrinted) {
  hm_test::TempDir dir;
  auto marker = dir.path() / "seen";
  std::vector<std::string> lines;
  // The child waits for us to have seen its first line before it goes on.
  auto script = "printf 'one\\r\\n'; i=0; while [ ! -e '" + marker.string() +
                "' ] && [ $i -lt 100 ]; do sleep 0.05; i=$((i+1)); done; printf 'err\\n' >&2; sleep 0.1;"
                " printf 'two\\nlast'";
  auto start = std::chrono::steady_clock::now();
  auto result = hm_test::run_async(run::streamed(
      sh(script),
      [&](std::string line) {
        // The marker's existence releases the child's loop. Without it the loop runs 100 times
        // 0.05 seconds, at least 5 in all, which breaks the 3 second bound below.
        if (line == "stdout: one") std::ofstream(marker).put('x');
        lines.push_back(std::move(line));
      },
      [] { return false; }));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3)) << "lines were not streamed";
  EXPECT_TRUE(result.status.success());
  // The order across the two pipes is fixed only by the script's pauses: the marker wait before
  // "err" and the 0.1 second sleep after it.
  EXPECT_THAT(lines, ElementsAre("stdout: one", "stderr: err", "stdout: two", "stdout: last"));
  // The collected text is made of whole lines: "one\r\n" loses its carriage return, and "last",
  // printed without a newline, gains one.
  EXPECT_EQ(result.out, "one\ntwo\nlast\n");
  EXPECT_EQ(result.err, "err\n");
}

TEST(Streamed, LinesWrittenJustBeforeTheExitArePartOfTheResult) {
  // The exit follows the writes at once, so it races with the reading of the pipes; ten rounds
  // give a lost line more chances to show.
  for (int i = 0; i < 10; ++i) {
    std::vector<std::string> lines;
    auto result = hm_test::run_async(run::streamed(sh("echo one; echo 'npm error 404' >&2; exit 1"),
                                                   [&](std::string l) { lines.push_back(std::move(l)); }, {}));
    EXPECT_EQ(result.out, "one\n");
    EXPECT_EQ(result.err, "npm error 404\n");
    // Only the count is checked, because the two pipes may be read in either order.
    EXPECT_EQ(lines.size(), 2u);
  }
}

TEST(Streamed, AGrandchildHoldingThePipesDelaysTheResultBriefly) {
  // Timed inside the coroutine: the io_context itself runs on until the
  // readers see the pipes close.
  auto took = hm_test::run_async([]() -> boost::asio::awaitable<std::chrono::steady_clock::duration> {
    auto start = std::chrono::steady_clock::now();
    // The background sleep inherits the write ends of the pipes, so left alone it would hold back
    // end of file for 10 seconds. A result within the 4 second bound cannot have waited for that.
    auto stream = run::streamed(sh("sleep 10 & echo done"), {}, {});
    // An Asio awaitable is move-only, so a named one has to be moved into co_await.
    auto result = co_await std::move(stream);
    EXPECT_EQ(result.out, "done\n");
    co_return std::chrono::steady_clock::now() - start;
  }());
  // Two seconds for the pipes, then the group's grace.
  EXPECT_LT(took, std::chrono::milliseconds(4000));
}

// A build that leaves a process behind with the pipes open: the run answers
// without waiting for it, and what is left of the group ends with the run,
// SIGTERM first and SIGKILL after the grace for one that ignores it.
TEST(Streamed, WhatTheChildLeftInItsGroupEndsWithTheRun) {
  // The first leftover dies of SIGTERM. The second ignores it, and so does its inner sleep, since
  // an ignored signal stays ignored across exec; only SIGKILL ends those.
  for (const char* left : {"sleep 30", "sh -c \"trap '' TERM; sleep 30 & wait\""}) {
    SCOPED_TRACE(left);
    hm_test::TempDir dir;
    auto pids = dir.path() / "pids";
    // The whole runtime ends, so no reader outlived the call.
    auto result = hm_test::run_async(
        run::streamed(sh(std::string(left) + " & echo $! > '" + pids.string() + "'; echo done"), {}, {}));
    EXPECT_EQ(result.out, "done\n");
    EXPECT_TRUE(all_gone(pids));
  }
}

// The byte \377 can never occur in UTF-8. It ends standard output there, so the valid "d" after it
// is dropped too, while standard error goes on by itself and keeps even its empty line. The exit
// code is still reported.
TEST(Streamed, AStreamEndsAtItsFirstLineThatIsNotUtf8) {
  std::vector<std::string> lines;
  auto result =
      hm_test::run_async(run::streamed(sh("printf 'a\\nb\\n\\377\\nd\\n'; printf 'e\\n\\n' >&2; sleep 0.3; exit 4"),
                                       [&](std::string line) { lines.push_back(std::move(line)); }, {}));
  EXPECT_EQ(result.status.code(), 4);
  EXPECT_EQ(result.out, "a\nb\n");
  EXPECT_EQ(result.err, "e\n\n");
  EXPECT_THAT(lines, testing::UnorderedElementsAre("stdout: a", "stdout: b", "stderr: e", "stderr: "));
}

TEST(Streamed, CancelEndsTheWholeGroup) {
  hm_test::TempDir dir;
  auto pids = dir.path() / "pids";
  // A shell that ignores SIGTERM, with a grandchild in the background.
  auto script = "trap '' TERM; sleep 30 & echo $! > '" + pids.string() + "'; echo $$ >> '" + pids.string() +
                "'; echo ready; wait";
  bool ready = false;
  auto start = std::chrono::steady_clock::now();
  auto message = hm_test::error_of([&] {
    // The two callbacks share the flag: the line callback sets it and the cancel callback reports
    // it. As the script prints "ready" only after writing both ids, the cancel cannot come before
    // the file is complete.
    hm_test::run_async(run::streamed(
        sh(script), [&](std::string line) { ready = ready || line == "stdout: ready"; }, [&] { return ready; }));
  });
  EXPECT_EQ(message, "install cancelled");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_TRUE(all_gone(pids));
}

TEST(Streamed, CancelOnTheFirstTickWinsWhateverWasPrinted) {
  int asked = 0;
  // The callback says yes on its first call, when the count becomes 1. The count staying at 1
  // shows that it is not asked again after that.
  EXPECT_THROW(hm_test::run_async(run::streamed(sh("echo hello; sleep 30"), {}, [&] { return ++asked >= 1; })),
               common::install_callbacks::Cancelled);
  EXPECT_EQ(asked, 1);
}

TEST(Streamed, TimeLimitEndsTheGroup) {
  hm_test::TempDir dir;
  auto pids = dir.path() / "pids";
  auto script = "sleep 30 & echo $! > '" + pids.string() + "'; echo $$ >> '" + pids.string() + "'; wait";
  auto message = hm_test::error_of(
      [&] { hm_test::run_async(run::streamed(sh(script), {}, {}, std::chrono::milliseconds(1000))); });
  // The limit is given as 1000 milliseconds but reported in seconds.
  EXPECT_EQ(message, "timed out after 1 seconds");
  EXPECT_TRUE(all_gone(pids));
}

TEST(Captured, CollectsBothStreamsAndTheStatus) {
  auto result = hm_test::run_async(run::captured(sh("echo out; echo err >&2; exit 3"), std::chrono::seconds(5)));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status.code(), 3);
  EXPECT_EQ(result->out, "out\n");
  EXPECT_EQ(result->err, "err\n");
}

TEST(Captured, AProbePastItsLimitIsKilledWithItsGroup) {
  hm_test::TempDir dir;
  auto pids = dir.path() / "pids";
  auto script = "sleep 30 & echo $! > '" + pids.string() + "'; echo $$ >> '" + pids.string() + "'; echo v1; wait";
  auto start = std::chrono::steady_clock::now();
  auto result = hm_test::run_async(run::captured(sh(script), std::chrono::milliseconds(500)));
  // The "v1" printed before the limit is not handed back: a run past its limit gives an empty
  // result, not a partial one.
  EXPECT_FALSE(result);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_TRUE(all_gone(pids));
}

// Two cases flood one stream and then sleep; the third writes exactly the limit to each stream,
// which must not count as truncated. The size of 4 in the second case is "out\n", showing that a
// flood on one stream leaves the other's text intact.
TEST(Captured, EachStreamIsCutAtTheLimitAndAFloodEndsTheGroup) {
  struct Case {
    std::string script;
    std::size_t out, err;
    bool truncated;
  };
  const std::string limit = std::to_string(run::kCaptureLimit);
  // Past the limit, then silent for far longer than the time limit allows.
  const Case cases[] = {
      {"yes | head -c 4000000; exec sleep 600", run::kCaptureLimit, 0, true},
      {"echo out; yes | head -c 4000000 >&2; exec sleep 600", 4, run::kCaptureLimit, true},
      {"head -c " + limit + " /dev/zero; head -c " + limit + " /dev/zero >&2", run::kCaptureLimit, run::kCaptureLimit,
       false},
  };
  for (const Case& c : cases) {
    hm_test::TempDir dir;
    auto pids = dir.path() / "pids";
    // The background sleep sends its output to /dev/null so that it holds neither pipe open. It is
    // there to show whether the whole group is ended or just the shell.
    auto result = hm_test::run_async(run::captured(
        sh("sleep 600 >/dev/null 2>&1 & echo $! > '" + pids.string() + "'; " + c.script), std::chrono::seconds(30)));
    // If a flood did not end the run, the 30 second limit would, and the result would be empty
    // here.
    ASSERT_TRUE(result) << c.script;
    EXPECT_EQ(result->out.size(), c.out) << c.script;
    EXPECT_EQ(result->err.size(), c.err) << c.script;
    EXPECT_EQ(result->truncated, c.truncated) << c.script;
    if (c.truncated) {
      EXPECT_EQ(result->status, common::process::spawn::ExitStatus::killed(SIGTERM)) << c.script;
      EXPECT_TRUE(all_gone(pids)) << c.script;
    } else {
      // The group is not ended for truncation in this case, so the test kills the background sleep
      // itself rather than leave it for 600 seconds. stoi stops at the newline after the id.
      EXPECT_TRUE(result->status.success()) << c.script;
      ::kill(std::stoi(hm_test::read_file(pids)), SIGKILL);
    }
  }
}

// How many lines the file holds (none while it is missing).
int lines_in(const fs::path& file) {
  std::ifstream in(file);
  int n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

// Gives both kinds of run one signature for the task group and drops their results. The script is
// taken by value so that the coroutine owns it for as long as it runs, and neither call gets a
// time limit, so only cancellation cuts the run short.
asio::awaitable<void> run_to_its_end(bool stream, std::string script) {
  if (stream) {
    co_await run::streamed(sh(script), {}, {});
  } else {
    co_await run::captured(sh(script), std::nullopt);
  }
}

TEST(Run, ACancelledRunEndsTheWholeGroupWhetherStreamedOrCaptured) {
  for (bool stream : {true, false}) {
    hm_test::TempDir dir;
    auto pids = dir.path() / "pids";
    // Its output closed at once: nothing but the group keeps the runtime busy.
    auto script =
        "exec >/dev/null 2>&1; sleep 600 & echo $! > '" + pids.string() + "'; echo $$ >> '" + pids.string() + "'; wait";
    // The coroutine uses the lambda's captures, and the lambda is a temporary that lives until
    // run_async returns. Creating the awaitable in an earlier statement would leave those captures
    // dangling.
    hm_test::run_async([&]() -> asio::awaitable<void> {
      auto executor = co_await asio::this_coro::executor;
      common::TaskGroup group(executor, "test");
      group.spawn(run_to_its_end(stream, script));
      // Stopping before both ids are written would leave all_gone with too little to check. The
      // wait is capped at 1000 rounds of 10 milliseconds, about 10 seconds.
      for (int i = 0; i < 1000 && lines_in(pids) < 2; ++i) co_await hm_test::async_sleep(std::chrono::milliseconds(10));
      co_await group.stop(std::chrono::milliseconds(50));
    }());
    EXPECT_TRUE(all_gone(pids)) << (stream ? "streamed" : "captured");
  }
}

TEST(Captured, StartErrorsAreThrown) {
  // A program that cannot be started is an exception, distinct from the empty result of a run past
  // its limit.
  EXPECT_THROW(hm_test::run_async(run::captured(Command("/nonexistent/program"), std::nullopt)), common::Error);
}

}  // namespace
