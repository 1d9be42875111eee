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
// test's process, which now holds the orphans too. When this program is
// itself asked to end (SIGTERM, SIGINT, SIGHUP, SIGQUIT), or CTest above it
// ends without ending its tests (as a SIGTERM or SIGHUP to CTest does), the
// signal goes to the command and SIGTERM to everything else below; after the
// grace, or at a second signal, what is still running is killed, named on
// standard error, and reaped.
//
// The command gets a temporary folder of its own as TMPDIR, made below the
// TMPDIR this program was given (or /tmp), and removed when the test has
// ended, however it ended; what the test left in it is named on standard
// error. A test killed at its limit kills this program too, without a word:
// a small watcher outside the test's tree, started first, removes the folder
// then. With HM_KEEP_DATA or HM_KEEP_JOURNEY set (a developer asking a test
// to keep what it made) the folder is kept and named.
//
// With HM_TEST_USAGE_LOG naming a file (a measuring run sets it, see
// scripts/test_costs.py), one line is appended to it when the test ends:
// "<wall s>\t<user s>\t<system s>\t<working directory>\t<command>", the CPU
// being that of the whole tree the test started, which was reaped here or by
// the processes reaped here.
//
// Exit status: the command's (a command killed by a signal kills this program
// with the same signal), or 1 when it passed or was skipped but left a
// process behind.

#include <dirent.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// How long the processes still running when the command ended may take to
// end on their own, by default; on a loaded machine a helper process ending
// after its parent takes a few seconds to be scheduled.
constexpr int kGraceSeconds = 10;

// The signals that end a test; the parent's end comes as the first.
constexpr int kEndingSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};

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

// The ending signals and SIGCHLD, taken by waiting for them (sigtimedwait)
// rather than by handlers, so that none can come between a check and a wait.
sigset_t waited_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : kEndingSignals) sigaddset(&set, signal);
  sigaddset(&set, SIGCHLD);
  return set;
}

// The next ending signal within `limit`, 0 when none came; a SIGCHLD ends
// the wait early, for the caller to reap.
int wait_signal(const sigset_t& set, std::chrono::milliseconds limit) {
  timespec wait{static_cast<time_t>(limit.count() / 1000), static_cast<long>(limit.count() % 1000) * 1000000};
  const int got = ::sigtimedwait(&set, nullptr, &wait);
  return got == SIGCHLD || got < 0 ? 0 : got;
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

void name_all(const std::string& heading, const std::vector<pid_t>& left) {
  std::fprintf(stderr, "\nhm_test_subreaper: %s:\n", heading.c_str());
  for (pid_t pid : left) std::fprintf(stderr, "  pid %d: %s\n", static_cast<int>(pid), command_line(pid).c_str());
  std::fflush(stderr);
}

// The test's temporary folder, below the one given; empty when it cannot be
// made.
std::string make_test_folder() {
  const char* given = std::getenv("TMPDIR");
  std::string name = given != nullptr && *given != '\0' ? given : "/tmp";
  // The watcher works from "/": a relative TMPDIR is made whole.
  if (name.front() != '/') {
    char dir[4096];
    if (::getcwd(dir, sizeof dir) == nullptr) return {};
    name = std::string(dir) + "/" + name;
  }
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  // Short: the folder starts the path of every socket a test makes in it,
  // and a socket's path has room for 107 bytes.
  name += "/hm-t.XXXXXX";
  return ::mkdtemp(name.data()) != nullptr ? name : std::string();
}

// Removes `name` below the folder open as `parent`, never following a
// symbolic link (a link is removed, not what it names), making folders a
// test closed to itself writable again; false when something stayed.
bool remove_below(int parent, const char* name, int depth) {
  if (::unlinkat(parent, name, 0) == 0 || errno == ENOENT) return true;
  if (errno != EISDIR && errno != EPERM) return false;
  // A tree deeper than this was made to be one: it stays, and is named.
  if (depth > 128) return false;
  int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == EACCES && ::fchmodat(parent, name, S_IRWXU, AT_SYMLINK_NOFOLLOW) == 0)
    fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  ::fchmod(fd, S_IRWXU);
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return false;
  }
  bool all = true;
  // Names are read first: a folder's listing is not stable while entries go.
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(dir))
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
      names.emplace_back(entry->d_name);
  for (const auto& inner : names) all = remove_below(fd, inner.c_str(), depth + 1) && all;
  ::closedir(dir);
  return ::unlinkat(parent, name, AT_REMOVEDIR) == 0 && all;
}

bool remove_folder(const std::string& path) {
  const auto slash = path.rfind('/');
  const std::string parent = slash == 0 ? "/" : path.substr(0, slash);
  const int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool removed = remove_below(fd, path.c_str() + slash + 1, 0);
  ::close(fd);
  return removed;
}

