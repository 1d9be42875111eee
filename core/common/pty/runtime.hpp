#pragma once

// Children in pseudo-terminals: an agent's terminal program, a tmux session,
// a login shell or a command line, with the terminal environment and theme.
// Each child gets three plain threads: a reader of its output, one that
// applies window-size changes and one that watches for its exit. Output and
// run states reach the asynchronous side through bounded streams, so a slow
// consumer holds the reader and the terminal's own flow control holds the
// child.

#include "common/json.hpp"
#include "common/process/kill.hpp"
#include "common/process/registry.hpp"
#include "common/process/spawn.hpp"
#include "common/record.hpp"
#include "common/sync.hpp"

#include <boost/asio/awaitable.hpp>

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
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
  enum Value : std::uint8_t { Generic, Claude, Codex, Pi, Gemini, Opencode, Cursor, Kiro, QwenCode };

  constexpr PtyTool(Value value = Generic) : value_(value) {}  // NOLINT: implicit by design
  constexpr operator Value() const { return value_; }          // NOLINT: usable in switch

  // The tool of one of the eight agent ids, exactly; "generic" and anything else is none.
  static std::optional<PtyTool> from_agent_id(std::string_view agent_id);

  // "generic", "claude", ..., "qwen-code": the JSON form.
  std::string_view json_name() const;
  // "Generic", "Claude", ..., "QwenCode": used in thread names.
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
// Streams from a plain thread to a task.

namespace detail {
// How many items may wait between the sending thread and the receiving task.
class Credits {
 public:
  explicit Credits(std::size_t capacity) : available_(capacity) {}
  // Blocks while none is available; false once the receiver is gone.
  bool acquire();
  void release();
  void close();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t available_;
  bool closed_ = false;
};
}  // namespace detail

template <class T>
class StreamReceiver;

// The sending end, owned by one plain thread; the stream ends when it is dropped.
template <class T>
class StreamSender {
 public:
  // Blocks while `capacity` items wait; false once the receiver is gone.
  bool send(T value) {
    if (!credits_->acquire()) return false;
    if (sender_.send(std::move(value))) return true;
    credits_->release();
    return false;
  }

 private:
  template <class U>
  friend std::pair<StreamSender<U>, StreamReceiver<U>> stream(std::size_t capacity);
  StreamSender(sync::Sender<T> sender, std::shared_ptr<detail::Credits> credits)
      : sender_(std::move(sender)), credits_(std::move(credits)) {}
  sync::Sender<T> sender_;
  std::shared_ptr<detail::Credits> credits_;
};

template <class T>
class StreamReceiver {
 public:
  StreamReceiver(StreamReceiver&&) noexcept = default;
  StreamReceiver& operator=(StreamReceiver&& other) noexcept {
    if (this != &other) {
      close();
      receiver_ = std::move(other.receiver_);
      credits_ = std::move(other.credits_);
    }
    return *this;
  }
  ~StreamReceiver() { close(); }

  // The next item; nullopt once the sender is gone and everything was received.
  boost::asio::awaitable<std::optional<T>> recv() {
    auto got = co_await receiver_.recv();
    if (got) credits_->release();
    co_return got;
  }

 private:
  template <class U>
  friend std::pair<StreamSender<U>, StreamReceiver<U>> stream(std::size_t capacity);
  StreamReceiver(sync::Receiver<T> receiver, std::shared_ptr<detail::Credits> credits)
      : receiver_(std::move(receiver)), credits_(std::move(credits)) {}
  // A sender waiting for room gives up.
  void close() {
    if (auto credits = std::exchange(credits_, nullptr)) credits->close();
  }
  sync::Receiver<T> receiver_;
  std::shared_ptr<detail::Credits> credits_;
};

template <class T>
std::pair<StreamSender<T>, StreamReceiver<T>> stream(std::size_t capacity) {
  auto [tx, rx] = sync::channel<T>();
  auto credits = std::make_shared<detail::Credits>(capacity);
  return {StreamSender<T>(std::move(tx), credits), StreamReceiver<T>(std::move(rx), std::move(credits))};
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
  // Writes all of `bytes`. Throws common::OsError.
  void write(std::string_view bytes);

 private:
  std::mutex mutex_;
  process::spawn::Fd fd_;
};

// The child, a session leader on its terminal.
class PtyChild {
 public:
  // Registers the child in the child registry under the terminal kind.
  PtyChild(process::spawn::Child child, pid_t pid, std::string label);
  ~PtyChild();
  PtyChild(const PtyChild&) = delete;
  PtyChild& operator=(const PtyChild&) = delete;

  pid_t pid() const { return pid_; }
  // The exit code once the child has ended (128 + N after signal N), none
  // while it runs. Throws common::OsError when the query fails.
  std::optional<std::uint32_t> try_wait();
  // Waits up to `limit` for the child to end, without reaping it.
  void wait_exit_for(std::chrono::milliseconds limit) const;
  // Hangs up every process of the child's session now and kills what is left
  // of it after kHangupGrace (on a thread of its own). Throws common::Error
  // when the child has already been reaped.
  void kill();

 private:
  std::mutex mutex_;
  pid_t pid_;
  process::spawn::Fd pidfd_;  // for waits that do not reap
  // Held, not looked up again: the last handle may go on a plain thread while
  // the program's statics are being destroyed.
  std::shared_ptr<process::registry::ChildRegistry> registry_;
  std::uint64_t registry_id_ = 0;
  std::optional<std::uint32_t> exit_code_;
  bool reaped_ = false;  // by the registry's kill_all
};

struct PtyBridge {
  sync::Sender<PtySize> resize;
  std::shared_ptr<PtyWriter> writer;
  std::shared_ptr<PtyChild> child;

  // child->kill(); an I/O error as common::Error.
  void kill() const { child->kill(); }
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
  std::optional<PtySize> size;  // 80x24 when absent
  std::optional<std::string> command;  // shell text, inserted unquoted
  EnvPairs extra_env;
};

// Opens a pseudo-terminal, starts the child on it and the three threads.
// Fails with "Failed to open PTY", "Failed to spawn PTY child process",
// "Failed to clone PTY reader" or "Failed to take PTY writer" over the cause.
SpawnedPty spawn_pty_with_command(const PtySpawnRequest& request);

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
boost::asio::awaitable<std::vector<std::string>> list_tmux_sessions(
    std::chrono::milliseconds limit = kTmuxProbeLimit);

}  // namespace common::pty::runtime
