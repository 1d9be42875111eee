#include "common/process/kill.hpp"

#include "common/error.hpp"
#include "common/process/table.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <signal.h>

#include <cerrno>
#include <chrono>

namespace common::process::kill {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

asio::awaitable<void> sleep_for(std::chrono::milliseconds limit) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, limit);
  co_await timer.async_wait(asio::use_awaitable);
}

// The error of signalling a group, or none (no members left is no error).
std::exception_ptr group_signal_error(pid_t pgid, int sig) {
  try {
    signal_process_group(pgid, sig);
    return nullptr;
  } catch (const OsError&) {
    return std::current_exception();
  }
}

// The final wait of a tree kill; its failure is not the caller's concern.
asio::awaitable<void> reap(spawn::Child& child) {
  try {
    co_await child.async_wait();
  } catch (const std::exception&) {
  }
}

// Whether a process other than the (ended, unreaped) leader is in the group.
bool group_has_members_but(pid_t pgid) {
  for (const auto& [pid, info] : table::snapshot())
    if (info.group == pgid && pid != pgid && !info.zombie) return true;
  return false;
}

// `||` waits for the first branch to succeed: a failed wait is carried as a
// value so that it ends the race instead of waiting out the timer.
asio::awaitable<std::variant<spawn::ExitStatus, std::exception_ptr>> wait_or_error(spawn::Child& child) {
  try {
    auto status = co_await child.async_ended();
    co_return status;
  } catch (...) {
    co_return std::current_exception();
  }
}

}  // namespace

TreeKillableChild spawn_tree_killable(spawn::Command& command) {
  command.process_group(0);
  spawn::Child child = command.spawn();
  auto pid = child.id();
  return TreeKillableChild{std::move(child), pid};
}

void signal_process_group(pid_t pgid, int sig) {
  if (::kill(-pgid, sig) == 0 || errno == ESRCH) return;
  throw OsError(errno);
}

asio::awaitable<std::optional<spawn::ExitStatus>> wait_for_exit_within(spawn::Child& child,
                                                                       std::chrono::milliseconds limit) {
  // Already ended (a tree kill after the exit wait, most often): no race, no
  // timer.
  if (auto done = child.ended()) co_return *done;
  // The variants are flattened: status, error, or the timer.
  auto first = co_await (wait_or_error(child) || sleep_for(limit));
  if (auto* error = std::get_if<std::exception_ptr>(&first)) std::rethrow_exception(*error);
  if (auto* status = std::get_if<spawn::ExitStatus>(&first)) co_return *status;
  co_return std::nullopt;
}

asio::awaitable<void> terminate_child_tree(spawn::Child& child, std::optional<pid_t> pgid) {
  if (!pgid) {
    child.kill();
    co_await reap(child);
    co_return;
  }
  if (!child.id()) co_return;
  std::exception_ptr term_error = group_signal_error(*pgid, SIGTERM);
  auto status = co_await wait_for_exit_within(child, kGracePeriod);
  (void)status;
  // Also after a quick exit: the child's own children may still be in the
  // group, whose id is still the unreaped leader's.
  std::exception_ptr kill_error = group_signal_error(*pgid, SIGKILL);
  co_await reap(child);
  if (kill_error && term_error) std::rethrow_exception(term_error);
}

asio::awaitable<void> TreeKillableChild::terminate_tree() { co_await terminate_child_tree(child, pid); }

asio::awaitable<void> end_group_after_exit(TreeKillableChild& child) {
  // Looked at this often while the grace runs.
  constexpr std::chrono::milliseconds kPoll{50};
  if (!child.pid || !child.child.id()) co_return;
  const pid_t pgid = *child.pid;
  try {
    if (group_has_members_but(pgid)) {
      signal_process_group(pgid, SIGTERM);
      const auto give_up = std::chrono::steady_clock::now() + kGracePeriod;
      while (group_has_members_but(pgid) && std::chrono::steady_clock::now() < give_up) co_await sleep_for(kPoll);
      signal_process_group(pgid, SIGKILL);
    }
  } catch (const Error&) {
  }
  co_await reap(child.child);
}

}  // namespace common::process::kill
