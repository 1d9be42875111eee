#pragma once

// Starting child programs. Every child gets default signal dispositions and
// an empty signal mask, and keeps no descriptor of ours above 2 (Asio's
// sockets are not close-on-exec). Each child is watched through a pidfd, so
// waits never race with process-id reuse; a Child dropped before it was
// reaped goes to a process-wide reaper, never to the zombie list.

#include <boost/asio/awaitable.hpp>

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace common::process::spawn {

// Variable name to value, names compared exactly.
using EnvMap = std::map<std::string, std::string>;

// Ignores SIGPIPE (a peer that went away is an error on the write, not the
// end of the program) and undoes an inherited "ignore" of SIGCHLD, which
// would make the kernel reap our children before we can read their status.
// Programs call it first thing; spawning calls it too, once.
void init_signals();

// An owned file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept;
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset();
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// How a child ended.
class ExitStatus {
 public:
  static ExitStatus exited(int code) { return ExitStatus(code, 0, false); }
  static ExitStatus killed(int signal, bool core_dumped = false) { return ExitStatus(0, signal, core_dumped); }

  bool success() const { return signal_ == 0 && code_ == 0; }
  // The exit code, when the child exited on its own.
  std::optional<int> code() const { return signal_ ? std::nullopt : std::optional<int>(code_); }
  // The signal that ended it.
  std::optional<int> signal() const { return signal_ ? std::optional<int>(signal_) : std::nullopt; }
  // Whether the signal left a core file.
  bool core_dumped() const { return core_dumped_; }
  // "exit status: 1", "signal: 9 (SIGKILL)", "signal: 11 (SIGSEGV) (core dumped)".
  std::string describe() const;
  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;

 private:
  ExitStatus(int code, int signal, bool core_dumped) : code_(code), signal_(signal), core_dumped_(core_dumped) {}
  int code_;
  int signal_;
  bool core_dumped_;
};

class Child;

enum class Stdio {
  Inherit,  // the descriptor of this process
  Null,     // /dev/null
  Pipe,     // a pipe whose other end the Child hands out
};

// A child-process recipe. The environment starts as this process's own
// unless cleared.
class Command {
 public:
  explicit Command(std::string program);

  Command& arg(std::string value);
  Command& args(const std::vector<std::string>& values);
  // The child starts with no variables but the ones set afterwards.
  Command& env_clear();
  Command& env(std::string name, std::string value);
  Command& envs(const EnvMap& values);
  Command& env_remove(const std::string& name);
  Command& current_dir(std::filesystem::path dir);
  Command& set_stdin(Stdio how);
  Command& set_stdout(Stdio how);
  Command& set_stderr(Stdio how);
  // The child joins process group `pgid`; 0 makes it the leader of a new
  // group whose id is its own process id.
  Command& process_group(pid_t pgid);
  // The child leads a new session whose controlling terminal is the
  // terminal device at `tty`, opened as its standard input, output and
  // error (the standard-stream settings are then not used).
  Command& controlling_terminal(std::filesystem::path tty);

  const std::string& program() const { return program_; }
  const std::vector<std::string>& arguments() const { return args_; }
  // The environment the child would get now.
  EnvMap environment() const;

  // Starts the child. A program without "/" is looked up on the PATH the
  // child will have. Throws common::Error "spawn <program>" over the
  // operating-system error (common::OsError).
  Child spawn() const;

 private:
  std::string program_;
  std::vector<std::string> args_;
  bool clear_env_ = false;
  std::map<std::string, std::optional<std::string>> env_changes_;  // nullopt: removed
  std::optional<std::filesystem::path> cwd_;
  Stdio stdin_ = Stdio::Inherit;
  Stdio stdout_ = Stdio::Inherit;
  Stdio stderr_ = Stdio::Inherit;
  std::optional<pid_t> pgid_;
  std::optional<std::filesystem::path> tty_;
};

// A started child. Dropping it neither kills nor waits: an unreaped child
// passes to the reaper. Used by one owner at a time.
class Child {
 public:
  Child(Child&& other) noexcept = default;
  Child& operator=(Child&& other) noexcept;
  ~Child();

  // The process id while the child has not been reaped.
  std::optional<pid_t> id() const;
  // The exit status once the child has ended (reaping it), none while it
  // runs. Never blocks. Throws common::OsError when the wait fails.
  std::optional<ExitStatus> try_wait();
  // Blocks this thread until the child ends.
  ExitStatus wait();
  // Waits without blocking a thread of the runtime; honours cancellation.
  boost::asio::awaitable<ExitStatus> async_wait();
  // As try_wait and async_wait, but an ended child is left unreaped: until it
  // is reaped its id, and the id of a group or session it leads, can name no
  // other process, so what it left in them can still be signalled by that id.
  std::optional<ExitStatus> ended();
  boost::asio::awaitable<ExitStatus> async_ended();
  // Sends SIGKILL (not waited for). Throws common::Error once the child has
  // been reaped, common::OsError when the signal cannot be sent.
  void kill();
  void signal(int sig);

  // The parent's ends of the pipes asked for (empty otherwise, or once taken).
  Fd take_stdin() { return std::move(stdin_); }
  Fd take_stdout() { return std::move(stdout_); }
  Fd take_stderr() { return std::move(stderr_); }

 private:
  friend class Command;
  Child(pid_t pid, Fd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}
  void release_to_reaper();

  pid_t pid_ = -1;
  Fd pidfd_;
  std::optional<ExitStatus> status_;
  Fd stdin_;
  Fd stdout_;
  Fd stderr_;
};

// The executable that `program` names for a child whose PATH is `path`
// (nullopt: the system's default search path). A name with "/" is taken as
// it is. Throws common::OsError (ENOENT, EACCES) when nothing runnable is found.
std::filesystem::path resolve_program(const std::string& program, const std::optional<std::string>& path);

}  // namespace common::process::spawn
