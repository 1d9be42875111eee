#pragma once

// The system's process table, read from /proc.

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace common::process::table {

struct ProcessInfo {
  pid_t pid = 0;
  std::optional<pid_t> parent;  // none for processes without one (parent id 0)
  pid_t group = 0;              // the process group id (its leader's process id)
  pid_t session = 0;            // the session id (its leader's process id)
  std::string name;             // the program name, not cut to the kernel's 15 bytes
  std::vector<std::string> args;
  uid_t uid = 0;                 // real user id
  std::uint64_t start_time = 0;  // clock ticks after boot; tells a reused id apart
  bool zombie = false;           // ended, not yet reaped
  bool stopped = false;          // held by a stop signal or a tracer
  bool kernel = false;           // a kernel thread
  bool exiting = false;          // on its way out: what it started goes to a reaper as it ends
};

// Every process, by id. Processes that end while the table is read are left out.
using Snapshot = std::map<pid_t, ProcessInfo>;

// No user's id (the kernel refuses it as one).
inline constexpr uid_t kNoUser = static_cast<uid_t>(-1);

Snapshot snapshot();
// Every process, as snapshot() has it, but only `user`'s own read in full:
// a kernel thread, or a process whose /proc entry another user owns, is read
// from its stat file alone (`uid` kNoUser, no arguments), and another user's
// process whose entry root owns has its arguments left out. One file a
// process instead of three for the processes that are not the user's.
Snapshot snapshot_of(uid_t user);
std::optional<ProcessInfo> read_process(pid_t pid);

// Sends `sig` to the process of `expected` unless its id now belongs to
// another process (or to none): the process is pinned with a pidfd and its
// start time compared before the signal. Throws common::OsError (ESRCH when
// the process is gone or was replaced).
void signal_checked(const ProcessInfo& expected, int sig);

}  // namespace common::process::table
