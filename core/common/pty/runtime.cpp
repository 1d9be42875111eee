#include "common/pty/runtime.hpp"

#include "common/agent_detection/resolve.hpp"
#include "common/config/store.hpp"
#include "common/config/view.hpp"
#include "common/error.hpp"
#include "common/logging.hpp"
#include "common/process/env.hpp"
#include "common/process/owner_mark.hpp"
#include "common/process/registry.hpp"
#include "common/process/run.hpp"
#include "common/process/table.hpp"
#include "common/resources/agents.hpp"
#include "common/resources/pty_env.hpp"
#include "common/unicode.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
// glibc 2.36 declares these without C linkage for C++.
extern "C" {
#include <sys/pidfd.h>
}
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <functional>
#include <tuple>

#include <fmt/format.h>

namespace common::pty::runtime {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;
using process::spawn::Command;
using process::spawn::Fd;

namespace {

std::shared_ptr<spdlog::logger> pty_runtime_logger() { return logging::get("common::pty::runtime"); }

}  // namespace

std::string_view PtyTool::json_name() const { return record::enum_name(value_); }
std::string_view PtyTool::display_name() const { return hm_records::sessions::display_name(value_); }

std::string PtyTool::log_label() const {
  std::string label(display_name());
  std::transform(label.begin(), label.end(), label.begin(), [](unsigned char c) { return std::tolower(c); });
  return label;
}

// Each agent's tool has the agent's catalog id as its JSON name.
std::optional<std::string_view> PtyTool::agent_id() const {
  if (value_ == Generic) return std::nullopt;
  return json_name();
}

std::optional<PtyTool> PtyTool::from_agent_id(std::string_view id) {
  for (const auto& [tool, name] : record_enum_names(Value{}))
    if (tool != Generic && name == id) return PtyTool(tool);
  return std::nullopt;
}

void read_record(const record::Value& v, PtyTool& out) {
  const auto names = record_enum_names(PtyTool::Value{});
  auto by_name = [&](const record::Value& at, const std::string& name) {
    for (const auto& [tool, json] : names) {
      if (json == name) {
        out = tool;
        return;
      }
    }
    std::vector<std::string_view> all;
    for (const auto& entry : names) all.push_back(entry.second);
    at.fail("unknown variant `" + name + "`, " + record::one_of(all, "there are no variants"));
  };
  if (v.is_string()) return by_name(v, v.node().string);
  if (v.is_object() && v.size() == 1) {
    by_name(v, v.node().members[0].key);
    if (!v.member(0).is_null()) v.member(0).fail_type("unit variant");
    return;
  }
  v.fail_type("variant identifier");
}

Json write_record(PtyTool tool) { return record::write(PtyTool::Value(tool)); }

hm_records::sessions::PtyRunState PtyRunState::record() const {
  if (kind == Kind::Running) return {hm_records::sessions::PtyRunning{tool}};
  return {hm_records::sessions::PtyExited{tool, exit_code}};
}

Json write_record(const PtyRunState& state) { return hm_records::sessions::write_record(state.record()); }

std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += "'\"'\"'";
    else out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

std::string tool_exec_argv(PtyTool tool, const std::optional<std::string>& tmux_session) {
  if (tmux_session) {
    std::string q = shell_quote(*tmux_session);
    bool detach = config::ensure_loaded()->tmux_detach_others;
    return fmt::format(
        "tmux has-session -t {0} 2>/dev/null && exec tmux attach{1} -t {0} || exec tmux new-session -s {0}", q,
        detach ? " -d" : "");
  }
  auto id = tool.agent_id();
  if (!id) return "bash -l";
  const auto* def = resources::agent_by_id(*id);
  if (!def) return std::string(*id);
  try {
    return agent_detection::resolve_agent_command_for_mode_strict(*id, def->pty_command_for_current_platform(),
                                                                  config::ensure_loaded()->toolchain_mode.label());
  } catch (const Error& e) {
    // The terminal shows why and ends with 127.
    return "bash -lc " + shell_quote(fmt::format("printf '%s\\n' {}; exit 127", shell_quote(e.message())));
  }
}

void set_pty_env(Command& command, const std::optional<std::string>& theme, const EnvPairs& extra) {
  command.envs(process::env::child_env());
  command.env_remove("NO_COLOR");
  for (const auto& [name, value] : resources::kPtyEnv->env) command.env(name, value);
  if (theme) {
    auto found = resources::kPtyEnv->themes.find(*theme);
    if (found != resources::kPtyEnv->themes.end()) {
      command.env("COLOR_THEME", *theme);
      command.env("COLORFGBG", found->second.COLORFGBG);
    }
  }
  for (const auto& [name, value] : extra) command.env(name, value);
  command.env_remove("NO_COLOR");
  // What the next start's orphan sweep knows a terminal of this run by.
  command.env(std::string(process::registry::kChildOwnerEnv), process::registry::child_owner_mark());
}

Command bash_wrapper(const std::string& script, const std::optional<std::string>& theme, const EnvPairs& extra) {
  Command command("bash");
  command.arg("-c").arg(script);
  set_pty_env(command, theme, extra);
  command.env_remove("TMUX");
  return command;
}

Command pty_command(const PtySpawnRequest& r) {
  std::optional<std::string> cd;
  if (r.cwd) cd = "cd " + shell_quote(unicode::from_utf8_lossy(r.cwd->string())) + " && ";
  if (r.command) return bash_wrapper(cd.value_or("") + "exec " + *r.command, r.theme, r.extra_env);
  if (r.tmux_session)
    return bash_wrapper(cd.value_or("") + tool_exec_argv(r.tool, r.tmux_session), r.theme, r.extra_env);
  if (cd || r.tool != PtyTool::Generic)
    return bash_wrapper(cd.value_or("") + "exec " + tool_exec_argv(r.tool, std::nullopt), r.theme, r.extra_env);
  Command command("bash");
  command.arg("-l");
  set_pty_env(command, r.theme, r.extra_env);
  return command;
}

// ---------------------------------------------------------------------------

void PtyWriter::write(std::string_view bytes) {
  std::lock_guard lock(mutex_);
  while (!bytes.empty()) {
    if (!fd_) throw OsError(EBADF);
    ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN) throw OsError(errno);
      // The reader's side has made the master non-blocking; wait for room as
      // a blocking write would, but give way to close().
      if (closing_) throw OsError(EBADF);
      pollfd room{fd_.get(), POLLOUT, 0};
      (void)::poll(&room, 1, 100);
      continue;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void PtyWriter::close() {
  closing_ = true;
  std::lock_guard lock(mutex_);
  fd_.reset();
}

void PtyBridge::release() const {
  if (writer) writer->close();
  if (released) released->cancel();
}

namespace {

using process::table::ProcessInfo;

// The living members of a session; the leader itself stays a zombie until
// its PtyChild goes, so it is not among them once it has ended.
std::vector<ProcessInfo> session_members(pid_t sid) {
  std::vector<ProcessInfo> out;
  for (auto& [pid, process] : process::table::snapshot())
    if (process.session == sid && !process.zombie && pid != ::getpid()) out.push_back(std::move(process));
  return out;
}

// Sends `sig` to each process that is still the one that was found.
void signal_all(const std::vector<ProcessInfo>& members, int sig) {
  for (const auto& process : members) {
    try {
      process::table::signal_checked(process, sig);
    } catch (const Error&) {
      // Gone already, or its id now names another process.
    }
  }
}

// SIGKILL to whatever of the session is left; false when nothing was.
bool kill_rest(pid_t sid) {
  auto rest = session_members(sid);
  signal_all(rest, SIGKILL);
  return !rest.empty();
}

// Resumes once the process of `pidfd` has ended or `ended()` holds. The
// wait is queued before `ended()` is asked: the reactor reports a readiness
// once, and one that came before the wait was queued would be lost.
asio::awaitable<void> process_ended(const Fd& pidfd, std::function<bool()> ended) {
  Fd copy(::fcntl(pidfd.get(), F_DUPFD_CLOEXEC, 0));
  if (!copy) throw OsError(errno);
  auto ex = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor readable(ex, copy.release());
  auto [tx, rx] = sync::reply<bool>();
  readable.async_wait(asio::posix::descriptor_base::wait_read,
                      [tx = std::move(tx)](const boost::system::error_code&) mutable { tx.send(true); });
  if (ended()) co_return;
  co_await rx.get();
}

// Resumes once each of `members` has ended, or once `limit` has passed.
asio::awaitable<void> wait_gone(const std::vector<ProcessInfo>& members, std::chrono::milliseconds limit) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer deadline(ex, limit);
  for (const auto& member : members) {
    Fd pidfd(::pidfd_open(member.pid, 0));
    if (!pidfd) continue;
    // Pinned by the pidfd now: is it still the process that was hung up?
    auto gone = [&member] {
      auto now = process::table::read_process(member.pid);
      return !now || now->zombie || now->start_time != member.start_time;
    };
    auto race = process_ended(pidfd, gone) || deadline.async_wait(asio::use_awaitable);
    auto first = co_await std::move(race);
    if (first.index() == 1) co_return;
  }
}

// After the grace period: SIGKILL to what is left of the hung-up processes,
// then to whatever the session forked meanwhile. Cancelled, it kills at once.
asio::awaitable<void> kill_after_grace(pid_t sid, std::vector<ProcessInfo> hung_up) {
  bool hard = false;
  try {
    co_await wait_gone(hung_up, kHangupGrace);
  } catch (const std::exception&) {
    // Cancelled (or no wait could be made): no grace left.
    hard = true;
  }
  signal_all(hung_up, SIGKILL);
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer pause(ex);
  for (int round = 0; round < 5 && kill_rest(sid); ++round) {
    // A cancelled task must not wait again.
    if (hard) continue;
    pause.expires_after(std::chrono::milliseconds(20));
    auto [ec] = co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    hard = static_cast<bool>(ec);
  }
}

std::uint32_t exit_code_of(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return static_cast<std::uint32_t>(info.si_status);
  return 128u + static_cast<std::uint32_t>(info.si_status);
}

}  // namespace

PtyChild::PtyChild(process::spawn::Child child, pid_t pid, std::string label, std::weak_ptr<TaskGroup> tasks)
    : pid_(pid), registry_(process::registry::ChildRegistry::global()), tasks_(std::move(tasks)) {
  // The child is not reaped before this handle goes, so its id cannot be reused meanwhile.
  pidfd_ = Fd(::pidfd_open(pid, 0));
  if (!pidfd_) throw_os_error("pidfd_open", errno);
  registry_id_ = registry_->register_child(process::registry::ProcessKind::Pty, std::move(label), std::move(child));
}

PtyChild::~PtyChild() {
  // Handing the child back and dropping it reaps it (at once when it has
  // ended, else through the process-wide reaper).
  registry_->remove(registry_id_);
}

std::optional<std::uint32_t> PtyChild::try_wait() {
  std::lock_guard lock(mutex_);
  if (exit_code_) return exit_code_;
  siginfo_t info{};
  // WNOWAIT: the ended child stays a zombie, which keeps its process and
  // session id from being reused while this handle may still signal them.
  while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.get()), &info,
                  WEXITED | WNOHANG | WNOWAIT) != 0) {
    if (errno == EINTR) continue;
    // Only the child registry's handle reaps the child while this one lives,
    // and only once kill_all has sent it SIGKILL (its status is gone with it).
    if (errno == ECHILD && !registry_->remove(registry_id_)) {
      reaped_ = true;
      exit_code_ = 128u + SIGKILL;
      return exit_code_;
    }
    throw OsError(errno);
  }
  if (info.si_pid == 0) return std::nullopt;
  exit_code_ = exit_code_of(info);
  return exit_code_;
}

