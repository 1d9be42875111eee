#include "common/tunnels/child.hpp"

#include "common/blocking.hpp"
#include "common/check.hpp"
#include "common/error.hpp"
#include "common/logging.hpp"
#include "common/process/kill.hpp"
#include "common/process/owner_mark.hpp"
#include "common/process/registry.hpp"
#include "common/unicode.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <signal.h>
// glibc 2.36's header lacks the C linkage block.
extern "C" {
#include <sys/pidfd.h>
}

#include <fmt/format.h>

#include <array>

namespace common::tunnels::child {

namespace asio = boost::asio;
namespace spawn = process::spawn;

// The longest line kept of a tunnel client's output, as a supervised child's
// standard error lines.
constexpr std::size_t kMaxLine = 64 * 1024;

using process::registry::ChildRegistry;

namespace {

std::shared_ptr<spdlog::logger> tunnel_child_logger() { return logging::get("common::tunnels"); }

asio::awaitable<void> drain_lines(LineReader reader, std::string label) {
  co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
  try {
    while (auto line = co_await reader.next())
      if (!unicode::trim(*line).empty()) tunnel_child_logger()->debug("[{}] {}", label, *line);
  } catch (const boost::system::system_error& e) {
    if (e.code() != asio::error::operation_aborted)
      tunnel_child_logger()->debug("[{}] output ended: {}", label, e.what());
  }
}

}  // namespace

LineReader::LineReader(const asio::any_io_executor& executor, spawn::Fd fd) : pipe_(executor, fd.release()) {}

asio::awaitable<std::optional<std::string>> LineReader::next() {
  std::array<char, kReadBuffer> buf;
  for (;;) {
    if (auto nl = pending_.find('\n'); nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      co_return unicode::from_utf8_lossy(line);
    }
    // A child writing without line feeds holds no more than this: the rest
    // of such a line comes as further lines.
    if (pending_.size() > kMaxLine) {
      std::string piece = unicode::from_utf8_lossy(std::string_view(pending_).substr(0, kMaxLine));
      pending_.erase(0, kMaxLine);
      co_return piece;
    }
    if (ended_) {
      if (pending_.empty()) co_return std::nullopt;
      std::string rest = unicode::from_utf8_lossy(pending_);
      pending_.clear();
      co_return rest;
    }
    auto [ec, n] = co_await pipe_.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    pending_.append(buf.data(), n);
    if (ec == asio::error::eof) {
      ended_ = true;
    } else if (ec) {
      throw boost::system::system_error(ec);
    }
  }
}

void drain(TaskGroup& group, LineReader reader, std::string label) {
  group.spawn(drain_lines(std::move(reader), std::move(label)));
}

TunnelChild TunnelChild::start(spawn::Command command) {
  command.process_group(0);
  // What the next start's orphan sweep knows a tunnel of this run by.
  command.env(std::string(process::registry::kChildOwnerEnv), process::registry::child_owner_mark());
  spawn::Child child = command.spawn();
  const pid_t pid = *child.id();
  // Opened while the child is unreaped, so it is this child's.
  spawn::Fd exit_watch(::pidfd_open(pid, 0));
  if (!exit_watch) {
    const int code = errno;
    kill_group_of(std::move(child));
    throw_os_error("watch " + command.program(), code);
  }
  return TunnelChild(std::move(child), pid, std::move(exit_watch));
}

TunnelChild::TunnelChild(spawn::Child child, pid_t pid, spawn::Fd exit_watch)
    : child_(std::move(child)), pid_(pid), exit_watch_(std::move(exit_watch)) {}

TunnelChild::TunnelChild(TunnelChild&& other) noexcept
    : child_(std::move(other.child_)), pid_(other.pid_), exit_watch_(std::move(other.exit_watch_)) {
  other.child_.reset();
}

TunnelChild& TunnelChild::operator=(TunnelChild&& other) noexcept {
  if (this != &other) {
    kill_group();
    child_ = std::move(other.child_);
    other.child_.reset();
    pid_ = other.pid_;
    exit_watch_ = std::move(other.exit_watch_);
  }
  return *this;
}

TunnelChild::~TunnelChild() { kill_group(); }

void TunnelChild::kill_group() noexcept {
  if (!child_) return;
  kill_group_of(std::move(*child_));
  child_.reset();
}

asio::awaitable<void> until_ended(const spawn::Fd& pidfd) {
  auto ex = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor exited(ex, ::fcntl(pidfd.get(), F_DUPFD_CLOEXEC, 0));
  co_await exited.async_wait(asio::posix::descriptor_base::wait_read, asio::use_awaitable);
}

asio::awaitable<spawn::ExitStatus> TunnelChild::wait_exit() {
  co_await until_ended(exit_watch_);
  try {
    process::kill::signal_process_group(pid_, SIGKILL);
  } catch (const Error&) {
  }
  auto status = child_->wait();
  co_return status;
}

TunnelGuard TunnelChild::into_guard(const std::string& label, std::string what, std::unique_ptr<TaskGroup> drains) && {
  spawn::Child child = std::move(*child_);
  child_.reset();
  const auto id =
      ChildRegistry::global()->register_child(process::registry::ProcessKind::Tunnel, label, std::move(child));
  return TunnelGuard::process(id, pid_, std::move(exit_watch_), std::move(what), std::move(drains));
}

const resources::TunnelDef& catalog_entry(std::string_view id, std::string_view missing) {
  for (const auto& def : resources::kTunnels.get())
    if (def.id == id) return def;
  HM_CHECK(false, missing);
  throw Error(std::string(missing));
}

asio::awaitable<TunnelChild> start_client(std::string program, std::string hint, std::function<spawn::Command()> make) {
  try {
    auto work = [make = std::move(make)] { return TunnelChild::start(make()); };
    auto run = blocking::run(std::move(work));
    auto started = co_await std::move(run);
    co_return std::move(started);
  } catch (const Error& e) {
    const std::string cause = e.cause() ? describe(e.cause()) : std::string(e.what());
    throw Error(fmt::format("Failed to spawn {} ({}): {}", program, hint, cause));
  }
}

std::string spawn_hint(const resources::TunnelDef& def, std::string_view fallback) {
  return std::string(resources::tunnel_spawn_error_hint(def).value_or(fallback));
}

void kill_group_of(spawn::Child child) noexcept {
  try {
    if (auto pid = child.id()) process::kill::signal_process_group(*pid, SIGKILL);
  } catch (const Error& e) {
    tunnel_child_logger()->warn("[tunnel] cannot kill the process group of a tunnel: {}", e.what());
  }
}

bool kill_registered(std::uint64_t registry_id) { return ChildRegistry::global()->kill(registry_id); }

}  // namespace common::tunnels::child
