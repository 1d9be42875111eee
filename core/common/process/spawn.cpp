/*
 * Starts children from a Command and follows each to its end through a pidfd. Command gathers
 * settings, spawn() turns them into posix_spawn file actions and attributes, and the resulting
 * Child holds the pidfd, the parent's pipe ends and, once reaped, the exit status, from which
 * later waits answer. A Child dropped unreaped hands its pidfd to one shared background thread
 * that reaps it; reaper_mutex guards that hand-over through forks and program exit.
 */
#include "common/process/spawn.hpp"

#include "common/error.hpp"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
// glibc 2.36 declares these without C linkage for C++.
extern "C" {
#include <sys/pidfd.h>
}
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

extern char** environ;

namespace common::process::spawn {

namespace asio = boost::asio;
namespace fs = std::filesystem;

void init_signals() {
  ::signal(SIGPIPE, SIG_IGN);
  // A file-size limit (ulimit -f) then fails the one write that passes it
  // with EFBIG instead of ending the program at its next log append.
  ::signal(SIGXFSZ, SIG_IGN);
  // With SIGCHLD ignored, a setting that survives exec, the kernel reaps children itself and
  // waitid fails with ECHILD instead of giving a status. Only that setting is changed; an
  // installed handler stays.
  struct sigaction current {};
  if (::sigaction(SIGCHLD, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) ::signal(SIGCHLD, SIG_DFL);
}

Fd& Fd::operator=(Fd&& other) noexcept {
  // Without this test a self-assignment would close the descriptor and end up holding none.
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// An exit with code 3 gives "exit status: 3", a kill by signal 9 "signal: 9 (SIGKILL)". For a
// signal without an abbreviation the text stops at the number.
std::string ExitStatus::describe() const {
  if (!signal_) return "exit status: " + std::to_string(code_);
  std::string text = "signal: " + std::to_string(signal_);
  if (const char* abbrev = ::sigabbrev_np(signal_)) text += std::string(" (SIG") + abbrev + ")";
  if (core_dumped_) text += " (core dumped)";
  return text;
}

namespace {

std::optional<ExitStatus> status_of(const siginfo_t& info) {
  // With WNOHANG, waitid also returns 0 when no child has ended, and a zero si_pid is the only
  // sign of it.
  if (info.si_pid == 0) return std::nullopt;
  if (info.si_code == CLD_EXITED) return ExitStatus::exited(info.si_status);
  return ExitStatus::killed(info.si_status, info.si_code == CLD_DUMPED);
}

// One waitid on a pidfd; nullopt while the child runs (with WNOHANG).
std::optional<ExitStatus> wait_pidfd(int pidfd, int flags) {
  for (;;) {
    siginfo_t info{};
    if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, WEXITED | flags) == 0)
      return status_of(info);
    if (errno != EINTR) throw OsError(errno);
  }
}

// Reaps children that were dropped unreaped, on one thread of its own, made
// at the first such child.
class Reaper {
 public:
  // Non-blocking, so that neither the reading thread nor a thread that drops a child can hang on
  // the counter.
  Reaper() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (!wake_) throw_os_error("reaper eventfd", errno);
    thread_ = std::thread([this] { run(); });
  }
  // Children still running are left to the system once we exit.
  ~Reaper() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    // The thread polls without a time limit and would not notice the flag by itself, so the wake
    // has to come before the join.
    wake();
    thread_.join();
  }
  Reaper(const Reaper&) = delete;
  Reaper& operator=(const Reaper&) = delete;

  // The pidfd goes through a queue because the watched list belongs to the thread, which uses it
  // without the lock. It is queued before the wake, so the woken thread finds it.
  void adopt(Fd pidfd) {
    {
      std::lock_guard lock(mutex_);
      incoming_.push_back(std::move(pidfd));
    }
    wake();
  }

 private:
  void wake() {
    std::uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
  }

  void run() {
    std::vector<Fd> watched;
    for (;;) {
      std::vector<pollfd> fds;
      // Slot 0 is the wake descriptor, so watched[i] is polled in fds[i + 1].
      fds.push_back({wake_.get(), POLLIN, 0});
      for (const auto& fd : watched) fds.push_back({fd.get(), POLLIN, 0});
      if (::poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[0].revents & POLLIN) {
        // The counter is cleared before the queue is taken. The other way round, a child queued
        // between the two steps would lose its wake and lie unreaped until the next one.
        std::uint64_t count;
        (void)!::read(wake_.get(), &count, sizeof count);
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        for (auto& fd : incoming_) watched.push_back(std::move(fd));
        incoming_.clear();
      }
      std::vector<Fd> still;
      for (size_t i = 0; i < watched.size(); ++i) {
        // Children taken from the queue in this round have no poll slot yet. With two watched, fds
        // has 3 entries; a third child has i = 2, and 3 < 3 fails, so it is kept for the next
        // poll.
        bool ended = i + 1 < fds.size() && fds[i + 1].revents != 0;
        if (ended) {
          try {
            if (!wait_pidfd(watched[i].get(), WNOHANG)) ended = false;
          } catch (const OsError&) {
            // ECHILD: someone else reaped it; nothing left to do.
          }
        }
        if (!ended) still.push_back(std::move(watched[i]));
      }
      // Reaped entries were not moved to the new list, so their pidfds close here.
      watched = std::move(still);
    }
  }