asio::awaitable<void> PtyChild::exited() {
  auto ended = process_ended(pidfd_, [this] { return try_wait().has_value(); });
  co_await std::move(ended);
}

void PtyChild::kill() {
  std::lock_guard lock(mutex_);
  // Reaped by the registry: the session's id may name another session by now.
  if (reaped_) return;
  auto members = session_members(pid_);
  signal_all(members, SIGHUP);
  auto tasks = tasks_.lock();
  if (tasks && tasks->spawn(asio::make_strand(tasks->executor()), kill_after_grace(pid_, members))) return;
  // The group is gone or stopping: no grace.
  signal_all(members, SIGKILL);
  for (int round = 0; round < 5 && kill_rest(pid_); ++round) {
  }
}

// ---------------------------------------------------------------------------

std::optional<OscColorReplies> osc_color_replies(const std::optional<std::string>& theme) {
  if (!theme) return std::nullopt;
  auto found = resources::kPtyEnv->themes.find(*theme);
  if (found == resources::kPtyEnv->themes.end()) return std::nullopt;
  auto reply = [](std::string_view code, std::string_view colour) {
    std::string c(colour.substr(0, 6));
    c.resize(6, '0');
    return fmt::format("\x1b]{};rgb:{}{}/{}{}/{}{}\x1b\\", code, c.substr(0, 2), c.substr(0, 2), c.substr(2, 2),
                       c.substr(2, 2), c.substr(4, 2), c.substr(4, 2));
  };
  return OscColorReplies{reply("10", found->second.fg), reply("11", found->second.bg)};
}

