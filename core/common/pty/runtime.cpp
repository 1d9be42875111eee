#include "common/pty/runtime.hpp"

#include "common/agent_detection/resolve.hpp"
#include "common/config/store.hpp"
#include "common/config/view.hpp"
#include "common/error.hpp"
#include "common/logging.hpp"
#include "common/process/env.hpp"
#include "common/process/registry.hpp"
#include "common/process/run.hpp"
#include "common/process/table.hpp"
#include "common/resources/agents.hpp"
#include "common/resources/pty_env.hpp"
#include "common/unicode.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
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
#include <thread>

#include <fmt/format.h>

namespace common::pty::runtime {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using process::spawn::Command;
using process::spawn::Fd;

namespace {

std::shared_ptr<spdlog::logger> logger() { return logging::get("common::pty::runtime"); }

struct ToolInfo {
  PtyTool tool;
  std::string_view json;
  std::string_view display;
  std::string_view agent;  // empty for Generic
};

constexpr std::array<ToolInfo, 9> kTools{{
    {PtyTool::Generic, "generic", "Generic", ""},
    {PtyTool::Claude, "claude", "Claude", "claude"},
    {PtyTool::Codex, "codex", "Codex", "codex"},
    {PtyTool::Pi, "pi", "Pi", "pi"},
    {PtyTool::Gemini, "gemini", "Gemini", "gemini"},
    {PtyTool::Opencode, "opencode", "OpenCode", "opencode"},
    {PtyTool::Cursor, "cursor", "Cursor", "cursor"},
    {PtyTool::Kiro, "kiro", "Kiro", "kiro"},
    {PtyTool::QwenCode, "qwen-code", "QwenCode", "qwen-code"},
}};

const ToolInfo& info(PtyTool tool) { return kTools[static_cast<std::size_t>(static_cast<PtyTool::Value>(tool))]; }

}  // namespace

std::string_view PtyTool::json_name() const { return info(*this).json; }
std::string_view PtyTool::display_name() const { return info(*this).display; }

std::string PtyTool::log_label() const {
  std::string label(info(*this).display);
  std::transform(label.begin(), label.end(), label.begin(), [](unsigned char c) { return std::tolower(c); });
  return label;
}

std::optional<std::string_view> PtyTool::agent_id() const {
  if (info(*this).agent.empty()) return std::nullopt;
  return info(*this).agent;
}

std::optional<PtyTool> PtyTool::from_agent_id(std::string_view id) {
  for (const auto& t : kTools)
    if (!t.agent.empty() && t.agent == id) return t.tool;
  return std::nullopt;
}

void read_record(const record::Value& v, PtyTool& out) {
  auto by_name = [&](const record::Value& at, const std::string& name) {
    for (const auto& t : kTools) {
      if (t.json == name) {
        out = t.tool;
        return;
      }
    }
    std::vector<std::string_view> all;
    for (const auto& t : kTools) all.push_back(t.json);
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

Json write_record(PtyTool tool) { return std::string(tool.json_name()); }

Json write_record(const PtyRunState& state) {
  record::ObjectWriter out;
  out.put("type", std::string(state.kind == PtyRunState::Kind::Running ? "running" : "exited"));
  out.put("tool", state.tool);
  if (state.kind == PtyRunState::Kind::Exited) out.put("exit_code", state.exit_code);
  return out.done();
}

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
    return fmt::format("tmux has-session -t {0} 2>/dev/null && exec tmux attach{1} -t {0} || exec tmux new-session -s {0}",
                       q, detach ? " -d" : "");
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
  for (const auto& [name, value] : resources::PTY_ENV->env) command.env(name, value);
  if (theme) {
    auto found = resources::PTY_ENV->themes.find(*theme);
    if (found != resources::PTY_ENV->themes.end()) {
      command.env("COLOR_THEME", *theme);
      command.env("COLORFGBG", found->second.COLORFGBG);
    }
  }
  for (const auto& [name, value] : extra) command.env(name, value);
  command.env_remove("NO_COLOR");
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
  if (r.tmux_session) return bash_wrapper(cd.value_or("") + tool_exec_argv(r.tool, r.tmux_session), r.theme, r.extra_env);
  if (cd || r.tool != PtyTool::Generic)
    return bash_wrapper(cd.value_or("") + "exec " + tool_exec_argv(r.tool, std::nullopt), r.theme, r.extra_env);
  Command command("bash");
  command.arg("-l");
  set_pty_env(command, r.theme, r.extra_env);
  return command;
}

// ---------------------------------------------------------------------------

bool detail::Credits::acquire() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return closed_ || available_ > 0; });
  if (closed_) return false;
  --available_;
  return true;
}

