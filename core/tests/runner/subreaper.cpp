// hm_test_subreaper [--grace=<seconds>] <command> [<argument>...]: how CTest
// starts every test.
//
// The command runs as this program's child, and this program is the
// subreaper of everything the command starts: a process whose parent ends
// (a development server left by a case killed at its limit, a daemon that
// forked itself away) becomes our child instead of init's. When the command
// has ended, what is still running was left behind by the test: it is named
// on standard error with its command line, ended, and the test fails. A
// process that ends on its own shortly after the command (a browser's helper
// processes end a moment after the program they served) is waited for first,
// for up to the grace (10 s unless given).
//
// When CTest kills a test at its limit, it kills the whole tree below the
// test's process, which now holds the orphans too.
//
// Exit status: the command's (a command killed by a signal kills this program
// with the same signal), or 1 when it passed or was skipped but left a
// process behind.

#include <dirent.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// How long the processes still running when the command ended may take to
// end on their own, by default; on a loaded machine a helper process ending
// after its parent takes a few seconds to be scheduled.
constexpr int kGraceSeconds = 10;

volatile sig_atomic_t g_child = 0;

// A signal meant to end the test (Ctrl-C, CTest's own end) goes on to the
// command, which ends what it started; what it leaves is ended afterwards.
void forward(int signal) {
  if (g_child > 0) ::kill(static_cast<pid_t>(g_child), signal);
}

// A file of /proc whole; empty when its process has gone meanwhile (reading
// it then fails with ESRCH, which a stream would throw).
std::string read_proc(const std::string& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char piece[4096];
  for (ssize_t n; (n = ::read(fd, piece, sizeof piece)) > 0;) text.append(piece, static_cast<std::size_t>(n));
  ::close(fd);
  return text;
}

struct Process {
  pid_t pid;
  pid_t parent;
};

// The parent of every process, from /proc/<pid>/stat ("pid (comm) state
// ppid ..."; the name may hold spaces and parentheses, so it is read after
// the last ')').
std::vector<Process> processes() {
  std::vector<Process> out;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return out;
  while (dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0') continue;
    const std::string text = read_proc(std::string("/proc/") + entry->d_name + "/stat");
    auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 1));
    char state = 0;
    long parent = 0;
    if (rest >> state >> parent) out.push_back({static_cast<pid_t>(pid), static_cast<pid_t>(parent)});
  }
  ::closedir(proc);
  return out;
}

// Every process below this one, parents before their children.
std::vector<pid_t> descendants() {
  std::multimap<pid_t, pid_t> children;
  for (const auto& p : processes()) children.emplace(p.parent, p.pid);
  std::vector<pid_t> out;
  std::vector<pid_t> todo{::getpid()};
  while (!todo.empty()) {
    pid_t parent = todo.back();
    todo.pop_back();
    auto [first, last] = children.equal_range(parent);
    for (auto it = first; it != last; ++it) {
      out.push_back(it->second);
      todo.push_back(it->second);
    }
  }
  return out;
}

std::string command_line(pid_t pid) {
  std::string text = read_proc("/proc/" + std::to_string(pid) + "/cmdline");
  while (!text.empty() && text.back() == '\0') text.pop_back();
  for (char& c : text)
    if (c == '\0') c = ' ';
  if (text.empty()) {
    text = read_proc("/proc/" + std::to_string(pid) + "/comm");
    if (!text.empty() && text.back() == '\n') text.pop_back();
    text = "[" + text + "]";
  }
  return text;
}

// Reaps every child that has ended; false once no child is left.
bool reap_ended() {
  for (;;) {
    int status = 0;
    pid_t got = ::waitpid(-1, &status, WNOHANG);
    if (got > 0) continue;
    if (got == 0) return true;
    if (errno == EINTR) continue;
    return false;  // ECHILD
  }
}

// Ends every process below this one; a process forking as it is killed
// shows up in the next pass.
void end_all() {
  for (int pass = 0; pass < 100; ++pass) {
    auto left = descendants();
    if (left.empty()) break;
    for (pid_t pid : left) ::kill(pid, SIGSTOP);
    for (pid_t pid : left) ::kill(pid, SIGKILL);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (reap_ended() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  while (reap_ended()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

}  // namespace

int main(int argc, char** argv) {
  int grace_s = kGraceSeconds;
  if (argc > 1 && std::strncmp(argv[1], "--grace=", 8) == 0) {
    char* end = nullptr;
    grace_s = static_cast<int>(std::strtol(argv[1] + 8, &end, 10));
    if (end == argv[1] + 8 || *end != '\0' || grace_s < 0) {
      std::fprintf(stderr, "hm_test_subreaper: bad %s (want --grace=<seconds>)\n", argv[1]);
      return 2;
    }
    --argc;
    ++argv;
  }
  if (argc < 2) {
    std::fprintf(stderr, "usage: hm_test_subreaper [--grace=<seconds>] <command> [<argument>...]\n");
    return 2;
  }
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    std::fprintf(stderr, "hm_test_subreaper: cannot become a subreaper: %s\n", std::strerror(errno));
    return 2;
  }
  // The ending signals wait until they can be passed on: one that came
  // before the handlers would end this program and leave the command running.
  sigset_t ending, before;
  sigemptyset(&ending);
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&ending, signal);
  ::sigprocmask(SIG_BLOCK, &ending, &before);
  std::fflush(nullptr);
  pid_t child = ::fork();
  if (child < 0) {
    std::fprintf(stderr, "hm_test_subreaper: fork failed: %s\n", std::strerror(errno));
    return 2;
  }
  if (child == 0) {
    ::sigprocmask(SIG_SETMASK, &before, nullptr);
    ::execvp(argv[1], argv + 1);
    std::fprintf(stderr, "hm_test_subreaper: cannot start %s: %s\n", argv[1], std::strerror(errno));
    std::_Exit(127);
  }
  g_child = child;
  struct sigaction action {};
  action.sa_handler = forward;
  sigemptyset(&action.sa_mask);
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) ::sigaction(signal, &action, nullptr);
  ::sigprocmask(SIG_SETMASK, &before, nullptr);

  // Orphans that end while the command runs are reaped as they come.
  int status = 0;
  for (;;) {
    int got_status = 0;
    pid_t got = ::waitpid(-1, &got_status, 0);
    if (got == child) {
      status = got_status;
      break;
    }
    if (got < 0 && errno != EINTR) {
      std::fprintf(stderr, "hm_test_subreaper: lost the command: %s\n", std::strerror(errno));
      return 2;
    }
  }
  g_child = 0;

  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(grace_s);
  bool children = reap_ended();
  while (children && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    children = reap_ended();
  }

  // Without a child there is nothing below: the process table is read only
  // when something is left.
  const auto left = children ? descendants() : std::vector<pid_t>{};
  if (!left.empty()) {
    std::fprintf(stderr, "\nhm_test_subreaper: the test left %zu process(es) running after it ended:\n", left.size());
    for (pid_t pid : left) std::fprintf(stderr, "  pid %d: %s\n", static_cast<int>(pid), command_line(pid).c_str());
    std::fflush(stderr);
    end_all();
  }

  if (WIFSIGNALED(status)) {
    int signal = WTERMSIG(status);
    std::signal(signal, SIG_DFL);
    ::kill(::getpid(), signal);
    return 128 + signal;
  }
  int code = WEXITSTATUS(status);
  if (!left.empty() && (code == 0 || code == 77)) return 1;
  return code;
}
