#include "common/previews/kill.hpp"

#include "common/error.hpp"
#include "common/logging.hpp"
#include "common/process/spawn.hpp"
#include "common/process/table.hpp"
#include "common/unicode.hpp"

#include <fmt/format.h>

#include <poll.h>
#include <signal.h>
// glibc 2.36's header lacks the C linkage block.
extern "C" {
#include <sys/pidfd.h>
}
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>
#include <string>

namespace common::previews::kill {

namespace spawn = process::spawn;
namespace table = process::table;
using SteadyClock = std::chrono::steady_clock;

namespace {

std::shared_ptr<spdlog::logger> preview_kill_logger() { return logging::get("common::previews"); }

// Everything the child writes, read on this thread until the pipe ends.
std::string read_to_end(const spawn::Fd& fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      return out;
    }
  }
}

// A listener pinned by a pidfd once it proved to be the recorded process.
struct Pinned {
  std::uint16_t port;
  types::Listener listener;
  spawn::Fd pidfd;
};

// The recorded process itself, still of this user and not this program; an
// empty descriptor otherwise. The descriptor is opened before the check, so
// a process that passes it is the one signalled.
spawn::Fd pin(const types::Listener& listener) {
  if (listener.pid <= 0 || listener.pid == ::getpid()) return spawn::Fd();
  spawn::Fd pidfd(::pidfd_open(listener.pid, 0));
  if (!pidfd) return pidfd;
  const auto now = table::read_process(listener.pid);
  if (!now || now->zombie || now->start_time != listener.start_time || now->uid != ::getuid()) return spawn::Fd();
  return pidfd;
}

bool send(const spawn::Fd& pidfd, int sig) { return ::pidfd_send_signal(pidfd.get(), sig, nullptr, 0) == 0; }

// Waits until every pinned process has ended or the grace period is over.
void wait_ended(std::vector<Pinned>& pinned) {
  const auto until = SteadyClock::now() + kGracePeriod;
  for (;;) {
    std::vector<pollfd> fds;
    for (const auto& p : pinned) fds.push_back(pollfd{p.pidfd.get(), POLLIN, 0});
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - SteadyClock::now()).count();
    if (fds.empty() || left <= 0) return;
    const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(left));
    if (ready < 0 && errno != EINTR) return;
    // A readable pidfd is a process that has ended.
    std::vector<Pinned> running;
    for (std::size_t i = 0; i < fds.size(); ++i)
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) running.push_back(std::move(pinned[i]));
    pinned = std::move(running);
  }
}

}  // namespace

std::vector<pid_t> unique_pids(std::string_view output) {
  std::vector<pid_t> pids;
  const std::string text = unicode::from_utf8_lossy(output);
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line = unicode::trim(std::string_view(text).substr(start, end - start));
    start = end + 1;
    if (!line.empty() && line.front() == '+') line.remove_prefix(1);
    std::uint32_t value = 0;
    auto [ptr, ec] = std::from_chars(line.data(), line.data() + line.size(), value);
    if (line.empty() || ec != std::errc() || ptr != line.data() + line.size()) continue;
    if (value == 0 || value > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) continue;
    pids.push_back(static_cast<pid_t>(value));
  }
  std::sort(pids.begin(), pids.end());
  pids.erase(std::unique(pids.begin(), pids.end()), pids.end());
  return pids;
}

std::vector<pid_t> listening_pids(std::uint16_t port) {
  try {
    auto child = spawn::Command("lsof")
                     .args({"-nP", "-ti", fmt::format("tcp:{}", port), "-sTCP:LISTEN"})
                     .set_stdin(spawn::Stdio::Null)
                     .set_stdout(spawn::Stdio::Pipe)
                     .set_stderr(spawn::Stdio::Null)
                     .spawn();
    spawn::Fd out = child.take_stdout();
    const std::string text = read_to_end(out);
    // lsof fails when nothing matches; only its output counts.
    child.wait();
    return unique_pids(text);
  } catch (const Error& e) {
    preview_kill_logger()->info("[preview] kill: cannot run lsof: {}", e.what());
    return {};
  }
}

std::vector<types::Listener> find_listeners(std::uint16_t port) {
  std::vector<types::Listener> found;
  for (pid_t pid : listening_pids(port)) {
    if (pid == ::getpid()) continue;
    const auto info = table::read_process(pid);
    if (!info || info->zombie || info->uid != ::getuid()) continue;
    found.push_back(types::Listener{pid, info->start_time});
  }
  return found;
}

void stop_listeners(const std::vector<types::PortListeners>& ports) {
  std::vector<Pinned> pinned;
  for (const auto& entry : ports) {
    if (entry.listeners.empty()) preview_kill_logger()->info("[preview] kill: port {} has no listener", entry.port);
    for (const auto& listener : entry.listeners) {
      spawn::Fd pidfd = pin(listener);
      const bool killed = pidfd && send(pidfd, SIGTERM);
      preview_kill_logger()->info("[preview] kill: listener pid={} port={} killed={}", listener.pid, entry.port,
                                  killed);
      if (killed) pinned.push_back(Pinned{entry.port, listener, std::move(pidfd)});
    }
  }
  wait_ended(pinned);
  for (const auto& p : pinned) {
    if (send(p.pidfd, SIGKILL))
      preview_kill_logger()->info("[preview] kill: listener pid={} port={} outlived SIGTERM, sent SIGKILL",
                                  p.listener.pid, p.port);
  }
}

}  // namespace common::previews::kill