// What the test left in its folder, a few levels deep and a few paths long:
// enough to tell which of its parts made it.
void name_left_files(const std::string& folder) {
  // A folder the test replaced by a link: what it names is not the test's.
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    std::fprintf(stderr, "\nhm_test_subreaper: the test replaced its temporary folder %s; only that is removed\n",
                 folder.c_str());
    return;
  }
  std::vector<std::string> shown;
  std::size_t more = 0;
  std::vector<std::pair<std::string, int>> todo{{"", 0}};
  while (!todo.empty()) {
    auto [relative, depth] = todo.back();
    todo.pop_back();
    DIR* dir = ::opendir((folder + "/" + relative).c_str());
    if (dir == nullptr) continue;
    bool empty = true;
    while (dirent* entry = ::readdir(dir)) {
      if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
      empty = false;
      const std::string path = relative.empty() ? entry->d_name : relative + "/" + entry->d_name;
      if (entry->d_type == DT_DIR && depth < 2) {
        todo.emplace_back(path, depth + 1);
      } else if (shown.size() < 20) {
        shown.push_back(entry->d_type == DT_DIR ? path + "/" : path);
      } else {
        ++more;
      }
    }
    ::closedir(dir);
    if (empty && !relative.empty()) {
      if (shown.size() < 20) shown.push_back(relative + "/");
      else ++more;
    }
  }
  if (shown.empty()) return;
  std::sort(shown.begin(), shown.end());
  std::fprintf(stderr, "\nhm_test_subreaper: the test left files in its temporary folder, removed:\n");
  for (const auto& path : shown) std::fprintf(stderr, "  %s\n", path.c_str());
  if (more > 0) std::fprintf(stderr, "  and %zu more\n", more);
  std::fflush(stderr);
}

// A developer who asks a test to keep what it made (HM_KEEP_DATA,
// HM_KEEP_JOURNEY) finds it in the test's folder: it is kept too.
bool keeps_files() {
  for (const char* name : {"HM_KEEP_DATA", "HM_KEEP_JOURNEY"})
    if (const char* value = std::getenv(name); value != nullptr && *value != '\0') return true;
  return false;
}

// The test has ended and nothing of it runs: its folder goes, and the
// watcher is told that it need not remove it.
void end_folder(const std::string& folder, int watcher) {
  if (folder.empty()) return;
  if (watcher < 0 && keeps_files()) {
    std::fprintf(stderr, "\nhm_test_subreaper: the test's temporary folder is kept, as asked: %s\n", folder.c_str());
    return;
  }
  name_left_files(folder);
  if (!remove_folder(folder))
    std::fprintf(stderr, "hm_test_subreaper: could not remove all of %s: %s\n", folder.c_str(), std::strerror(errno));
  if (watcher >= 0) {
    [[maybe_unused]] auto written = ::write(watcher, "x", 1);
    ::close(watcher);
  }
}

// A process outside the test's tree (its parent ends at once, so it is
// another's orphan) that removes `folder` when this program ends without
// having said so, as when CTest kills it at the test's limit. It holds none
// of our descriptors: CTest waits for the test's output pipes to close.
// Returns the end of the pipe it waits on, -1 when it could not start.
int start_watcher(const std::string& folder) {
  int pipe_ends[2];
  if (::pipe2(pipe_ends, O_CLOEXEC) != 0) return -1;
  const pid_t first = ::fork();
  if (first < 0) {
    ::close(pipe_ends[0]);
    ::close(pipe_ends[1]);
    return -1;
  }
  if (first == 0) {
    ::setsid();
    if (::fork() != 0) std::_Exit(0);
    const int wait_on = ::fcntl(pipe_ends[0], F_DUPFD, 10);
    const int null = ::open("/dev/null", O_RDWR);
    for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
    ::dup2(wait_on, 3);
    ::close_range(4, ~0U, 0);
    if (::chdir("/") != 0) std::_Exit(1);
    char said = 0;
    ssize_t got;
    while ((got = ::read(3, &said, 1)) < 0 && errno == EINTR) {
    }
    if (got == 0) remove_folder(folder);
    std::_Exit(0);
  }
  ::close(pipe_ends[0]);
  int status = 0;
  while (::waitpid(first, &status, 0) < 0 && errno == EINTR) {
  }
  return pipe_ends[1];
}

