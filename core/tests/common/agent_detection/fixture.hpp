#pragma once

// A fixture home for agent detection: a login shell that reads no start-up
// files (so the PATH a test sets is the PATH the shell walks), program files
// written as shell scripts, and a runner for the asynchronous operations.

#include "common/agent_detection/records.hpp"
#include "common/error.hpp"
#include "support/error_text.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace hm_test::detection {

namespace fs = std::filesystem;

// Runs a coroutine to its end on its own runtime with `threads` threads.
template <class Awaitable>
auto run(Awaitable awaitable, int threads = 1) {
  boost::asio::io_context io;
  auto result = boost::asio::co_spawn(io, std::move(awaitable), boost::asio::use_future);
  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i) pool.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& t : pool) t.join();
  return result.get();
}

// An executable shell script.
inline fs::path write_program(const fs::path& path, const std::string& body) {
  write_script(path, body);
  return path;
}

inline void symlink(const fs::path& target, const fs::path& link) {
  fs::create_directories(link.parent_path());
  fs::create_symlink(target, link);
}

using hm_test::error_of;

// HOME and the data directory in a temporary folder, $SHELL a login shell
// that runs its command without start-up files, and PATH the folders given
// (then /usr/bin and /bin for the shell's own tools). The child environment
// is taken once per process, so set PATH first, before any child starts.
class DetectionHome : public TempHomeTest {
 protected:
  DetectionHome() {
    shell_ = write_program(home() / "fixture" / "login-shell", "shift\nexec /bin/sh -c \"$1\"");
    shell_env_ = std::make_unique<ScopedEnv>("SHELL", shell_.c_str());
  }

  void set_path(const std::vector<fs::path>& dirs) {
    std::string value;
    for (const fs::path& dir : dirs) value += dir.string() + ":";
    value += "/usr/bin:/bin";
    path_env_ = std::make_unique<ScopedEnv>("PATH", value.c_str());
  }

  // Grandchildren whose parents are killed come to this process, so that a
  // test can tell they were killed too.
  static void adopt_orphans() { ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }

  fs::path shell_;
  std::unique_ptr<ScopedEnv> shell_env_;
  std::unique_ptr<ScopedEnv> path_env_;
};

}  // namespace hm_test::detection

namespace common::agent_detection {
// Readable failures: records print as their JSON.
inline void PrintTo(const AgentCandidate& candidate, std::ostream* os) { *os << write_record(candidate).dump(); }
inline void PrintTo(const AgentDetection& detection, std::ostream* os) { *os << write_record(detection).dump(); }
}  // namespace common::agent_detection
