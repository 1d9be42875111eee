/*
 * Runs hm-launch on a freshly written profile file and turns its early failure into an exception.
 * The blocking pool serializes the plan, writes the file and finds the program; then three waits
 * race: the child's exit, a time limit and the reading of standard error. The file has one owner
 * at a time: the spawning coroutine removes it once it has seen the exit, otherwise child, pipe
 * and file pass together to a watching task. If that task is refused, the file is removed at once.
 */
#include "hollowmere_desktop/profiles/launcher/hm_launch.hpp"

#include "common/blocking.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "common/logging.hpp"
#include "common/process/spawn.hpp"
#include "common/random.hpp"
#include "common/sidecar.hpp"
#include "common/unicode.hpp"
#include "hm_launcher/platform.hpp"
#include "hollowmere_desktop/profiles/terminal.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <cerrno>
#include <map>

namespace hollowmere_desktop::profiles::launcher::hm_launch {
namespace {

namespace asio = boost::asio;
namespace spawn_ns = common::process::spawn;
using common::Json;
using namespace boost::asio::experimental::awaitable_operators;

auto hm_launch_logger() { return common::logging::get("hollowmere_desktop"); }

Json optional_text(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

Json optional_path(const std::optional<std::filesystem::path>& value) {
  return value ? Json(value->string()) : Json(nullptr);
}

// Formats arguments for the log as JSON strings, so that {"a b", "c"} reads ["a b", "c"] and an
// argument with a space stays recognizable. The replace handler keeps a byte that is not UTF-8
// from throwing and ending the launch over a log line.
std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += Json(items[i]).dump(-1, ' ', false, Json::error_handler_t::replace);
  }
  return out + "]";
}

// For failure paths: the error already being reported must stay the one the caller sees, so a
// failed removal is dropped.
void remove_quietly(const std::filesystem::path& file) {
  std::error_code ignored;
  std::filesystem::remove(file, ignored);
}

// A file that is already gone is no error to std::filesystem::remove, so the warning appears just
// when a file holding keys may have stayed behind.
void remove_logged(const std::filesystem::path& file) {
  std::error_code error;
  std::filesystem::remove(file, error);
  if (error) hm_launch_logger()->warn("[launcher] remove launch profile {} failed: {}", file.string(), error.message());
}

// Reads what hm-launch prints on standard error until it closes the pipe,
// keeping the first kStderrLimit bytes, then waits until the caller is done:
// the terminal hm-launch starts may keep the pipe open long after.
asio::awaitable<void> collect_stderr(asio::posix::stream_descriptor& pipe, std::string& text) {
  // A coroutine reacts by default to terminal cancellation alone; this lets partial and total
  // requests end its waits too. Each operand of the race runs as a coroutine of its own, so each
  // one sets it.
  co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
  std::array<char, 4096> buffer{};
  for (;;) {
    // as_tuple returns end of file or a read error as a value, so either simply ends the loop.
    auto [error, n] = co_await pipe.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    // Past the limit the loop still reads and discards, so hm-launch does not block on a full
    // pipe. With 16000 bytes kept, a read of 4096 adds min(4096, 16384 - 16000) = 384.
    if (n > 0 && text.size() < kStderrLimit) text.append(buffer.data(), std::min(n, kStderrLimit - text.size()));
    if (error) break;
  }
  const auto executor = co_await asio::this_coro::executor;
  // Returning here would win the race, and the caller, finding no exit status, would give the
  // child to the watch although it may be about to exit.
  asio::steady_timer forever(executor, asio::steady_timer::time_point::max());
  co_await forever.async_wait(asio::use_awaitable);
}

// What is still in the pipe once hm-launch has exited, without waiting.
void drain(int fd, std::string& text) {
  // Without O_NONBLOCK the read could hold this thread for as long as the started terminal keeps
  // the write end open. If the flag cannot be set, nothing is read.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return;
  std::array<char, 4096> buffer{};
  while (text.size() < kStderrLimit) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    // Zero is end of file, and a negative result includes EAGAIN for an empty pipe; both end the
    // drain with what was gathered so far.
    if (n <= 0) break;
    text.append(buffer.data(), std::min(static_cast<std::size_t>(n), kStderrLimit - text.size()));
  }
}

// The child is only borrowed: when the time limit wins, this wait is cancelled and the caller can
// still move the Child into the watch.
asio::awaitable<spawn_ns::ExitStatus> exit_of(spawn_ns::Child& child) {
  co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
  spawn_ns::ExitStatus status = co_await child.async_wait();
  co_return status;
}

