#pragma once

// Running a child to its end while we read what it prints: all at once (the
// probes), or line by line to a progress callback under a cancel check (npm
// and install commands). Every child here leads its own process group, and
// whatever ends it early ends the whole group.

#include "common/install_callbacks.hpp"
#include "common/process/spawn.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace common::process::run {

// What a captured run keeps of each stream. A child that prints more is
// ended there: a probe must not hold whatever a flood brings until its time
// limit.
inline constexpr std::size_t kCaptureLimit = 64 * 1024;

// The end of a streamed run whose time limit passed.
class TimedOut : public Error {
 public:
  explicit TimedOut(std::chrono::seconds after);
  std::chrono::seconds after() const noexcept { return after_; }

 private:
  std::chrono::seconds after_;
};

// What a child printed until it ended.
struct Captured {
  spawn::ExitStatus status = spawn::ExitStatus::exited(0);
  std::string out;
  std::string err;
  bool truncated = false;  // a stream went past its capture limit: cut there, and the child ended early
};

// How a run that is ended early ends its group.
enum class Ending : std::uint8_t {
  Terminate,  // SIGTERM, the grace period, SIGKILL (kill::terminate_child_tree)
  Kill,       // SIGKILL at once
};

// Starts `command` with standard output and standard error piped here, as
// the leader of a new process group, and reads both until it ends. When
// `limit` passes first, the group is ended as `ending` says, the child
// reaped and nothing returned. When a stream goes past `capture_limit`, the
// group is ended the same way and what was read is returned, marked
// truncated. A caller that is cancelled leaves the group killed (SIGKILL).
// Start errors are thrown unchanged.
boost::asio::awaitable<std::optional<Captured>> captured(spawn::Command command,
                                                         std::optional<std::chrono::milliseconds> limit,
                                                         Ending ending = Ending::Terminate,
                                                         std::size_t capture_limit = kCaptureLimit);

// Starts `command` like captured() and hands each line it prints, without
// its line end, to `progress` as "stdout: <line>" or "stderr: <line>" as soon
// as it is read; the buffers keep each line followed by "\n". A stream stops
// at its first line that is not UTF-8. At once and then every
// install_callbacks::kPollPeriod, `cancel` is asked first and the exit
// checked second; once the child has ended, the lines it wrote last are
// still read (for up to two seconds while something else holds the pipes open).
// A stop from `cancel` terminates the group and throws
// install_callbacks::Cancelled; passing `limit` terminates it and throws
// TimedOut, "timed out after <n> seconds". A cancellation of this operation (as far as
// the caller's filter lets it through) terminates the group too and throws
// operation_aborted. The line readers are stopped before it returns, however
// it ends. Start and wait errors are thrown unchanged.
boost::asio::awaitable<Captured> streamed(spawn::Command command, install_callbacks::Progress progress,
                                          install_callbacks::CancelCheck cancel,
                                          std::optional<std::chrono::milliseconds> limit = std::nullopt);

}  // namespace common::process::run
