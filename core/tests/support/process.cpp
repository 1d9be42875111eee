/*
 * Starts child programs for the tests, collects their output and exit, and looks at other
 * processes through /proc. The run helpers build on spawn, which hands back a pid and, on request,
 * the read end of a pipe on the child's standard output. That end then belongs to the caller, and
 * the child stays a zombie until wait_exit or end_signal reaps it. Signalling and searching both
 * judge a process by the text command_line_of reads.
 */
#include "support/process.hpp"

#include "support/wait.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
// glibc 2.36 declares these without C linkage for C++.
extern "C" {
#include <sys/pidfd.h>
}
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace hm_test {

pid_t spawn(const std::vector<std::string>& argv, int* out_fd) {
  int fds[2] = {-1, -1};
  // Both ends close at exec, so the child keeps only the copy made on its standard output.
  if (out_fd && ::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // posix_spawn, not fork: a sanitizer-built test program maps hundreds of
  // megabytes, and fork copies their page tables at every start, which made
  // the screen-polling tests spend most of their CPU in the kernel. glibc's
  // posix_spawn returns once the child has exec'd (or reports why it could
  // not), so the child holds nothing it inherited only until exec.
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  if (out_fd) ::posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  pid_t pid = -1;
  // args[0] is taken as a path and PATH is not searched; a bare name has to go through
  // find_on_path first.
  const int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  // While this process held the write end, a reader such as run would never see the end of the
  // output.
  if (out_fd) {
    ::close(fds[1]);
    if (rc != 0) ::close(fds[0]);
    else *out_fd = fds[0];
  }
  if (rc != 0) throw std::runtime_error("cannot run " + argv[0]);
  return pid;
}

int wait_exit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  // An exit with 3 gives 3, an end by signal gives -1. The child is reaped here, so its pid must
  // not be waited for again.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int end_signal(pid_t pid, std::chrono::milliseconds limit) {
  int status = 0;
  // waitpid gives 0 while the child runs, which keeps the polling going until the limit.
  if (!eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit)) return -1;
  return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

RunResult run(const std::vector<std::string>& argv) {
  int fd = -1;
  pid_t pid = spawn(argv, &fd);
  std::string out;
  char buf[4096];
  // The pipe is drained before the wait: a child that fills it blocks in write and would never
  // exit.
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return {wait_exit(pid), out};
}

std::optional<std::filesystem::path> find_on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "";
  while (!rest.empty()) {
    size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    // With "/usr/bin:/bin" the first pass leaves "/bin"; the second finds no colon, takes all of
    // it and leaves nothing, which ends the loop.
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    if (dir.empty()) continue;
    std::filesystem::path candidate = std::filesystem::path(dir) / name;
    std::error_code ec;
    if (std::filesystem::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

bool read_line(int fd, std::string& line, int timeout_ms) {
  line.clear();
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int rc = ::poll(&p, 1, timeout_ms);
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return false;
    char c;
    // Reading byte by byte leaves whatever follows the line end in the descriptor for the next
    // call.
    ssize_t n = ::read(fd, &c, 1);
    if (n <= 0) return false;
    if (c == '\n') return true;
    line.push_back(c);
  }
}

bool signal_if_still(pid_t pid, const std::string& argument, int sig) {
  const int pidfd = ::pidfd_open(pid, 0);
  if (pidfd < 0) return false;
  // Held by the pidfd, the id names this process until the signal is sent.
  const std::string args = command_line_of(pid);
  bool sent = false;
  for (std::size_t at = 0; at < args.size() && !sent;) {
    // Arguments "a", "bc" arrive as 5 bytes: the pieces are 0 to 1 and 2 to 4, then at is 5 and
    // the loop ends. The min covers a last argument without its NUL.
    const std::size_t end = std::min(args.find('\0', at), args.size());
    if (std::string_view(args).substr(at, end - at).find(argument) != std::string_view::npos)
      sent = ::pidfd_send_signal(pidfd, sig, nullptr, 0) == 0;
    at = end + 1;
  }
  ::close(pidfd);
  return sent;
}

std::string command_line_of(pid_t pid) {
  const int fd = ::open(("/proc/" + std::to_string(pid) + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::string args;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // A failed read drops what was gathered, so no caller matches against half a command line.
    if (n < 0) args.clear();
    if (n <= 0) break;
    args.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return args;
}

bool process_running_with(std::string_view needle) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // Only all-digit names are processes; the check also keeps other entries of /proc away from
    // stol.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (command_line_of(static_cast<pid_t>(std::stol(name))).find(needle) != std::string::npos) return true;
  }
  return false;
}

void run_side_by_side(const std::vector<std::vector<std::string>>& programs) {
  std::vector<std::pair<pid_t, int>> started;
  // All are started before any output is read, or they would run one after another.
  for (const auto& argv : programs) {
    int out = -1;
    started.emplace_back(spawn(argv, &out), out);
  }
  for (auto& [pid, out] : started) {
    std::string line;
    EXPECT_TRUE(read_line(out, line, 60000)) << "pid " << pid;
    EXPECT_EQ(line, "done");
  }
  // The pipes stay open until each program has ended, so late output does not meet a closed pipe.
  for (auto& [pid, out] : started) {
    EXPECT_EQ(wait_exit(pid), 0);
    ::close(out);
  }
}

}  // namespace hm_test