  Fd wake_;
  std::mutex mutex_;
  std::vector<Fd> incoming_;
  bool stopping_ = false;
  std::thread thread_;
};

// The process's reaper, made at the first child dropped unreaped. This state
// is trivially destructible, so it stays usable while statics are destroyed
// at exit, in whatever order; `reaper_closer` ends the reaper's thread and
// joins it, after which a dropped child is left to the system.
constinit std::mutex reaper_mutex;
constinit Reaper* reaper = nullptr;    // under reaper_mutex
constinit bool reaper_closed = false;  // under reaper_mutex
// A forked copy of the process has the parent's reaper but not its thread:
// the object is set aside there (never joined), and the copy makes its own.
constinit Reaper* forked_reaper = nullptr;
constinit std::once_flag fork_handlers;

// Holding the lock across fork means the copy cannot inherit it locked by a thread that does not
// exist there.
void lock_before_fork() { reaper_mutex.lock(); }
void unlock_in_parent() { reaper_mutex.unlock(); }
// Runs in the copy, on the thread that took the lock before the fork. Deleting the reaper here
// would join a thread the copy does not have.
void set_aside_in_child() {
  if (reaper) forked_reaper = std::exchange(reaper, nullptr);
  reaper_mutex.unlock();
}

// False once the program is exiting: the pidfd is then just closed.
bool adopt_unreaped(Fd& pidfd) {
  // The handlers are registered before the first reaper is made, so a later fork finds them in
  // place.
  std::call_once(fork_handlers, [] { ::pthread_atfork(lock_before_fork, unlock_in_parent, set_aside_in_child); });
  std::lock_guard lock(reaper_mutex);
  if (reaper_closed) return false;
  if (!reaper) reaper = new Reaper;
  // The descriptor is moved only on this path; after a false return the caller still owns it.
  reaper->adopt(std::move(pidfd));
  return true;
}

struct ReaperCloser {
  ~ReaperCloser() {
    // Declared outside the locked block, so the join in the reaper's destructor runs after the
    // lock is released and does not hold up threads dropping children.
    std::unique_ptr<Reaper> gone;
    {
      std::lock_guard lock(reaper_mutex);
      reaper_closed = true;
      gone.reset(std::exchange(reaper, nullptr));
    }
  }
} reaper_closer;

// The value the child will see: a recorded change wins, a recorded removal included, and our own
// environment counts only if it was not cleared.
std::optional<std::string> lookup(const std::map<std::string, std::optional<std::string>>& changes, bool cleared,
                                  const std::string& name) {
  if (auto it = changes.find(name); it != changes.end()) return it->second;
  if (cleared) return std::nullopt;
  if (const char* value = ::getenv(name.c_str())) return std::string(value);
  return std::nullopt;
}

struct Pipe {
  Fd read;
  Fd write;
};

Pipe make_pipe() {
  int fds[2];
  // The flag is set as the pipe is made. Set later, a program started meanwhile by another thread
  // could inherit an end and keep the pipe open.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw OsError(errno);
  return {Fd(fds[0]), Fd(fds[1])};
}

// posix_spawn's attribute and file-action objects, destroyed on every path.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnSetup() {
    ::posix_spawnattr_init(&attr);
    ::posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// The posix_spawn family returns its error number instead of setting errno.
void check(int rc) {
  if (rc != 0) throw OsError(rc);
}

}  // namespace

