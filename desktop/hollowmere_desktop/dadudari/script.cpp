/*
 * Runs an installer item's script and turns its output into a report. run_script builds the
 * command and its environment, run_command_with_cancel runs it as a process group under a time
 * limit while two reader tasks drain its pipes, and read_script_output parses the last line of
 * standard output that starts with "{". report_from_script then joins that result with the item,
 * and apply_manual_guidance may replace it with instructions for the user. The streams are shared
 * with the reader tasks, so the readers have to be stopped before the collected bytes are used.
 */
#include "hollowmere_desktop/dadudari/script.hpp"

#include "common/error.hpp"
#include "common/logging.hpp"
#include "common/plugins.hpp"
#include "common/process/env.hpp"
#include "common/process/kill.hpp"
#include "common/record.hpp"
#include "common/task_group.hpp"
#include "common/unicode.hpp"
#include "hollowmere_desktop/dadudari/redact.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <signal.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <system_error>

namespace hollowmere_desktop::dadudari {

namespace asio = boost::asio;
namespace spawn = common::process::spawn;
namespace kill = common::process::kill;
using Clock = std::chrono::steady_clock;

// Used when the result line is parsed. Only status is required, so {"status":"ok"} is a complete
// result. The status stays a word here and gets its meaning in script_status.
void read_record(const common::record::Value& v, ScriptOutput& out) {
  common::record::Fields("ScriptOutput")
      .req("status", out.status)
      .opt("version", out.found.version)
      .opt("latest_version", out.found.latest_version)
      .opt("path", out.found.path)
      .opt("message", out.found.message)
      .opt("actions", out.found.actions)
      .opt("manual_command", out.found.manual_command)
      .opt("manual_url", out.found.manual_url)
      .no_array_form()
      .read(v);
}

namespace {

// How long the readers may take to end once the pipes are given up.
constexpr std::chrono::milliseconds kReaderStop{200};
// How often the wait for the readers looks again.
constexpr std::chrono::milliseconds kReaderPoll{50};
// The longest time limit kept as given, in seconds (about 31 years).
constexpr std::uint64_t kLongestLimit = 1'000'000'000;

// One output stream, filled by its reader. `bytes` and `dropped` are read
// only once `done` is set or the reader has been stopped.
struct Stream {
  std::string bytes;
  // Sums up all cuts, so that the log can tell how much was lost in total.
  std::uint64_t dropped = 0;
  // Set for real read errors. The end of the pipe and a stopped reader count as normal endings.
  std::optional<boost::system::error_code> failure;
  // Stored last by the reader. A thread that sees it true also sees the bytes written before it.
  std::atomic<bool> done{false};