std::string osc_answers(const OscColorReplies& replies, std::string_view bytes) {
  auto asked = [bytes](std::string_view query) {
    std::string st = std::string(query) + "\x1b\\";
    std::string bel = std::string(query) + "\x07";
    return bytes.find(st) != std::string_view::npos || bytes.find(bel) != std::string_view::npos;
  };
  std::string out;
  if (asked("\x1b]10;?")) out += replies.foreground;
  if (asked("\x1b]11;?")) out += replies.background;
  return out;
}

// ---------------------------------------------------------------------------

namespace {

// "kind=pty label=claude <fields>" at info level.
void log_event(spdlog::logger& log, PtyTool tool, const std::vector<logging::Field>& fields) {
  std::string line = logging::with_fields("kind=pty", {logging::display("label", tool.log_label())});
  for (const auto& f : fields) line.append(" ").append(f.name).append("=").append(f.value);
  log.info("{}", line);
}

constexpr std::size_t kReadsBeforeYield = 16;

asio::awaitable<void> read_output(Fd fd, StreamSender<Chunk> output, std::optional<OscColorReplies> replies,
                                  std::shared_ptr<PtyWriter> writer, Cancellation released) {
  auto ex = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor master(ex, fd.release());
  std::array<std::uint8_t, kReadChunk> buffer{};
  // Output that is already there is read without a wait; every so often the
  // thread is left to others all the same.
  master.non_blocking(true);
  for (std::size_t round = 1;; ++round) {
    if (released.requested()) co_return;
    if (round % kReadsBeforeYield == 0) co_await asio::post(ex, asio::use_awaitable);
    boost::system::error_code ec;
    std::size_t n = master.read_some(asio::buffer(buffer), ec);
    if (ec == asio::error::would_block) {
      auto read = released.bind(master.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable)));
      std::tuple<boost::system::error_code, std::size_t> got;
      try {
        got = co_await std::move(read);
      } catch (const boost::system::system_error&) {
        co_return;
      }
      std::tie(ec, n) = got;
      // A read the release cut short ends the reader; one that completed
      // first still goes out.
      if (ec == asio::error::operation_aborted && released.requested()) co_return;
    }
    // EIO once every holder of the slave side has closed it: the end of output.
    if (ec || n == 0) co_return;
    if (replies) {
      std::string answer = osc_answers(*replies, std::string_view(reinterpret_cast<const char*>(buffer.data()), n));
      if (!answer.empty()) {
        try {
          writer->write(answer);
        } catch (const Error&) {
        }
      }
    }
    // Waiting here leaves the terminal unread, which holds the child.
    Chunk chunk(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
    if (output.ready()) {
      auto now = output.send(std::move(chunk));
      if (!co_await std::move(now)) co_return;
      continue;
    }
    auto send = released.bind(output.send(std::move(chunk)));
    bool sent = false;
    try {
      sent = co_await std::move(send);
    } catch (const boost::system::system_error&) {
      co_return;
    }
    if (!sent) co_return;
  }
}

