#pragma once

// Children that lead their own process group, so that the whole tree they
// start can be stopped at once: SIGTERM to the group, a grace period, then
// SIGKILL to the group. A group is signalled only while its leader is
// unreaped: once the leader is reaped and the group empty, its id is free, and
// on a busy machine the next process to lead a group may have it.

#include "common/process/spawn.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>

namespace common::process::kill {

// Between SIGTERM and SIGKILL.
inline constexpr std::chrono::milliseconds kGracePeriod{400};

// A child that leads its own process group. Dropping it kills nothing.
struct TreeKillableChild {
  spawn::Child child;
  std::optional<pid_t> pid;  // read right after the spawn; also the group id

  // The exit status once ended, none while running; never blocks. The ended
  // leader stays unreaped, for terminate_tree or end_group_after_exit to end
  // what it left in its group (or for the reaper, once dropped).
  std::optional<spawn::ExitStatus> try_wait() { return child.ended(); }
  // terminate_child_tree(child, pid).
  boost::asio::awaitable<void> terminate_tree();
};

// Spawns `command` as the leader of a new process group. Spawn errors are
// thrown unchanged.
TreeKillableChild spawn_tree_killable(spawn::Command& command);

// Sends `sig` to every member of group `pgid`. A group without members
// counts as success. Throws common::OsError otherwise.
void signal_process_group(pid_t pgid, int sig);

// The exit status if the child ends within `limit`, the child left unreaped;
// none when the limit passes first (the child keeps running). Throws
// common::OsError when the wait itself fails.
boost::asio::awaitable<std::optional<spawn::ExitStatus>> wait_for_exit_within(spawn::Child& child,
                                                                              std::chrono::milliseconds limit);

// Without a group: SIGKILL to the child alone, then its exit is awaited.
// With one: SIGTERM to the group, up to kGracePeriod for the child, SIGKILL to
// the group in every case, then the child's exit is awaited. Throws the
// SIGKILL request's error (no group), the bounded wait's error, or, when the
// group SIGKILL failed, SIGTERM's error; never SIGKILL's own. A child reaped
// before the call has no group left to signal: only its reaping is done.
boost::asio::awaitable<void> terminate_child_tree(spawn::Child& child, std::optional<pid_t> pgid);

// What an ended leader (try_wait has answered, it is unreaped) left in its
// group: SIGTERM, up to kGracePeriod while any member is left, then SIGKILL;
// then the leader is reaped. A group we may not signal is left alone, and so
// is the group of a leader already reaped.
boost::asio::awaitable<void> end_group_after_exit(TreeKillableChild& child);

}  // namespace common::process::kill