asio::awaitable<void> limit(std::chrono::steady_clock::duration wait) {
  co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, wait);
  co_await timer.async_wait(asio::use_awaitable);
}

// A hm-launch still running after kExitWait: its file goes when it exits,
// or when the owner's group stops at the program's exit. Its standard error
// stays open meanwhile, so that a late report does not end it with SIGPIPE.
asio::awaitable<void> watch(spawn_ns::Child child, std::filesystem::path file, pid_t pid,
                            asio::posix::stream_descriptor err) {
  try {
    co_await child.async_wait();
  } catch (const boost::system::system_error& e) {
    // An aborted wait is the normal sign that the owner's group is stopping, so it is not logged.
    if (e.code() != asio::error::operation_aborted)
      hm_launch_logger()->warn("[launcher] wait for hm-launch pid={} failed: {}", pid, e.what());
  } catch (const std::exception& e) {
    hm_launch_logger()->warn("[launcher] wait for hm-launch pid={} failed: {}", pid, e.what());
  }
  // Both handlers fall through to here, so the file is also removed after a cancelled or failed
  // wait.
  boost::system::error_code ignored;
  err.close(ignored);
  remove_logged(file);
}

struct Prepared {
  std::filesystem::path file;
  std::filesystem::path launcher;
};

Prepared prepare(const LaunchPlan& plan, const LaunchContext& context) {
  // The text is complete before the file is created, so a plan that cannot be serialized leaves
  // nothing on disk.
  const std::string text = profile_text(plan, context, terminal::read_preference());
  Prepared out;
  out.file = write_profile_file(hm_launcher::platform::launch_profile_dir(), text);
  try {
    out.launcher = common::sidecar::find(kLauncherProgram, kLauncherOverrideVar);
  } catch (...) {
    // The file exists by now and its path has not been returned to anyone, so a failed search has
    // to delete it here.
    remove_quietly(out.file);
    throw;
  }
  return out;
}

}  // namespace

LaunchContext LaunchContext::profile(const ProfileDef& profile, std::string_view target,
                                     std::optional<std::string> session) {
  return {std::string(target), profile.id, std::string(target), std::move(session)};
}

// Both empty members become null in the record and "<direct>" in the log; the agent alone then
// says what is started.
LaunchContext LaunchContext::direct(std::string_view target, std::optional<std::string> session) {
  return {std::string(target), std::nullopt, std::nullopt, std::move(session)};
}

std::string profile_text(const LaunchPlan& plan, const LaunchContext& context, hm_launcher::TerminalChoice terminal) {
  // The last of a name wins, and the members come out in byte order.
  std::map<std::string, std::string> env;
  for (const auto& [name, value] : plan.env) env[name] = value;
  Json env_json = Json::object();
  for (const auto& [name, value] : env) env_json[name] = value;
  Json args = Json::array();
  for (const auto& arg : plan.args) args.push_back(arg);
  Json cleanup = Json::array();
  for (const auto& path : plan.cleanup_paths) cleanup.push_back(path.string());

  Json record = Json::object();
  record["schemaVersion"] = 1;
  record["id"] = optional_text(context.profile_id);
  record["agent"] = context.agent;
  record["profileId"] = optional_text(context.profile_id);
  record["launchTarget"] = optional_text(context.launch_target);
  record["workspace"] = plan.cwd.string();
  record["sessionId"] = optional_text(context.session_id);
  record["terminal"] = std::string(hm_launcher::terminal_id(terminal));
  record["command"] = plan.command;
  record["executablePath"] = nullptr;
  record["windowsExecutablePath"] = optional_path(plan.windows_executable_path);
  record["windowLabel"] = plan.title;
  record["env"] = std::move(env_json);
  record["args"] = Json{{"native", std::move(args)}};
  record["cleanupPaths"] = std::move(cleanup);
  record["macosAppProbe"] = optional_text(plan.macos_app_probe);
  record["windowsProcessProbe"] = optional_text(plan.windows_process_probe);
  try {
    // Unlike the dump for the log, this one is strict: a byte that is not UTF-8 throws instead of
    // being silently replaced in a path, argument or variable.
    return record.dump();
  } catch (const std::exception&) {
    common::rethrow_with_context("serialize hm-launch profile");
  }
}