// Its copy of the master side closes when it ends.
asio::awaitable<void> apply_resizes(sync::Receiver<PtySize> sizes, Fd master, Cancellation released) {
  for (;;) {
    auto next = released.bind(sizes.recv());
    std::optional<PtySize> size;
    try {
      std::optional<PtySize> got = co_await std::move(next);
      size = std::move(got);
    } catch (const boost::system::system_error&) {
      co_return;
    }
    if (!size) co_return;
    winsize ws{};
    ws.ws_row = size->rows;
    ws.ws_col = size->cols;
    (void)::ioctl(master.get(), TIOCSWINSZ, &ws);
  }
}

asio::awaitable<void> watch_exit(PtyTool tool, std::shared_ptr<PtyChild> child, StreamSender<PtyRunState> states,
                                 std::shared_ptr<spdlog::logger> log) {
  try {
    auto code = child->try_wait();
    if (!code) {
      auto running = states.send(PtyRunState::running(tool));
      if (!co_await std::move(running)) co_return;
      while (!code) {
        co_await child->exited();
        code = child->try_wait();
      }
    }
    log_event(*log, tool, {logging::display("event", "exited"), logging::display("exit_code", std::to_string(*code))});
    auto exited = states.send(PtyRunState::exited(tool, *code));
    co_await std::move(exited);
  } catch (const Error&) {
    // A failed query ends the state stream.
  }
}

