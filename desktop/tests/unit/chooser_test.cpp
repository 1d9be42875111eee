#include "hollowmere_desktop/chooser.hpp"
#include "hollowmere_desktop/main_thread.hpp"

#include "support/process.hpp"
#include "support/temp_home.hpp"

#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>

namespace hollowmere_desktop::chooser {
namespace {

using namespace std::chrono_literals;
using Answer = common::Result<std::optional<std::string>>;

// A stand-in for the chooser's process: a shell script that notes its id
// beside itself and then does what the case says.
std::string stand_in(const hm_test::TempDir& dir, const std::string& name, const std::string& body) {
  const std::string path = (dir.path() / name).string();
  std::ofstream(path) << "#!/bin/sh\necho $$ > \"$0.pid\"\n" << body << "\n";
  ::chmod(path.c_str(), 0755);
  return path;
}

pid_t noted_pid(const std::string& program) {
  std::ifstream in(program + ".pid");
  pid_t pid = 0;
  in >> pid;
  return pid;
}

// Runs the main loop until `until` holds or `limit` passes.
template <typename Until>
bool run_loop(Until until, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!until()) {
    if (std::chrono::steady_clock::now() > end) return false;
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(2000);
  }
  return true;
}

std::optional<Answer> open_and_wait(const Launch& launch, std::chrono::milliseconds limit) {
  std::optional<Answer> heard;
  open(
      Request{.directory = true, .title = "Choose"}, nullptr, [&](Answer a) { heard = std::move(a); }, launch);
  run_loop([&] { return heard.has_value(); }, limit);
  return heard;
}

std::string said(const Answer& answer) {
  if (!answer) return "error: " + answer.error().message();
  return *answer ? "path: " + **answer : std::string("nothing");
}

// How a chooser's process may behave, and what the page hears of it. A
// chooser that never shows (stalled before its window, or its output shut
// and then stalled) is given up at its start's limit, its process ended;
// once shown it may take longer than that limit.
TEST(NativeChooser, EachWayAChooserEndsIsHeardOnceAndLeavesNothingRunning) {
  main_thread::adopt();
  hm_test::TempDir dir;
  struct Case {
    const char* name;
    const char* body;
    std::chrono::milliseconds show_limit;
    const char* heard;
  };
  const Case cases[] = {
      {"never-shows", "exec sleep 600", 300ms,
       "error: The file chooser did not appear in time (1 s) and was closed. Try again."},
      {"output-shut-then-stalled", "exec >&- sleep 600", 300ms,
       "error: The file chooser did not appear in time (1 s) and was closed. Try again."},
      {"shown-then-chosen-after-the-limit", "printf 'shown\\n'; sleep 3; printf '/chosen/place\\n'", 2000ms,
       "path: /chosen/place"},
      {"its-mark-in-two-pieces", "printf 'sho'; sleep 0.3; printf 'wn\\n/a'", 20000ms, "path: /a"},
      {"shown-then-cancelled", "printf 'shown\\n'", 20000ms, "nothing"},
      {"no-display", "exit 3", 20000ms, "error: The file chooser could not open (exit status 3)."},
      {"aborted", "printf 'shown\\n'; kill -ABRT $$", 20000ms,
       "error: The file chooser closed unexpectedly (Aborted). Try again."},
      {"floods-its-output", "printf 'shown\\n'; exec yes /a/path", 20000ms,
       "error: The file chooser answered with more than a path."},
      {"not-a-path", "printf 'shown\\nrelative/place'", 20000ms,
       "error: The file chooser answered with something that is not a path."},
  };
  for (const auto& c : cases) {
    const std::string program = stand_in(dir, c.name, c.body);
    const auto heard = open_and_wait(Launch{.program = program, .show_limit = c.show_limit}, 30s);
    ASSERT_TRUE(heard.has_value()) << c.name << ": never answered";
    EXPECT_EQ(said(*heard), c.heard) << c.name;
    // A stand-in ended before it could note its id has nothing left to run.
    const pid_t pid = noted_pid(program);
    if (pid > 0) {
      EXPECT_TRUE(run_loop([&] { return !hm_test::alive(pid); }, 10s)) << c.name << ": its process still runs";
    }
  }
}

// A second request while a chooser is up is turned down and the first one
// stays; once a stalled chooser was given up, the next request opens anew.
TEST(NativeChooser, OneAtATimeAndAGivenUpChooserFreesItsPlace) {
  main_thread::adopt();
  hm_test::TempDir dir;
  const std::string stalled = stand_in(dir, "stalled", "exec sleep 600");
  std::optional<Answer> first;
  open(
      Request{.directory = true, .title = "Choose"}, nullptr, [&](Answer a) { first = std::move(a); },
      Launch{.program = stalled, .show_limit = 1500ms});
  ASSERT_TRUE(run_loop([&] { return noted_pid(stalled) > 0; }, 10s));
  const auto second = open_and_wait(Launch{.program = stand_in(dir, "second", "printf 'shown\\n/x'")}, 5s);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(said(*second), "error: A file chooser is already open.");
  EXPECT_FALSE(first.has_value());
  ASSERT_TRUE(run_loop([&] { return first.has_value(); }, 30s));
  EXPECT_EQ(said(*first), "error: The file chooser did not appear in time (2 s) and was closed. Try again.");
  const auto next = open_and_wait(Launch{.program = stand_in(dir, "next", "printf 'shown\\n/next'")}, 30s);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(said(*next), "path: /next");
}

}  // namespace
}  // namespace hollowmere_desktop::chooser