  // The last kScriptStreamLimit bytes are what counts (a script's result is
  // its last "{" line): older ones go, a MiB at a time so that a flood costs
  // no copy a read.
  void keep_tail() {
    // A buffer of twice the limit plus 100 bytes loses its first limit plus 100 bytes and ends at
    // exactly the limit.
    if (bytes.size() <= kScriptStreamLimit) return;
    const std::size_t cut = bytes.size() - kScriptStreamLimit;
    dropped += cut;
    bytes.erase(0, cut);
  }
};

// Reads a pipe to its end, keeping its last kScriptStreamLimit bytes, so that
// a flood neither fills memory nor blocks the script on a full pipe.
asio::awaitable<void> drain(spawn::Fd fd, std::shared_ptr<Stream> into) {
  // A spawned coroutine lets only terminal cancellation through by default. This makes the pending
  // read stop for the milder kinds as well.
  co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
  auto ex = co_await asio::this_coro::executor;
  // The descriptor takes over the handle from fd and closes it when the coroutine ends.
  asio::posix::stream_descriptor pipe(ex, fd.release());
  std::array<char, 8192> buf;
  for (;;) {
    // as_tuple returns the error as a value instead of throwing it, so the code below can tell a
    // normal end from a failure and still trim the buffer and set done.
    auto [ec, n] = co_await pipe.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    into->bytes.append(buf.data(), n);
    // Waiting for twice the limit means that each cut frees at least a full limit's worth, at the
    // price of a buffer that can grow to nearly twice the limit plus one 8192-byte read.
    if (into->bytes.size() >= 2 * kScriptStreamLimit) into->keep_tail();
    if (ec) {
      if (ec != asio::error::eof && ec != asio::error::operation_aborted) into->failure = ec;
      break;
    }
  }
  // The loop can end with anything below twice the limit in the buffer, so the final size is
  // settled here, before done is set.
  into->keep_tail();
  into->done.store(true);
}

// Reads the size of the kept bytes, so it has to run before they are moved into the result.
void log_dropped(const Stream& stream, std::string_view name) {
  if (stream.dropped == 0) return;
  common::logging::get("hollowmere_desktop::dadudari")
      ->warn("{}",
             common::logging::with_fields("dadudari script output cut to its last bytes",
                                          {common::logging::display("stream", std::string(name)),
                                           common::logging::display("kept_bytes", std::to_string(stream.bytes.size())),
                                           common::logging::display("dropped_bytes", std::to_string(stream.dropped))}));
}

asio::awaitable<void> sleep_for(asio::steady_timer& timer, std::chrono::milliseconds how_long) {
  timer.expires_after(how_long);
  co_await timer.async_wait(asio::use_awaitable);
}

// A run left early (its caller cancelled it) kills the group while the
// leader is unreaped, so that nothing of the script outlives the run.
struct GroupKillOnLeave {
  // Refers to the child without owning it, so the guard has to be declared after the child and is
  // destroyed before it.
  kill::TreeKillableChild& child;
  ~GroupKillOnLeave() {
    // A negative number makes kill signal the whole process group. The id test skips a leader that
    // has been reaped, since its number may by then belong to another process.
    if (child.pid && child.child.id()) ::kill(-*child.pid, SIGKILL);
  }
};

// Turns a stored read error into an exception, with the system's message as the nested cause.
void check_stream(const Stream& stream, std::string_view name) {
  if (stream.failure)
    throw common::Error("reading dadudari " + std::string(name),
                        std::make_exception_ptr(common::Error(stream.failure->message())));
}

std::string_view trim_left(std::string_view line) {
  const auto first = line.find_first_not_of(" \t\n\v\f\r");
  return first == std::string_view::npos ? std::string_view() : line.substr(first);
}

bool is_blank(std::string_view text) { return trim_left(text).empty(); }

// The last line that begins with "{" after leading white space, found from
// the end without splitting the whole output.
std::optional<std::string_view> result_line(std::string_view out) {
  std::size_t end = out.size();
  // Example: "log\n{\"a\":1}\r\nbye\n" has 17 bytes. The final line end is left out, "bye" is
  // tried and rejected, then the line before it loses its "\r" and is returned.
  if (end > 0 && out[end - 1] == '\n') --end;  // a final line end opens no line of its own
  for (;;) {
    // Searches backwards from the byte before end. The test for 0 keeps end - 1 from wrapping
    // around on empty input or an empty first line.
    const std::size_t newline = end == 0 ? std::string_view::npos : out.rfind('\n', end - 1);
    const std::size_t start = newline == std::string_view::npos ? 0 : newline + 1;
    std::string_view line = out.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (trim_left(line).starts_with('{')) return line;
    // The line that starts at 0 was the last one to try.
    if (start == 0) return std::nullopt;
    end = start - 1;
  }
}

std::string env_text(bool value) { return value ? "true" : "false"; }

}  // namespace

// Polls the child instead of waiting on it, so that one loop can watch the cancel flag, the clock
// and the exit together. Errors found on the way are stored and thrown at the end, after the group
// has been ended and the readers stopped.
asio::awaitable<CommandOutput> run_command_with_cancel(spawn::Command command, std::chrono::milliseconds timeout,
                                                       CancelFlag cancel) {
  command.set_stdout(spawn::Stdio::Pipe).set_stderr(spawn::Stdio::Pipe);
  std::optional<kill::TreeKillableChild> started;
  try {
    started.emplace(kill::spawn_tree_killable(command));
  } catch (...) {
    common::rethrow_with_context("spawning dadudari script");
  }
  kill::TreeKillableChild& child = *started;
  // From here on, any early way out ends the script, including the two throws just below and a
  // cancelled wait in the loop.
  GroupKillOnLeave guard{child};
  auto out_fd = child.child.take_stdout();
  auto err_fd = child.child.take_stderr();
  if (!out_fd) throw common::Error("dadudari script stdout was not captured");
  if (!err_fd) throw common::Error("dadudari script stderr was not captured");

  auto ex = co_await asio::this_coro::executor;
  auto out = std::make_shared<Stream>();
  auto err = std::make_shared<Stream>();
  // Both pipes are read at the same time as the script runs. If one were left until later, a
  // script that filled it would block and never exit.
  common::TaskGroup readers(ex, "dadudari script readers");
  readers.spawn(drain(std::move(out_fd), out));
  readers.spawn(drain(std::move(err_fd), err));
  asio::steady_timer timer(ex);
  const auto start = Clock::now();

  std::optional<spawn::ExitStatus> status;
  // Kept as a pointer because co_await is not allowed inside a catch handler, and ending the tree
  // has to be awaited.
  std::exception_ptr failure;
  for (;;) {
    // The order sets which reason wins: cancel, then the time limit, then the exit. A script that
    // finishes between two polls but past the limit is still reported as timed out, and a limit of
    // zero fails before the first look at the child.
    if (cancel && cancel->load()) {
      failure = std::make_exception_ptr(common::Error("cancelled"));
      break;
    }
    if (Clock::now() - start >= timeout) {
      failure = std::make_exception_ptr(common::Error("dadudari script timed out"));
      break;
    }
    try {
      status = child.try_wait();
    } catch (...) {
      failure = std::make_exception_ptr(common::Error("polling dadudari script", std::current_exception()));
    }
    if (status || failure) break;
    co_await sleep_for(timer, kScriptPoll);
  }

  if (failure) {
    try {
      co_await child.terminate_tree();
    } catch (const std::exception&) {
      // The run ends with its own reason, whatever the signals ran into.
    }
  } else {
    // The script itself has exited, but a process it started may still hold the write end of a
    // pipe, and then the reader sees no end. The wait is therefore bounded, and what has arrived
    // by then is what counts.
    const auto give_up = Clock::now() + kScriptReaderGrace;
    while (!(out->done.load() && err->done.load()) && Clock::now() < give_up) co_await sleep_for(timer, kReaderPoll);
    // Comes after the grace period, so that processes left in the group had time to finish their
    // output.
    co_await kill::end_group_after_exit(child);
  }
  // After this the readers no longer touch the streams, which the calls below read and move
  // without a lock.
  co_await readers.stop(kReaderStop);
  log_dropped(*out, "stdout");
  log_dropped(*err, "stderr");
  if (failure) std::rethrow_exception(failure);
  check_stream(*out, "stdout");
  check_stream(*err, "stderr");
  // The loop ends with either a status or a failure, and failures were thrown above, so status is
  // set here. A non-zero exit is not an error at this level.
  co_return CommandOutput{*status, std::move(out->bytes), std::move(err->bytes)};
}

// Has to run after the command's environment was cleared and refilled, or its values would be
// lost.
void apply_dadudari_env(spawn::Command& command, const Manifest& manifest, const DadudariPaths& paths,
                        const DadudariItem& item, const DadudariChoices& choices) {
  std::error_code ignored;
  // A directory that cannot be created is no reason to stop here, so the error is dropped.
  std::filesystem::create_directories(paths.cache_dir, ignored);
  const SourceConfig& source = resolve_source(manifest.sources, choices.source);
  // An item counts as managed for the script only if it is marked so, belongs to a plugin and the
  // managed mode is chosen.
  const bool item_managed = item.managed && item.plugin_dependency && is_managed_mode(choices);
  // An install script alone is not enough. An unmanaged item that has one gives "true", while a
  // managed item outside the managed mode gives "false".
  const bool can_install = item.install && (!item.managed || item_managed);
  command.env("DADUDARI_HOME", paths.home.string());
  command.env("DADUDARI_ROOT", paths.root.string());
  command.env("DADUDARI_CACHE_DIR", paths.cache_dir.string());
  command.env("DADUDARI_SOURCE", choices.source);
  command.env("DADUDARI_ITEM_MANAGED", env_text(item_managed));
  command.env("DADUDARI_NPM_REGISTRY", source.npm_registry);
  command.env("DADUDARI_NODE_INDEX_URL", source.node_index);
  command.env("DADUDARI_NODE_DIST_BASE", source.node_dist);
  command.env("DADUDARI_CAN_INSTALL", env_text(can_install));
  command.env("DADUDARI_ITEM_ID", item.id);
  // Values the item does not have are left unset instead of empty, so a script can tell the two
  // apart.
  if (item.min_version) command.env("DADUDARI_MIN_VERSION", *item.min_version);
  if (item.program) command.env("DADUDARI_PROGRAM", *item.program);
  if (item.version_arg) command.env("DADUDARI_VERSION_ARG", *item.version_arg);
  if (item.npm_package) command.env("DADUDARI_NPM_PACKAGE", *item.npm_package);
  if (item.plugin_dependency) {
    const auto dir = common::plugins::user_plugin_dependency_dir(*item.plugin_dependency);
    // Creates the plugin's directory as well, as the parent of "bin".
    std::filesystem::create_directories(dir / "bin", ignored);
    command.env("DADUDARI_PLUGIN_DIR", dir.string());
    command.env("DADUDARI_PLUGIN_BIN_DIR", (dir / "bin").string());
  }
}

// Follows the platform that was asked for, not the one the program was built for.
spawn::Command script_command(std::string_view platform, const std::filesystem::path& script,
                              const std::vector<std::string>& args) {
  if (platform == "windows") {
    spawn::Command command("powershell.exe");
    // PowerShell passes everything after -File and the path on to the script, so the script's own
    // arguments have to come last.
    command.args({"-NoProfile", "-ExecutionPolicy", "Bypass", "-File", script.string()});
    command.args(args);
    return command;
  }
  spawn::Command command("sh");
  // The file is handed to sh as an argument, so it needs neither the executable bit nor an
  // interpreter line.
  command.arg(script.string());
  command.args(args);
  return command;
}

// Both streams are decoded with bad bytes replaced, so stray bytes in a log line do not cost the
// result. Text quoted from the script in an error goes through redaction with the given keys
// first.
ScriptOutput read_script_output(std::string_view out_bytes, std::string_view err_bytes,
                                const std::vector<std::string>& keys) {
  const std::string out = common::unicode::from_utf8_lossy(out_bytes);
  const std::string err = common::unicode::from_utf8_lossy(err_bytes);
  const auto line = result_line(out);
  if (!line) {
    if (is_blank(err)) throw common::Error("script did not emit JSON");
    throw common::Error("script did not emit JSON: " + redact(err, keys));
  }
  try {
    // The line is a view into out, which therefore has to stay alive until parsing is over.
    return common::record::from_text<ScriptOutput>(*line);
  } catch (const std::exception& e) {
    // The reader's complaint may quote a value of the line.
    throw common::Error("parsing script JSON: " + redact_and_cut(*line, keys, kQuotedLineLimit),
                        std::make_exception_ptr(common::Error(redact(e.what(), keys))));
  }
}

// The references are used across the wait, so the caller must keep them alive until the coroutine
// ends. Failures are thrown as exceptions, and a report is made of them by the caller.
asio::awaitable<ScriptOutput> run_script(const Manifest& manifest, const DadudariPaths& paths, const DadudariItem& item,
                                         const DadudariChoices& choices, const PlatformScript& script,
                                         std::string platform, std::string relative_path, CancelFlag cancel) {
  const std::filesystem::path resolved = paths.root / relative_path;
  std::error_code ec;
  const auto found = std::filesystem::status(resolved, ec);
  // A path whose state cannot be read is treated like one that does not exist.
  if (ec || !std::filesystem::exists(found)) throw common::Error("script not found: " + resolved.string());

  spawn::Command command = script_command(platform, resolved, script.args);
  // The script sees the user's environment, but only the installer's own
  // DADUDARI_* values: one left over in the user's shell must not pose as ours.
  spawn::EnvMap inherited = common::process::env::enriched_env();
  std::erase_if(inherited, [](const auto& entry) { return entry.first.starts_with("DADUDARI_"); });
  // Clearing comes first. Without it the child would also inherit this process's own variables,
  // including those just filtered out.
  command.env_clear().envs(inherited);
  apply_dadudari_env(command, manifest, paths, item, choices);
  // Our scripts never read input; the program's own standard input is not theirs.
  command.set_stdin(spawn::Stdio::Null);

  // A limit past any run's life stands for none; the clamp keeps it from
  // overflowing in milliseconds.
  const auto limit = std::chrono::seconds(std::min<std::uint64_t>(manifest.runner.default_timeout_secs, kLongestLimit));
  std::optional<CommandOutput> output;
  std::exception_ptr failure;
  try {
    auto run = run_command_with_cancel(std::move(command), limit, std::move(cancel));
    output = co_await std::move(run);
  } catch (...) {
    // The cause, such as a timeout or a cancel, stays nested below the message added here.
    failure = std::current_exception();
  }
  if (failure) throw common::Error("running dadudari script", failure);
  // The exit status is not consulted: a script that printed a valid result line and then exited
  // with an error still counts by that line.
  ScriptOutput verdict = read_script_output(output->out, output->err, manifest.runner.log_redact_keys);
  co_return verdict;
}

// The match is exact and case-sensitive, so "OK" or an unknown word gives Error instead of being
// taken for success.
DadudariItemStatus script_status(std::string_view word) {
  if (word == "ok") return DadudariItemStatus::Ok;
  if (word == "missing") return DadudariItemStatus::Missing;
  if (word == "outdated") return DadudariItemStatus::Outdated;
  if (word == "broken") return DadudariItemStatus::Broken;
  if (word == "needs_config") return DadudariItemStatus::NeedsConfig;
  if (word == "blocked") return DadudariItemStatus::Blocked;
  if (word == "skipped") return DadudariItemStatus::Skipped;
  return DadudariItemStatus::Error;
}

DadudariItemReport report_from_script(const DadudariItem& item, ScriptOutput output) {
  DadudariItemReport report = base_report(item);
  report.status = script_status(output.status);
  // Replaces the findings as a whole, so the message, version and actions come from the script,
  // while the rest of the report comes from the item.
  report.found = std::move(output.found);
  return report;
}

// Some tools have to be installed by the user. For those, a result that calls for work is
// rewritten to say what to do and where. Other items, and results such as Ok or Error, pass
// through unchanged.
DadudariItemReport apply_manual_guidance(DadudariItemReport report, const DadudariItem& item,
                                         const DadudariChoices& choices) {
  using S = DadudariItemStatus;
  if (report.status != S::Missing && report.status != S::Outdated && report.status != S::Broken &&
      report.status != S::Blocked)
    return report;
  std::string message;
  std::string page;
  if (item.id == "essentials.git") {
    message = "Install Git, then scan again.";
    page = "https://git-scm.com/downloads";
  } else if (item.id == "essentials.node") {
    // An item with min_version "20.1.0" asks for Node.js 20.1.0 or newer. The fixed number is used
    // when the item names none.
    message = "Install Node.js " + item.min_version.value_or("22.0.0") +
              " or newer. The Node.js installer includes npm. Then scan again.";
    page = "https://nodejs.org/en/download";
  } else if (item.id == "tunnels.tailscale.binary") {
    message = "Install Tailscale, sign in to your tailnet, then scan again.";
    page = "https://tailscale.com/download";
  } else if (item.id == "tunnels.cloudflare.binary" && !is_managed_mode(choices)) {
    // In the managed mode this item keeps the script's own report.
    message = "Install cloudflared on this computer, then scan again.";
    page = "https://developers.cloudflare.com/cloudflare-one/connections/connect-networks/downloads/";
  } else {
    return report;
  }
  // A missing Git thus ends as Blocked with the single action "manual", which replaces any
  // "install" action from the script. A version or path the script found stays in the report.
  report.status = S::Blocked;
  report.found.message = std::move(message);
  report.found.actions = {"manual"};
  // A command suggested by the script would compete with the page given below.
  report.found.manual_command.reset();
  report.found.manual_url = std::move(page);
  return report;
}

}  // namespace hollowmere_desktop::dadudari