// A name with a slash is returned unchecked. Otherwise the first executable regular file wins, and
// an empty entry stands for ".": ":/usr/bin" tries "./tool", then "/usr/bin/tool". A file without
// execute permission does not end the search, but turns the final error from ENOENT into EACCES.
fs::path resolve_program(const std::string& program, const std::optional<std::string>& path) {
  if (program.empty()) throw OsError(ENOENT);
  if (program.find('/') != std::string::npos) return program;
  std::string search = path ? *path : "/bin:/usr/bin";
  int error = ENOENT;
  size_t start = 0;
  for (;;) {
    size_t end = search.find(':', start);
    std::string dir = search.substr(start, end == std::string::npos ? std::string::npos : end - start);
    fs::path candidate = (dir.empty() ? fs::path(".") : fs::path(dir)) / program;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      error = EACCES;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  throw OsError(error);
}

Command::Command(std::string program) : program_(std::move(program)) {}

Command& Command::arg(std::string value) {
  args_.push_back(std::move(value));
  return *this;
}

Command& Command::args(const std::vector<std::string>& values) {
  args_.insert(args_.end(), values.begin(), values.end());
  return *this;
}

// Changes recorded earlier are dropped too, so variables meant for the child must be set after
// this call.
Command& Command::env_clear() {
  clear_env_ = true;
  env_changes_.clear();
  return *this;
}

Command& Command::env(std::string name, std::string value) {
  env_changes_[std::move(name)] = std::move(value);
  return *this;
}

Command& Command::envs(const EnvMap& values) {
  for (const auto& [name, value] : values) env_changes_[name] = value;
  return *this;
}

// The removal is kept as an entry without a value; merely erasing the entry would let the
// inherited variable through.
Command& Command::env_remove(const std::string& name) {
  env_changes_[name] = std::nullopt;
  return *this;
}

Command& Command::current_dir(fs::path dir) {
  cwd_ = std::move(dir);
  return *this;
}

Command& Command::set_stdin(Stdio how) {
  stdin_ = how;
  return *this;
}

Command& Command::set_stdout(Stdio how) {
  stdout_ = how;
  return *this;
}

Command& Command::set_stderr(Stdio how) {
  stderr_ = how;
  return *this;
}

Command& Command::process_group(pid_t pgid) {
  pgid_ = pgid;
  return *this;
}

Command& Command::controlling_terminal(fs::path tty) {
  tty_ = std::move(tty);
  return *this;
}

EnvMap Command::environment() const {
  EnvMap out;
  if (!clear_env_) {
    for (char** e = environ; e && *e; ++e) {
      std::string_view entry(*e);
      auto eq = entry.find('=');
      if (eq == std::string_view::npos || eq == 0) continue;
      out.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
    }
  }
  for (const auto& [name, value] : env_changes_) {
    if (value) out[name] = *value;
    else out.erase(name);
  }
  return out;
}

Child Command::spawn() const {
  static std::once_flag signals_once;
  std::call_once(signals_once, init_signals);

  try {
    fs::path exe = resolve_program(program_, lookup(env_changes_, clear_env_, "PATH"));

    // Each list of strings is complete before pointers into it are taken, since a growing vector
    // moves its strings and would leave those pointers dangling.
    std::vector<std::string> env_entries;
    for (const auto& [name, value] : environment()) env_entries.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& e : env_entries) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_text{program_};
    argv_text.insert(argv_text.end(), args_.begin(), args_.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    SpawnSetup setup;
    Fd null_fd;
    std::optional<Pipe> pipes[3];
    const Stdio modes[3] = {stdin_, stdout_, stderr_};
    // With a terminal set, the three Stdio choices are not used. Stdio::Inherit needs no action,
    // as the child gets the descriptor anyway.
    for (int fd = 0; fd < 3 && !tty_; ++fd) {
      if (modes[fd] == Stdio::Pipe) {
        pipes[fd] = make_pipe();
        int child_end = fd == 0 ? pipes[fd]->read.get() : pipes[fd]->write.get();
        check(::posix_spawn_file_actions_adddup2(&setup.actions, child_end, fd));
      } else if (modes[fd] == Stdio::Null) {
        if (!null_fd) {
          null_fd = Fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
          if (!null_fd) throw OsError(errno);
        }
        check(::posix_spawn_file_actions_adddup2(&setup.actions, null_fd.get(), fd));
      }
    }
    if (tty_) {
      // A session leader without a terminal that opens one gets it as its
      // controlling terminal; glibc runs setsid before the file actions.
      check(::posix_spawn_file_actions_addopen(&setup.actions, 0, tty_->c_str(), O_RDWR, 0));
      check(::posix_spawn_file_actions_adddup2(&setup.actions, 0, 1));
      check(::posix_spawn_file_actions_adddup2(&setup.actions, 0, 2));
    }
    if (cwd_) check(::posix_spawn_file_actions_addchdir_np(&setup.actions, cwd_->c_str()));
    // Has to stay the last action: the dup2 actions above copy from descriptors that this one
    // closes.
    check(::posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3));

    // Blocked and ignored signals survive exec; without both flags the child would start with the
    // SIGPIPE ignored by init_signals.
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    check(::posix_spawnattr_setsigmask(&setup.attr, &none));
    check(::posix_spawnattr_setsigdefault(&setup.attr, &all));
    if (tty_) flags |= POSIX_SPAWN_SETSID;
    // A new session already makes the child leader of its own group, and a session leader may not
    // change its group.
    if (pgid_ && !tty_) {
      flags |= POSIX_SPAWN_SETPGROUP;
      check(::posix_spawnattr_setpgroup(&setup.attr, *pgid_));
    }
    check(::posix_spawnattr_setflags(&setup.attr, flags));

    pid_t pid = -1;
    check(::posix_spawn(&pid, exe.c_str(), &setup.actions, &setup.attr, argv.data(), envp.data()));

    // The child is still unreaped here, so its pid cannot have passed to another process.
    Fd pidfd(::pidfd_open(pid, 0));
    if (!pidfd) {
      // Saved first, because kill and waitpid can overwrite errno. A child that cannot be followed
      // is killed and reaped before the error is thrown.
      int err = errno;
      ::kill(pid, SIGKILL);
      int status;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      throw OsError(err);
    }
    // Only our pipe ends move into the Child. The child's ends close with `pipes` on return; if
    // they stayed open, a reader would never see the end of the output.
    Child child(pid, std::move(pidfd));
    if (pipes[0]) child.stdin_ = std::move(pipes[0]->write);
    if (pipes[1]) child.stdout_ = std::move(pipes[1]->read);
    if (pipes[2]) child.stderr_ = std::move(pipes[2]->read);
    return child;
  } catch (...) {
    rethrow_with_context("spawn " + program_);
  }
}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    // Comes before pidfd_ is overwritten, so that the child held until now still gets reaped.
    release_to_reaper();
    pid_ = other.pid_;
    pidfd_ = std::move(other.pidfd_);
    status_ = other.status_;
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
  }
  return *this;
}

