// Acquires a lock file, says so on standard output, appends "<pid> start" and
// "<pid> end" to a log around a pause, then exits (which drops the lock).
// Usage: lock_holder LOCK_FILE LOG_FILE HOLD_MS
#include "common/file_lock.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <string>
#include <thread>

namespace {
void append(const char* log, const std::string& line) {
  int fd = ::open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0 || ::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::_Exit(3);
  ::close(fd);
}
}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  try {
    auto lock = common::file_lock::ExclusiveFileLock::acquire(argv[1]);
    std::printf("acquired\n");
    std::fflush(stdout);
    std::string pid = std::to_string(::getpid());
    append(argv[2], pid + " start\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(argv[3])));
    append(argv[2], pid + " end\n");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "lock_holder: %s\n", e.what());
    return 1;
  }
  return 0;
}
