#pragma once

// Children in pseudo-terminals: an agent's terminal program, a tmux session,
// a login shell or a command line, with the terminal environment and theme.
// Each child gets three tasks in its owner's task group: a reader of its
// output and one that applies window-size changes, both waiting on the
// terminal's master side, and one that waits on the child's pidfd for its
// exit. Output and run states reach the owner through bounded streams, so a
// slow consumer holds the reader and the terminal's own flow control holds
// the child.

#include "common/cancellation.hpp"
#include "common/json.hpp"
#include "common/process/kill.hpp"
#include "common/process/registry.hpp"
#include "common/process/spawn.hpp"
#include "common/record.hpp"
#include "common/sync.hpp"
#include "common/task_group.hpp"
#include "hm_records/sessions.hpp"

#include <boost/asio/awaitable.hpp>

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace common::pty::runtime {

// The program a terminal session runs.
class PtyTool {
 public:
  // The service's wire record of the tool, whose names it writes.
  using Value = hm_records::sessions::PtyTool;
  using enum hm_records::sessions::PtyTool;

  constexpr PtyTool(Value value = Generic) : value_(value) {}  // NOLINT: implicit by design
  constexpr operator Value() const { return value_; }          // NOLINT: usable in switch

  // The tool of one of the eight agent ids, exactly; "generic" and anything else is none.
  static std::optional<PtyTool> from_agent_id(std::string_view agent_id);

  // "generic", "claude", ..., "qwen-code": the JSON form.
  std::string_view json_name() const;
  // "Generic", "Claude", ..., "QwenCode".
  std::string_view display_name() const;
  // The display name in lower case ("qwencode"): the label of log events.
  std::string log_label() const;
  // The agent catalog id; none for Generic.
  std::optional<std::string_view> agent_id() const;

 private:
  Value value_;
};

// The JSON name; reading also takes {"<name>": null}. Other names fail with
// the reader's unknown-variant error.
void read_record(const record::Value& v, PtyTool& out);
Json write_record(PtyTool tool);

// The run state of a terminal child.
struct PtyRunState {
  enum class Kind : std::uint8_t { Running, Exited };
  Kind kind = Kind::Running;
  PtyTool tool = PtyTool::Generic;
  std::uint32_t exit_code = 0;  // Exited only; a signal N reads as 128 + N

  static PtyRunState running(PtyTool tool) { return {Kind::Running, tool, 0}; }
  static PtyRunState exited(PtyTool tool, std::uint32_t code) { return {Kind::Exited, tool, code}; }
  bool operator==(const PtyRunState&) const = default;

  hm_records::sessions::PtyRunState record() const;
};
// {"type":"running","tool":"claude"} or {"type":"exited","tool":"claude","exit_code":3}.
Json write_record(const PtyRunState& state);

// (columns, rows).
struct PtySize {
  std::uint16_t cols = 80;
  std::uint16_t rows = 24;
  bool operator==(const PtySize&) const = default;
};

// The text as one single-quoted shell word: ' becomes '"'"'.
std::string shell_quote(std::string_view text);

// The shell command line a session of `tool` runs: the tmux attach-or-create
// line when a tmux session is named, "bash -l" for Generic, else the agent's
// terminal command with its executable looked up. An agent whose command
// cannot be resolved gets a line that prints why and exits with 127.
std::string tool_exec_argv(PtyTool tool, const std::optional<std::string>& tmux_session);

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// The terminal environment over the command's own: child_env(), then the
// catalog's terminal variables, the theme's COLOR_THEME and COLORFGBG (for a
// theme of the catalog, exact name), then `extra` in order. NO_COLOR never
// reaches the child.
void set_pty_env(process::spawn::Command& command, const std::optional<std::string>& theme, const EnvPairs& extra);

// "bash -c <script>" with set_pty_env applied and TMUX removed, so that tmux
// inside the script does not refuse to nest.
process::spawn::Command bash_wrapper(const std::string& script, const std::optional<std::string>& theme,
                                     const EnvPairs& extra);

// ---------------------------------------------------------------------------
// Bounded streams between tasks.

namespace detail {
// Handed back for every item taken, so that the sender knows there is room.
struct Credit {};
}  // namespace detail

template <class T>
class StreamReceiver;

// The sending end, used by one task at a time; the stream ends when it is dropped.
template <class T>
class StreamSender {
 public:
  // Waits while `capacity` items wait; false once the receiver is gone.
  // Cancelling the wait loses nothing.
  boost::asio::awaitable<bool> send(T value) {
    if (credits_ == 0) {
      auto returned = co_await returned_.recv();
      if (!returned) co_return false;
      ++credits_;
    }
    --credits_;
    co_return items_.send(std::move(value));
  }
  // Whether send() would not wait.
  bool ready() const { return credits_ > 0; }

 private:
  template <class U>
  friend std::pair<StreamSender<U>, StreamReceiver<U>> stream(std::size_t capacity);
  StreamSender(sync::Sender<T> items, sync::Receiver<detail::Credit> returned, std::size_t capacity)
      : items_(std::move(items)), returned_(std::move(returned)), credits_(capacity) {}
  sync::Sender<T> items_;
  sync::Receiver<detail::Credit> returned_;
  std::size_t credits_;
};

template <class T>
class StreamReceiver {
 public:
  // The next item; nullopt once the sender is gone and everything was received.
  boost::asio::awaitable<std::optional<T>> recv() {
    auto got = co_await items_.recv();
    if (got) returned_.send(detail::Credit{});
    co_return got;
  }

 private:
  template <class U>
  friend std::pair<StreamSender<U>, StreamReceiver<U>> stream(std::size_t capacity);
  StreamReceiver(sync::Receiver<T> items, sync::Sender<detail::Credit> returned)
      : items_(std::move(items)), returned_(std::move(returned)) {}
  sync::Receiver<T> items_;
  sync::Sender<detail::Credit> returned_;
};

template <class T>
std::pair<StreamSender<T>, StreamReceiver<T>> stream(std::size_t capacity) {
  auto [items_tx, items_rx] = sync::channel<T>();
  auto [credits_tx, credits_rx] = sync::channel<detail::Credit>();
  return {StreamSender<T>(std::move(items_tx), std::move(credits_rx), capacity),
          StreamReceiver<T>(std::move(items_rx), std::move(credits_tx))};
}

// ---------------------------------------------------------------------------
// A running terminal child.

// Output chunks are at most this long, and at most kOutputCapacity wait.
inline constexpr std::size_t kReadChunk = 4096;
inline constexpr std::size_t kOutputCapacity = 256;
inline constexpr std::size_t kStateCapacity = 10;
// Between the hang-up of a deleted session and the SIGKILL of what is left:
// the grace period of a process-tree kill.
inline constexpr std::chrono::milliseconds kHangupGrace = process::kill::kGracePeriod;

using Chunk = std::vector<std::uint8_t>;

// The master side's writer, shared by keyboard input and the colour replies.
class PtyWriter {
 public:
  explicit PtyWriter(process::spawn::Fd fd) : fd_(std::move(fd)) {}
  // Writes all of `bytes`, waiting while the terminal's input is full.
  // Throws common::OsError, EBADF once closed.
  void write(std::string_view bytes);
  // Closes the descriptor.
  void close();

 private:
  std::mutex mutex_;
  std::atomic<bool> closing_{false};
  process::spawn::Fd fd_;
};

// The child, a session leader on its terminal.
class PtyChild {
 public:
  // Registers the child in the child registry under the terminal kind. The
  // grace period of kill() runs in `tasks`.
  PtyChild(process::spawn::Child child, pid_t pid, std::string label, std::weak_ptr<TaskGroup> tasks);
  ~PtyChild();
  PtyChild(const PtyChild&) = delete;
  PtyChild& operator=(const PtyChild&) = delete;

  pid_t pid() const { return pid_; }
  // The exit code once the child has ended (128 + N after signal N), none
  // while it runs. Throws common::OsError when the query fails.
  std::optional<std::uint32_t> try_wait();
  // Resumes once the child has ended, without reaping it.
  boost::asio::awaitable<void> exited();
  // Hangs up every process of the child's session now and kills what is left
  // of it after kHangupGrace, in a task of the group (at once when the group
  // is gone or stopping).
  void kill();

 private:
  std::mutex mutex_;
  pid_t pid_;
  process::spawn::Fd pidfd_;  // for waits that do not reap
  // Held, not looked up again: the last handle may go on a plain thread while
  // the program's statics are being destroyed.
  std::shared_ptr<process::registry::ChildRegistry> registry_;
  std::uint64_t registry_id_ = 0;
  std::weak_ptr<TaskGroup> tasks_;
  std::optional<std::uint32_t> exit_code_;
  bool reaped_ = false;  // by the registry's kill_all
};

struct PtyBridge {
  sync::Sender<PtySize> resize;
  std::shared_ptr<PtyWriter> writer;
  std::shared_ptr<PtyChild> child;
  // Raised by release(), or as the last copy goes; the reader and the
  // resizer end then.
  std::shared_ptr<const Cancellation> released;

  // child->kill(); an I/O error as common::Error.
  void kill() const { child->kill(); }
  // Ends the reader and the resizer and closes the writer, so that nothing of
  // ours holds the terminal, even while a process that left the child's
  // session still holds its other side. Dropping every copy of the bridge
  // ends the two tasks as well.
  void release() const;
};

struct SpawnedPty {
  PtyBridge bridge;
  StreamReceiver<Chunk> output;
  StreamReceiver<PtyRunState> states;
};

struct PtySpawnRequest {
  PtyTool tool = PtyTool::Generic;
  std::optional<std::filesystem::path> cwd;
  std::optional<std::string> tmux_session;
  std::optional<std::string> theme;
  std::optional<PtySize> size;         // 80x24 when absent
  std::optional<std::string> command;  // shell text, inserted unquoted
  EnvPairs extra_env;
};

// Opens a pseudo-terminal, starts the child on it and its three tasks in
// `tasks`. Fails with "Failed to open PTY", "Failed to spawn PTY child
// process", "Failed to clone PTY reader", "Failed to take PTY writer" or
// "failed to spawn PTY <reader|resize|poll> task" over the cause.
SpawnedPty spawn_pty_with_command(const PtySpawnRequest& request, const std::shared_ptr<TaskGroup>& tasks);

// The command the child of `request` runs (what spawn_pty_with_command starts).
process::spawn::Command pty_command(const PtySpawnRequest& request);

// ---------------------------------------------------------------------------
// Colour queries.

// The replies to OSC 10 / OSC 11 colour queries of a theme.
struct OscColorReplies {
  std::string foreground;  // ESC ]10;rgb:rrrr/gggg/bbbb ESC backslash
  std::string background;  // ESC ]11;...
};
// For a theme of the catalog (exact name); none otherwise.
std::optional<OscColorReplies> osc_color_replies(const std::optional<std::string>& theme);
// The replies owed for one read of output: each at most once, for a query
// wholly inside `bytes` ended by ESC backslash or BEL.
std::string osc_answers(const OscColorReplies& replies, std::string_view bytes);

// ---------------------------------------------------------------------------
// tmux, run from this program's own environment.

// How long a tmux query may take: the bound of the other probes of outside
// programs. Past it the query's process group is killed and it is reaped.
inline constexpr std::chrono::milliseconds kTmuxProbeLimit{8000};

boost::asio::awaitable<bool> tmux_available(std::chrono::milliseconds limit = kTmuxProbeLimit);
// The names of tmux's sessions; empty when tmux is missing, has no server or
// does not answer within `limit`.
boost::asio::awaitable<std::vector<std::string>> list_tmux_sessions(std::chrono::milliseconds limit = kTmuxProbeLimit);

}  // namespace common::pty::runtime