Child::~Child() { release_to_reaper(); }

void Child::release_to_reaper() {
  if (!pidfd_ || status_) return;
  try {
    // A child that has already ended is reaped right here, without the thread.
    if (try_wait()) return;
    adopt_unreaped(pidfd_);
  } catch (...) {
    // Already reaped elsewhere (ECHILD), or no reaper could be made: nothing
    // better can be done in a destructor.
  }
}

// Gives the pid only until the child is reaped, as the system may reuse the number afterwards. A
// child that ended but was not reaped still has its id.
std::optional<pid_t> Child::id() const {
  if (!pidfd_ || status_) return std::nullopt;
  return pid_;
}

std::optional<ExitStatus> Child::try_wait() {
  if (status_ || !pidfd_) return status_;
  status_ = wait_pidfd(pidfd_.get(), WNOHANG);
  return status_;
}

ExitStatus Child::wait() {
  if (status_ || !pidfd_) {
    if (!status_) throw Error("wait on a child that was moved away");
    return *status_;
  }
  status_ = wait_pidfd(pidfd_.get(), 0);
  return *status_;
}

asio::awaitable<ExitStatus> Child::async_wait() {
  if (auto done = try_wait()) co_return *done;
  // Waits without reaping, so a wait cancelled here leaves the child unreaped and can be repeated.
  // Afterwards try_wait finds the ended child and stores its status.
  co_await async_ended();
  co_return *try_wait();
}

std::optional<ExitStatus> Child::ended() {
  if (status_ || !pidfd_) return status_;
  // WNOWAIT leaves the child unreaped and status_ unset, so its pid stays reserved and id() still
  // gives it.
  return wait_pidfd(pidfd_.get(), WNOHANG | WNOWAIT);
}

asio::awaitable<ExitStatus> Child::async_ended() {
  if (auto done = ended()) co_return *done;
  auto ex = co_await asio::this_coro::executor;
  // The stream descriptor closes what it is given, so it gets a duplicate and pidfd_ stays usable.
  int dup = ::fcntl(pidfd_.get(), F_DUPFD_CLOEXEC, 0);
  if (dup < 0) throw OsError(errno);
  asio::posix::stream_descriptor exited(ex, dup);
  for (;;) {
    // A pidfd becomes readable when its process ends; ended() confirms it, and a wake without a
    // status just waits again.
    co_await exited.async_wait(asio::posix::descriptor_base::wait_read, asio::use_awaitable);
    if (auto done = ended()) co_return *done;
  }
}

void Child::kill() { signal(SIGKILL); }

void Child::signal(int sig) {
  if (!pidfd_ || status_) throw Error("invalid argument: can't kill an exited process");
  // Sent through the pidfd, the signal cannot reach another process that was given the same pid.
  if (::pidfd_send_signal(pidfd_.get(), sig, nullptr, 0) != 0) throw OsError(errno);
}

}  // namespace common::process::spawn