struct Pty {
  Fd master;
  Fd slave;
  std::string slave_path;
};

Pty open_pty(PtySize size) {
  try {
    Pty pty;
    pty.master = Fd(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!pty.master) throw OsError(errno);
    if (::grantpt(pty.master.get()) != 0 || ::unlockpt(pty.master.get()) != 0) throw OsError(errno);
    char name[128];
    if (int rc = ::ptsname_r(pty.master.get(), name, sizeof name); rc != 0) throw OsError(rc);
    pty.slave_path = name;
    pty.slave = Fd(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!pty.slave) throw OsError(errno);
    winsize ws{};
    ws.ws_row = size.rows;
    ws.ws_col = size.cols;
    if (::ioctl(pty.master.get(), TIOCSWINSZ, &ws) != 0) throw OsError(errno);
    return pty;
  } catch (...) {
    rethrow_with_context("Failed to open PTY");
  }
}

Fd dup_master(const Fd& master, std::string_view context) {
  Fd copy(::fcntl(master.get(), F_DUPFD_CLOEXEC, 0));
  if (!copy) throw_os_error(std::string(context), errno);
  return copy;
}

}  // namespace

SpawnedPty spawn_pty_with_command(const PtySpawnRequest& request, const std::shared_ptr<TaskGroup>& tasks) {
  const PtyTool tool = request.tool;
  Pty pty = open_pty(request.size.value_or(PtySize{}));

  Command command = pty_command(request);
  command.controlling_terminal(pty.slave_path);
  std::shared_ptr<PtyChild> child;
  try {
    auto spawned = command.spawn();
    auto pid = spawned.id();
    if (!pid) throw Error("the child ended before it could be watched");
    child = std::make_shared<PtyChild>(std::move(spawned), *pid, tool.log_label(), tasks);
  } catch (...) {
    rethrow_with_context("Failed to spawn PTY child process");
  }

  {
    std::vector<logging::Field> fields{logging::display("pid", std::to_string(child->pid())),
                                       logging::display("event", "spawned")};
    if (request.cwd) fields.push_back(logging::debug("cwd", *request.cwd));
    if (request.tmux_session) fields.push_back(logging::debug("tmux", std::string_view(*request.tmux_session)));
    log_event(*pty_runtime_logger(), tool, fields);
  }

  Fd reader = dup_master(pty.master, "Failed to clone PTY reader");
  auto writer = std::make_shared<PtyWriter>(dup_master(pty.master, "Failed to take PTY writer"));

  auto [output_tx, output_rx] = stream<Chunk>(kOutputCapacity);
  auto [resize_tx, resize_rx] = sync::channel<PtySize>();
  auto [state_tx, state_rx] = stream<PtyRunState>(kStateCapacity);
  // The last copy of the bridge releases the terminal as it goes.
  std::shared_ptr<const Cancellation> released(new Cancellation(), [](const Cancellation* release) {
    release->cancel();
    delete release;
  });
  auto replies = osc_color_replies(request.theme);

  PtyBridge bridge{std::move(resize_tx), std::move(writer), std::move(child), std::move(released)};
  // Each task on a strand of its own, so that the group's cancellation
  // cannot race the task's operations.
  auto start = [&](std::string_view failure, asio::awaitable<void> task) {
    if (tasks->spawn(asio::make_strand(tasks->executor()), std::move(task))) return;
    bridge.kill();
    bridge.release();
    throw Error(std::string(failure), std::make_exception_ptr(Error("the task group is stopping")));
  };
  start("failed to spawn PTY reader task", read_output(std::move(reader), std::move(output_tx), replies,
                                                       replies ? bridge.writer : nullptr, *bridge.released));
  start("failed to spawn PTY resize task",
        apply_resizes(std::move(resize_rx), std::move(pty.master), *bridge.released));
  start("failed to spawn PTY poll task", watch_exit(tool, bridge.child, std::move(state_tx), pty_runtime_logger()));
  // pty.slave closes here: from now on only the child's side holds it.
  return SpawnedPty{std::move(bridge), std::move(output_rx), std::move(state_rx)};
}

