#include "common/process/run.hpp"

#include "common/error.hpp"
#include "common/process/kill.hpp"
#include "common/task_group.hpp"
#include "common/unicode.hpp"

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <signal.h>

#include <algorithm>
#include <array>
#include <deque>
#include <memory>
#include <mutex>
#include <variant>

namespace common::process::run {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kReadBuffer = 8 * 1024;
// The longest streamed line, as a supervised child's standard error lines.
constexpr std::size_t kMaxStreamedLine = 64 * 1024;
// How long the pipes may stay open after the child ended (a grandchild can
// hold them) before the result is given without the rest. npm's last lines
// (its error report) come in this time.
constexpr std::chrono::seconds kDrainLimit{2};
// How long the line readers may take to end once asked (they end at once).
constexpr std::chrono::milliseconds kReaderStopGrace{200};

// A stream of a captured run went past kCaptureLimit.
struct Overflow : std::exception {};

// Reads a pipe to its end (or first error) into `out`. Throws Overflow, with
// `out` cut to the limit, once the stream holds more.
asio::awaitable<void> read_all(spawn::Fd fd, std::string& out, std::size_t limit) {
  if (!fd) co_return;
  auto ex = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor pipe(ex, fd.release());
  std::array<char, kReadBuffer> buf;
  for (;;) {
    // Never more than one byte past the limit.
    const std::size_t room = std::min(buf.size(), limit + 1 - out.size());
    auto [ec, n] = co_await pipe.async_read_some(asio::buffer(buf.data(), room), asio::as_tuple(asio::use_awaitable));
    out.append(buf.data(), n);
    if (out.size() > limit) {
      out.resize(limit);
      throw Overflow();
    }
    if (ec) co_return;
  }
}

// The exit status once both streams ended and the child exited; none when a
// stream went past its limit first.
asio::awaitable<std::optional<spawn::ExitStatus>> collect(spawn::Child& child, spawn::Fd out, spawn::Fd err,
                                                          std::string& out_text, std::string& err_text,
                                                          std::size_t limit) {
  try {
    auto reads = read_all(std::move(out), out_text, limit) && read_all(std::move(err), err_text, limit);
    co_await std::move(reads);
  } catch (const Overflow&) {
    co_return std::nullopt;
  }
  auto wait = child.async_wait();
  auto status = co_await std::move(wait);
  co_return status;
}

// SIGKILL to the group while its leader is unreaped: its id cannot name
// another group until then.
void kill_group_if_unreaped(kill::TreeKillableChild& child) noexcept {
  if (!child.pid || !child.child.id()) return;
  try {
    kill::signal_process_group(*child.pid, SIGKILL);
  } catch (const Error&) {
  }
}

// A run left with its child unreaped (its caller cancelled it, or a wait
// failed) kills the group; the dropped child then passes to the reaper.
struct GroupGuard {
  kill::TreeKillableChild& child;
  ~GroupGuard() { kill_group_if_unreaped(child); }
};

asio::awaitable<void> sleep_until(asio::steady_timer& timer, Clock::time_point when) {
  timer.expires_at(when);
  co_await timer.async_wait(asio::use_awaitable);
}

// Ends the group; what that itself runs into changes nothing for the caller,
// and an interrupted grace period still ends in SIGKILL.
asio::awaitable<void> stop(kill::TreeKillableChild& child, Ending ending = Ending::Terminate) {
  try {
    if (ending == Ending::Terminate) {
      co_await child.terminate_tree();
    } else {
      kill_group_if_unreaped(child);
      co_await child.child.async_wait();
    }
  } catch (const std::exception&) {
  }
  kill_group_if_unreaped(child);
}

struct Line {
  bool is_stdout;
  std::string text;
};

// The lines of both readers in arrival order, unbounded, with a doorbell the
// readers ring after every change. The waiting side takes lines out only
// itself, so a wait that loses a race with the timer loses no line.
struct LineQueue {
  explicit LineQueue(const asio::any_io_executor& ex) : bell(ex, 1) {}