void detail::Credits::release() {
  {
    std::lock_guard lock(mutex_);
    ++available_;
  }
  changed_.notify_one();
}

void detail::Credits::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  changed_.notify_all();
}

// ---------------------------------------------------------------------------

void PtyWriter::write(std::string_view bytes) {
  std::lock_guard lock(mutex_);
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw OsError(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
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

bool any_alive(const std::vector<ProcessInfo>& members) {
  for (const auto& process : members) {
    auto now = process::table::read_process(process.pid);
    if (now && !now->zombie && now->start_time == process.start_time) return true;
  }
  return false;
}

// After the grace period: SIGKILL to whatever of the session is left,
// including processes forked meanwhile.
void kill_session_after_grace(pid_t sid, std::vector<ProcessInfo> hung_up) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + kHangupGrace;
  while (any_alive(hung_up) && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  signal_all(hung_up, SIGKILL);
  for (int round = 0; round < 5; ++round) {
    auto rest = session_members(sid);
    if (rest.empty()) break;
    signal_all(rest, SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::uint32_t exit_code_of(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return static_cast<std::uint32_t>(info.si_status);
  return 128u + static_cast<std::uint32_t>(info.si_status);
}

}  // namespace

PtyChild::PtyChild(process::spawn::Child child, pid_t pid, std::string label)
    : pid_(pid), registry_(process::registry::ChildRegistry::global()) {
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

void PtyChild::wait_exit_for(std::chrono::milliseconds limit) const {
  pollfd fd{pidfd_.get(), POLLIN, 0};
  while (::poll(&fd, 1, static_cast<int>(limit.count())) < 0 && errno == EINTR) {
  }
}

void PtyChild::kill() {
  std::lock_guard lock(mutex_);
  // Reaped by the registry: the session's id may name another session by now.
  if (reaped_) return;
  auto members = session_members(pid_);
  signal_all(members, SIGHUP);
  try {
    std::thread(kill_session_after_grace, pid_, std::move(members)).detach();
  } catch (const std::system_error&) {
    // No thread for the grace period: no grace.
    kill_session_after_grace(pid_, session_members(pid_));
  }
}

// ---------------------------------------------------------------------------

std::optional<OscColorReplies> osc_color_replies(const std::optional<std::string>& theme) {
  if (!theme) return std::nullopt;
  auto found = resources::PTY_ENV->themes.find(*theme);
  if (found == resources::PTY_ENV->themes.end()) return std::nullopt;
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

void name_thread(std::string name) {
  // The kernel keeps 15 bytes of a thread name.
  name.resize(std::min<std::size_t>(name.size(), 15));
  ::pthread_setname_np(::pthread_self(), name.c_str());
}

// "kind=pty label=claude <fields>" at info level.
void log_event(spdlog::logger& log, PtyTool tool, const std::vector<logging::Field>& fields) {
  std::string line = logging::with_fields("kind=pty", {logging::display("label", tool.log_label())});
  for (const auto& f : fields) line.append(" ").append(f.name).append("=").append(f.value);
  log.info("{}", line);
}

void reader_loop(PtyTool tool, Fd reader, StreamSender<Chunk> output, std::optional<OscColorReplies> replies,
                 std::shared_ptr<PtyWriter> writer) {
  name_thread(fmt::format("pty-{}-reader", tool.display_name()));
  std::array<std::uint8_t, kReadChunk> buffer{};
  for (;;) {
    ssize_t n = ::read(reader.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    // EIO once every holder of the slave side has closed it: the end of output.
    if (n <= 0) return;
    if (replies) {
      std::string answer =
          osc_answers(*replies, std::string_view(reinterpret_cast<const char*>(buffer.data()), static_cast<size_t>(n)));
      if (!answer.empty()) {
        try {
          writer->write(answer);
        } catch (const Error&) {
        }
      }
    }
    if (!output.send(Chunk(buffer.begin(), buffer.begin() + n))) return;
  }
}

asio::awaitable<void> apply_resizes(sync::Receiver<PtySize> sizes, int master) {
  for (;;) {
    auto size = co_await sizes.recv();
    if (!size) co_return;
    winsize ws{};
    ws.ws_row = size->rows;
    ws.ws_col = size->cols;
    (void)::ioctl(master, TIOCSWINSZ, &ws);
  }
}

void resize_loop(PtyTool tool, sync::Receiver<PtySize> sizes, Fd master) {
  name_thread(fmt::format("pty-{}-resize", tool.display_name()));
  asio::io_context io;
  asio::co_spawn(io, apply_resizes(std::move(sizes), master.get()), asio::detached);
  io.run();
  // The master side closes here, with the last resize sender gone.
}

void poll_loop(PtyTool tool, std::shared_ptr<PtyChild> child, StreamSender<PtyRunState> states,
               std::shared_ptr<spdlog::logger> log) {
  name_thread(fmt::format("pty-{}-poll", tool.display_name()));
  try {
    auto code = child->try_wait();
    if (!code) {
      if (!states.send(PtyRunState::running(tool))) return;
      while (!code) {
        child->wait_exit_for(std::chrono::seconds(1));
        code = child->try_wait();
      }
    }
    log_event(*log, tool, {logging::display("event", "exited"), logging::display("exit_code", std::to_string(*code))});
    states.send(PtyRunState::exited(tool, *code));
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

template <class F>
std::thread start_thread(std::string_view failure, F&& body) {
  try {
    return std::thread(std::forward<F>(body));
  } catch (const std::system_error&) {
    rethrow_with_context(std::string(failure));
  }
}

}  // namespace

SpawnedPty spawn_pty_with_command(const PtySpawnRequest& request) {
  const PtyTool tool = request.tool;
  Pty pty = open_pty(request.size.value_or(PtySize{}));

  Command command = pty_command(request);
  command.controlling_terminal(pty.slave_path);
  std::shared_ptr<PtyChild> child;
  try {
    auto spawned = command.spawn();
    auto pid = spawned.id();
    if (!pid) throw Error("the child ended before it could be watched");
    child = std::make_shared<PtyChild>(std::move(spawned), *pid, tool.log_label());
  } catch (...) {
    rethrow_with_context("Failed to spawn PTY child process");
  }

  {
    std::vector<logging::Field> fields{logging::display("pid", std::to_string(child->pid())),
                                       logging::display("event", "spawned")};
    if (request.cwd) fields.push_back(logging::debug("cwd", *request.cwd));
    if (request.tmux_session) fields.push_back(logging::debug("tmux", std::string_view(*request.tmux_session)));
    log_event(*logger(), tool, fields);
  }

  Fd reader = dup_master(pty.master, "Failed to clone PTY reader");
  auto writer = std::make_shared<PtyWriter>(dup_master(pty.master, "Failed to take PTY writer"));

  auto [output_tx, output_rx] = stream<Chunk>(kOutputCapacity);
  auto [resize_tx, resize_rx] = sync::channel<PtySize>();
  auto [state_tx, state_rx] = stream<PtyRunState>(kStateCapacity);
  auto replies = osc_color_replies(request.theme);

  try {
    start_thread("failed to spawn PTY reader thread",
                 [tool, reader = std::move(reader), output = std::move(output_tx), replies,
                  writer = replies ? writer : nullptr]() mutable {
                   reader_loop(tool, std::move(reader), std::move(output), replies, std::move(writer));
                 })
        .detach();
    start_thread("failed to spawn PTY resize thread",
                 [tool, sizes = std::move(resize_rx), master = std::move(pty.master)]() mutable {
                   resize_loop(tool, std::move(sizes), std::move(master));
                 })
        .detach();
    start_thread("failed to spawn PTY poll thread",
                 [tool, child, states = std::move(state_tx), log = logger()]() mutable {
                   poll_loop(tool, std::move(child), std::move(states), std::move(log));
                 })
        .detach();
  } catch (...) {
    child->kill();
    throw;
  }
  // pty.slave closes here: from now on only the child's side holds it.
  return SpawnedPty{PtyBridge{std::move(resize_tx), std::move(writer), std::move(child)}, std::move(output_rx),
                    std::move(state_rx)};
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
