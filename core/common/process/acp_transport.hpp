#pragma once

// The line transport of an agent-protocol connection over a child's standard
// streams: one JSON text per line each way, and a signal for the end of the
// child's output. Both roles use it (the system as the client of coding
// agents, and as the agent of channel plug-ins).

#include "common/error.hpp"
#include "common/process/spawn.hpp"
#include "common/sync.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace common::process::acp_transport {

// A whole line write must finish within this (on common::Clock); a child that
// stops reading would otherwise hold every sender of the connection.
inline constexpr std::chrono::seconds kWriteTimeout{10};
inline constexpr std::size_t kReadBufferSize = 8192;
// While a child writes many small lines close together (an agent streaming
// its reply), a read waits until this long after the one before, so that it
// takes in one piece what came meanwhile: read one by one, each line cost a
// read, a wake of the reactor and a write to the chat sockets of its own. A
// read after a pause, or one that brought much, is not held; the wait is on
// the steady clock, as it is no time limit a test drives.
inline constexpr std::chrono::microseconds kReadGathering{1000};

// A line write that did not finish within kWriteTimeout.
class WriteTimedOut : public Error {
 public:
  WriteTimedOut() : Error("ACP stdio write timed out") {}
};

struct Ended {};

// Completes once: when the child's output has reached its end, or when the
// reading side has gone without seeing the end (a read error, the transport
// dropped). Either way the connection's incoming side is over.
class EndSignal {
 public:
  explicit EndSignal(sync::Reply<Ended> reply) : reply_(std::move(reply)) {}
  // Honours cancellation. Awaited once.
  boost::asio::awaitable<void> wait();

 private:
  sync::Reply<Ended> reply_;
};

// The child's output, line by line.
class LineReader {
 public:
  LineReader(boost::asio::any_io_executor executor, spawn::Fd out, sync::ReplySender<Ended> end);

  // The next line without its "\n" (nor a "\r" before it); nullopt at the end
  // of the output, which fires the end signal. A read error is thrown; the
  // end signal is released unfired when the reader is closed or destroyed.
  // Bytes are passed on as they are.
  boost::asio::awaitable<std::optional<std::string>> next();
  // Closes the child's output; the end signal is released if not fired.
  void close();

 private:
  boost::asio::posix::stream_descriptor pipe_;
  std::optional<sync::ReplySender<Ended>> end_;
  std::array<char, kReadBufferSize> buffer_{};
  // Read and not yet taken: partial_ from start_ on.
  std::string partial_;
  std::size_t start_ = 0;
  bool eof_ = false;
  // When the last read ended, and whether the next one waits for more; the
  // output's descriptor while it waits.
  boost::asio::steady_timer gathering_;
  spawn::Fd aside_;
  std::chrono::steady_clock::time_point last_read_{};
  bool gather_ = false;
};

// The child's input, one line at a time (the caller writes them in order).
class LineWriter {
 public:
  LineWriter(boost::asio::any_io_executor executor, spawn::Fd in);

  // Writes `line` and "\n" in one piece within kWriteTimeout. A failure is
  // thrown (the I/O error, or WriteTimedOut) and finishes the writer: the
  // child's input is closed and every later write throws. A cancelled write
  // throws operation_aborted and finishes it too (part of a line may be out).
  boost::asio::awaitable<void> write(std::string line);
  bool finished() const { return finished_; }
  void close();

 private:
  boost::asio::posix::stream_descriptor pipe_;
  bool finished_ = false;
};

struct LineTransport {
  LineReader reader;
  LineWriter writer;
};

struct NotifyingTransport {
  LineTransport transport;
  EndSignal end;
};

// Takes the child's standard input (its writing end) and standard output
// (its reading end); the streams run on `executor`.
NotifyingTransport notifying_stdio_transport(boost::asio::any_io_executor executor, spawn::Fd in, spawn::Fd out);

}  // namespace common::process::acp_transport