  void push(Line line) {
    {
      std::lock_guard lock(mutex);
      lines.push_back(std::move(line));
    }
    bell.try_send(boost::system::error_code{});
  }
  void writer_done() {
    {
      std::lock_guard lock(mutex);
      --writers;
    }
    bell.try_send(boost::system::error_code{});
  }
  std::optional<Line> pop() {
    std::lock_guard lock(mutex);
    if (lines.empty()) return std::nullopt;
    std::optional<Line> line(std::move(lines.front()));
    lines.pop_front();
    return line;
  }
  // Both readers have stopped and everything they queued was taken.
  bool finished() {
    std::lock_guard lock(mutex);
    return writers == 0 && lines.empty();
  }

  std::mutex mutex;
  std::deque<Line> lines;
  int writers = 0;
  asio::experimental::concurrent_channel<void(boost::system::error_code)> bell;
};

// One stream, line by line, into the queue. Ends at the end of the pipe, a
// read error, or a line that is not UTF-8.
asio::awaitable<void> read_lines(spawn::Fd fd, bool is_stdout, std::shared_ptr<LineQueue> queue) {
  // A stop of the readers' group ends the read at once.
  co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
  auto ex = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor pipe(ex, fd.release());
  std::array<char, kReadBuffer> buf;
  std::string pending;
  bool valid = true;
  for (;;) {
    auto [ec, n] = co_await pipe.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    pending.append(buf.data(), n);
    std::size_t start = 0;
    for (auto nl = pending.find('\n'); valid && nl != std::string::npos; nl = pending.find('\n', start)) {
      std::string line = pending.substr(start, nl - start);
      start = nl + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      valid = unicode::is_valid_utf8(line);
      if (valid) queue->push(Line{is_stdout, std::move(line)});
    }
    pending.erase(0, start);
    // A child writing without line feeds holds no more than this: the rest
    // of such a line comes on as further lines.
    if (valid && pending.size() > kMaxStreamedLine) {
      // Cut before a character, not inside one.
      std::size_t cut = kMaxStreamedLine;
      while (cut > kMaxStreamedLine - 3 && (static_cast<unsigned char>(pending[cut]) & 0xC0) == 0x80) --cut;
      std::string piece = pending.substr(0, cut);
      pending.erase(0, cut);
      valid = unicode::is_valid_utf8(piece);
      if (valid) queue->push(Line{is_stdout, std::move(piece)});
    }
    if (ec || !valid) break;
  }
  if (valid && !pending.empty() && unicode::is_valid_utf8(pending)) queue->push(Line{is_stdout, std::move(pending)});
  queue->writer_done();
}

}  // namespace

TimedOut::TimedOut(std::chrono::seconds after)
    : Error(fmt::format("timed out after {} seconds", after.count())), after_(after) {}

asio::awaitable<std::optional<Captured>> captured(spawn::Command command,
                                                  std::optional<std::chrono::milliseconds> limit, Ending ending,
                                                  std::size_t capture_limit) {
  command.set_stdout(spawn::Stdio::Pipe).set_stderr(spawn::Stdio::Pipe);
  auto child = kill::spawn_tree_killable(command);
  GroupGuard guard{child};
  auto out = child.child.take_stdout();
  auto err = child.child.take_stderr();
  std::string out_text;
  std::string err_text;
  auto body = collect(child.child, std::move(out), std::move(err), out_text, err_text, capture_limit);
  std::optional<spawn::ExitStatus> status;
  if (!limit) {
    status = co_await std::move(body);
  } else {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex);
    auto race = std::move(body) || sleep_until(timer, Clock::now() + *limit);
    auto result = co_await std::move(race);
    if (result.index() == 1) {
      co_await stop(child, ending);
      co_return std::nullopt;
    }
    status = std::get<0>(result);
  }
  const bool truncated = !status;
  if (truncated) {
    // A flood is not read to its end: the group goes, with what it printed so far.
    co_await stop(child, ending);
    status = child.try_wait();
  }
  co_return Captured{status.value_or(spawn::ExitStatus::killed(SIGKILL)), std::move(out_text), std::move(err_text),
                     truncated};
}