// This program was asked to end while `command` (0 once ended) or what the
// test left still ran: `signal` to the command, SIGTERM to the rest, up to
// the grace (or a second ending signal) for all of it to end, then the rest
// killed, and the test's folder removed. Ends this program with `signal`.
[[noreturn]] void end_on_signal(int signal, pid_t command, const sigset_t& set, int grace_s, const std::string& folder,
                                int watcher) {
  const auto running = descendants();
  name_all(std::string(strsignal(signal)) + "; ending the test's " + std::to_string(running.size()) + " process(es)",
           running);
  if (command > 0) ::kill(command, signal);
  for (pid_t pid : running)
    if (pid != command) ::kill(pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(grace_s);
  while (reap_ended()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    if (wait_signal(set, std::min(left, std::chrono::milliseconds(100))) != 0) break;
  }
  if (const auto left = descendants(); !left.empty()) {
    name_all(std::to_string(left.size()) + " process(es) still running, killed", left);
    end_all();
  }
  end_folder(folder, watcher);
  ::signal(signal, SIG_DFL);
  ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(signal);
  std::_Exit(128 + signal);
}

// One write with O_APPEND, so that tests ending together keep their lines whole.
void log_usage(std::chrono::steady_clock::time_point start, char** command) {
  const char* path = std::getenv("HM_TEST_USAGE_LOG");
  if (path == nullptr || *path == '\0') return;
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  char head[128];
  std::snprintf(head, sizeof head, "%.3f\t%.3f\t%.3f\t", wall, seconds(usage.ru_utime), seconds(usage.ru_stime));
  std::string line = head;
  char dir[4096];
  line += ::getcwd(dir, sizeof dir) != nullptr ? dir : "?";
  line += '\t';
  std::string words;
  for (char** word = command; *word != nullptr; ++word) {
    if (word != command) words += ' ';
    words += *word;
  }
  // A script given as an argument may hold line ends: the line stays one.
  for (char& c : words)
    if (c == '\n' || c == '\t') c = ' ';
  line += words + '\n';
  const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  [[maybe_unused]] auto written = ::write(fd, line.data(), line.size());
  ::close(fd);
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
  const auto start = std::chrono::steady_clock::now();
  const std::string folder = make_test_folder();
  if (folder.empty()) {
    std::fprintf(stderr, "hm_test_subreaper: cannot make the test's temporary folder: %s\n", std::strerror(errno));
    return 2;
  }
  // Before this program is a subreaper: the watcher must not become its child.
  const int watcher = keeps_files() ? -1 : start_watcher(folder);
  if (watcher < 0 && !keeps_files())
    std::fprintf(stderr, "hm_test_subreaper: no watcher for %s (a kill at the limit leaves it): %s\n", folder.c_str(),
                 std::strerror(errno));
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    std::fprintf(stderr, "hm_test_subreaper: cannot become a subreaper: %s\n", std::strerror(errno));
    end_folder(folder, watcher);
    return 2;
  }
  // From here on the ending signals are only waited for: one that came
  // before would end this program and leave the command running.
  const sigset_t waited = waited_signals();
  sigset_t before;
  ::sigprocmask(SIG_BLOCK, &waited, &before);
  // CTest ended by a signal ends without a word to its tests: its end comes
  // as SIGTERM. One that ended before the request is seen by the new parent.
  const pid_t runner = ::getppid();
  ::prctl(PR_SET_PDEATHSIG, kEndingSignals[0]);
  if (::getppid() != runner) ::raise(kEndingSignals[0]);
  // The runner's end closes the pipes of our standard output and error: what
  // is written there after it must not end this program before its work.
  ::signal(SIGPIPE, SIG_IGN);
  std::fflush(nullptr);
  pid_t child = ::fork();
  if (child < 0) {
    std::fprintf(stderr, "hm_test_subreaper: fork failed: %s\n", std::strerror(errno));
    end_folder(folder, watcher);
    return 2;
  }
  if (child == 0) {
    ::signal(SIGPIPE, SIG_DFL);
    ::sigprocmask(SIG_SETMASK, &before, nullptr);
    // A test that starts this program itself gets no line of its own.
    ::unsetenv("HM_TEST_USAGE_LOG");
    ::setenv("TMPDIR", folder.c_str(), 1);
    ::execvp(argv[1], argv + 1);
    std::fprintf(stderr, "hm_test_subreaper: cannot start %s: %s\n", argv[1], std::strerror(errno));
    std::_Exit(127);
  }

  // Orphans that end while the command runs are reaped as they come.
  int status = 0;
  for (;;) {
    int got_status = 0;
    const pid_t got = ::waitpid(-1, &got_status, WNOHANG);
    if (got == child) {
      status = got_status;
      break;
    }
    if (got < 0 && errno != EINTR) {
      std::fprintf(stderr, "hm_test_subreaper: lost the command: %s\n", std::strerror(errno));
      end_all();
      end_folder(folder, watcher);
      return 2;
    }
    if (got == 0)
      if (const int signal = wait_signal(waited, std::chrono::seconds(1)))
        end_on_signal(signal, child, waited, grace_s, folder, watcher);
  }

  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(grace_s);
  bool children = reap_ended();
  while (children && std::chrono::steady_clock::now() < deadline) {
    if (const int signal = wait_signal(waited, std::chrono::milliseconds(10)))
      end_on_signal(signal, 0, waited, grace_s, folder, watcher);
    children = reap_ended();
  }

  // Without a child there is nothing below: the process table is read only
  // when something is left.
  const auto left = children ? descendants() : std::vector<pid_t>{};
  if (!left.empty()) {
    name_all("the test left " + std::to_string(left.size()) + " process(es) running after it ended", left);
    end_all();
  }
  end_folder(folder, watcher);
  log_usage(start, argv + 1);

  if (WIFSIGNALED(status)) {
    int signal = WTERMSIG(status);
    std::signal(signal, SIG_DFL);
    ::sigprocmask(SIG_UNBLOCK, &waited, nullptr);
    ::kill(::getpid(), signal);
    return 128 + signal;
  }
  int code = WEXITSTATUS(status);
  if (!left.empty() && (code == 0 || code == 77)) return 1;
  return code;
}