std::filesystem::path write_profile_file(const std::filesystem::path& dir, std::string_view text) {
  const std::filesystem::path file = dir / ("profile-" + common::random::uuid_v4() + ".json");
  const std::string context = "write " + file.string();
  // The mode applies from creation on, so the keys are at no moment readable by other users, and
  // O_CLOEXEC keeps the descriptor out of programs started meanwhile.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) common::throw_os_error(context, errno);
  std::string_view rest = text;
  int error = 0;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that returns 0 sets no errno, so EIO stands in for it.
      error = n < 0 ? errno : EIO;
      break;
    }
    // A write may take only part of the text; the loop goes on with the remainder.
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // An earlier write error takes precedence over one from close. EINTR is ignored because Linux
  // has released the descriptor even then.
  if (::close(fd) != 0 && error == 0 && errno != EINTR) error = errno;
  if (error != 0) {
    remove_quietly(file);
    common::throw_os_error(context, error);
  }
  return file;
}

// For example "hm-launch: no terminal found\n\nCaused by:\n  ..." gives "no terminal found".
std::string launcher_message(std::string_view stderr_text) {
  std::string_view text = stderr_text;
  if (const auto causes = text.find("\n\nCaused by:"); causes != std::string_view::npos) text = text.substr(0, causes);
  text = common::unicode::trim(text);
  constexpr std::string_view kPrefix = "hm-launch: ";
  if (text.starts_with(kPrefix)) text.remove_prefix(kPrefix.size());
  // The conversion is lossy because the size limit may have cut the text in the middle of a
  // character.
  return common::unicode::from_utf8_lossy(common::unicode::trim(text));
}

asio::awaitable<void> spawn(LaunchPlan plan, LaunchContext context, KeepWatching keep_watching) {
  // Copies are captured because the plan and context are still needed for the log line below.
  auto work = [plan, context] { return prepare(plan, context); };
  Prepared prepared = co_await common::blocking::run(std::move(work));
  const std::filesystem::path file = prepared.file;
  const std::filesystem::path launcher = prepared.launcher;
  hm_launch_logger()->info(
      "[launcher] invoking hm-launch path={} profile={} agent={} profile_id={} launch_target={} command={} args={} "
      "workspace={}",
      launcher.string(), file.string(), context.agent, context.profile_id.value_or("<direct>"),
      context.launch_target.value_or("<direct>"), plan.command.empty() ? "<default>" : plan.command,
      quoted_list(plan.args), plan.cwd.empty() ? std::string("<default>") : plan.cwd.string());

  std::optional<spawn_ns::Child> child;
  try {
    spawn_ns::Command command(launcher.string());
    command.arg("--profile-path")
        .arg(file.string())
        .set_stdin(spawn_ns::Stdio::Null)
        .set_stdout(spawn_ns::Stdio::Null)
        .set_stderr(spawn_ns::Stdio::Pipe);
    child.emplace(command.spawn());
  } catch (...) {
    remove_quietly(file);
    common::rethrow_with_context("invoke hm-launch at " + launcher.string());
  }
  const pid_t pid = child->id().value_or(0);
  hm_launch_logger()->info("[launcher] hm-launch spawned pid={}", pid);

  spawn_ns::Fd err_fd = child->take_stderr();
  const auto executor = co_await asio::this_coro::executor;
  // release() passes the descriptor to the stream, which closes it from now on.
  asio::posix::stream_descriptor pipe(executor, err_fd.release());
  std::string err_text;
  std::optional<spawn_ns::ExitStatus> status;
  try {
    // Index 0 means the exit was seen; with any other winner the status stays empty.
    auto outcome = co_await (exit_of(*child) || limit(kExitWait) || collect_stderr(pipe, err_text));
    if (outcome.index() == 0) status = std::get<0>(outcome);
  } catch (...) {
    // Cancelled (the program is ending) or the wait failed: the launcher
    // runs on, its file is left to the watch.
    if (!keep_watching(watch(std::move(*child), file, pid, std::move(pipe)))) remove_quietly(file);
    throw;
  }
  if (!status) {
    // Still running after the limit counts as started, not as failed. A refused watch means the
    // owner is ending, so the file goes now even though hm-launch still runs.
    if (!keep_watching(watch(std::move(*child), file, pid, std::move(pipe)))) remove_quietly(file);
    co_return;
  }
  // The race ends as soon as the exit is seen, so the end of the error report may still lie unread
  // in the pipe.
  drain(pipe.native_handle(), err_text);
  // Removed before the status is looked at, so success and failure both leave no file.
  remove_logged(file);
  if (status->success()) co_return;
  std::string message = launcher_message(err_text);
  if (message.empty()) message = "hm-launch failed with " + status->describe();
  throw common::Error(message);
}

}  // namespace hollowmere_desktop::profiles::launcher::hm_launch