namespace {

// Until a reader rings or the timer fires.
asio::awaitable<void> wake_on(LineQueue& queue, asio::steady_timer& timer) {
  auto wake = asio::experimental::make_parallel_group(queue.bell.async_receive(asio::deferred),
                                                      timer.async_wait(asio::deferred))
                  .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  co_await std::move(wake);
}

// The lines to `progress` and into the result while the child runs; the
// checks of streamed(). A stop is thrown, the group left to the caller.
asio::awaitable<Captured> follow(kill::TreeKillableChild& child, LineQueue& queue,
                                 const install_callbacks::Progress& progress,
                                 const install_callbacks::CancelCheck& cancel,
                                 std::optional<std::chrono::milliseconds> limit) {
  std::string out_text;
  std::string err_text;
  auto take_queued = [&] {
    while (auto line = queue.pop()) {
      (line->is_stdout ? out_text : err_text).append(line->text).push_back('\n');
      if (progress) progress((line->is_stdout ? "stdout: " : "stderr: ") + line->text);
    }
  };

  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  const auto start = Clock::now();
  auto next_tick = start;
  for (;;) {
    take_queued();
    if (Clock::now() < next_tick) {
      timer.expires_at(next_tick);
      if (queue.finished()) {
        co_await timer.async_wait(asio::use_awaitable);
      } else {
        co_await wake_on(queue, timer);
      }
      continue;
    }
    next_tick += install_callbacks::kPollPeriod;

    if (cancel && cancel()) throw install_callbacks::Cancelled();
    if (limit && Clock::now() - start >= *limit) {
      throw TimedOut(std::chrono::duration_cast<std::chrono::seconds>(*limit));
    }
    if (auto status = child.try_wait()) {
      // What the child wrote just before it ended may still be in the pipes
      // (npm's error text usually is); the readers get a moment to finish.
      const auto give_up = Clock::now() + kDrainLimit;
      for (;;) {
        take_queued();
        if (queue.finished() || Clock::now() >= give_up) break;
        timer.expires_at(give_up);
        co_await wake_on(queue, timer);
      }
      co_return Captured{*status, std::move(out_text), std::move(err_text)};
    }
  }
}

}  // namespace

asio::awaitable<Captured> streamed(spawn::Command command, install_callbacks::Progress progress,
                                   install_callbacks::CancelCheck cancel,
                                   std::optional<std::chrono::milliseconds> limit) {
  command.set_stdout(spawn::Stdio::Pipe).set_stderr(spawn::Stdio::Pipe);
  auto child = kill::spawn_tree_killable(command);
  GroupGuard guard{child};
  auto ex = co_await asio::this_coro::executor;
  auto queue = std::make_shared<LineQueue>(ex);
  auto out = child.child.take_stdout();
  auto err = child.child.take_stderr();
  queue->writers = (out ? 1 : 0) + (err ? 1 : 0);
  TaskGroup readers(ex, "process::run readers");
  if (out) readers.spawn(read_lines(std::move(out), true, queue));
  if (err) readers.spawn(read_lines(std::move(err), false, queue));

  std::optional<Captured> result;
  std::exception_ptr error;
  try {
    auto run = follow(child, *queue, progress, cancel, limit);
    Captured done = co_await std::move(run);
    result = std::move(done);
  } catch (...) {
    error = std::current_exception();
  }
  // However it ended (a cancellation of this operation too), the group and
  // the readers are gone before the caller hears of it.
  const bool throw_if_cancelled = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  if (error) co_await stop(child);
  // What the child left running (a build's watcher holding the pipes) ends
  // with the run, after its grace.
  else co_await kill::end_group_after_exit(child);
  try {
    co_await readers.stop(kReaderStopGrace);
  } catch (const std::exception&) {
    // Cancelled again meanwhile: the group's end cancels them hard.
  }
  co_await asio::this_coro::throw_if_cancelled(throw_if_cancelled);
  if (error) std::rethrow_exception(error);
  co_return std::move(*result);
}

}  // namespace common::process::run