// ---------------------------------------------------------------------------

namespace {

// Runs a program from this program's own environment; its standard output,
// or none when it could not start, did not exit with 0 or ran past `limit`
// (its process group is then killed and it is reaped).
asio::awaitable<std::optional<std::string>> run_captured(std::vector<std::string> argv,
                                                         std::chrono::milliseconds limit) {
  Command command(argv.front());
  command.args({argv.begin() + 1, argv.end()});
  command.set_stdin(process::spawn::Stdio::Null);
  std::optional<process::run::Captured> done;
  try {
    auto run = process::run::captured(std::move(command), limit);
    done = co_await std::move(run);
  } catch (const Error&) {
    co_return std::nullopt;
  }
  if (!done || !done->status.success()) co_return std::nullopt;
  co_return std::move(done->out);
}

}  // namespace

asio::awaitable<bool> tmux_available(std::chrono::milliseconds limit) {
  auto run = run_captured({"tmux", "-V"}, limit);
  auto text = co_await std::move(run);
  co_return text.has_value();
}

asio::awaitable<std::vector<std::string>> list_tmux_sessions(std::chrono::milliseconds limit) {
  std::vector<std::string> names;
  auto run = run_captured({"tmux", "list-sessions", "-F", "#{session_name}"}, limit);
  auto text = co_await std::move(run);
  if (!text) co_return names;
  std::string all = unicode::from_utf8_lossy(*text);
  std::size_t start = 0;
  while (start <= all.size()) {
    std::size_t end = all.find('\n', start);
    std::string line = all.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (end != std::string::npos && !line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) names.push_back(std::move(line));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  co_return names;
}

}  // namespace common::pty::runtime
