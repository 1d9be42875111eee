#include "common/process/acp_transport.hpp"

#include "common/clock.hpp"
#include "common/logging.hpp"
#include "common/sync_reply.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include <variant>

namespace common::process::acp_transport {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using boost::system::error_code;

namespace {

// Each branch raced with || is a coroutine of its own, which hears only
// terminal cancellation unless it asks for more; a stop of the connection
// asks with total cancellation.
asio::awaitable<error_code> write_all(asio::posix::stream_descriptor& pipe, const std::string& bytes) {
  co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
  auto [ec, n] = co_await asio::async_write(pipe, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
  (void)n;
  co_return ec;
}

asio::awaitable<void> expire(Clock::duration limit) {
  co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
  auto ex = co_await asio::this_coro::executor;
  Timer timer(ex, limit);
  co_await timer.async_wait(asio::use_awaitable);
}

// The longest line a child may send: the agent-protocol SDK's own limit of
// what one connection may hold (64 MiB). A longer one is dropped whole.
constexpr std::size_t kMaxLineBytes = 64 * 1024 * 1024;
// What the partial line may keep of its room once a long line has gone.
constexpr std::size_t kKeptCapacity = 1024 * 1024;

void drop_warning(std::size_t bytes) {
  logging::get("common::process::acp_transport")
      ->warn("{}", logging::with_fields("dropped an overlong line from a child",
                                        {logging::display("bytes", std::to_string(bytes)),
                                         logging::display("limit", std::to_string(kMaxLineBytes))}));
}

[[noreturn]] void throw_io(const error_code& ec) {
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  if (ec.category() == boost::system::system_category()) throw OsError(ec.value());
  throw Error(ec.message());
}

}  // namespace

asio::awaitable<void> EndSignal::wait() { co_await sync::reply_if_sent(reply_); }

LineReader::LineReader(asio::any_io_executor executor, spawn::Fd out, sync::ReplySender<Ended> end)
    : pipe_(executor, out.release()), end_(std::move(end)), gathering_(pipe_.get_executor()) {}

asio::awaitable<std::optional<std::string>> LineReader::next() {
  // From where the line feed is looked for: the bytes before it were looked at.
  std::size_t scanned = start_;
  // Inside a line past kMaxLineBytes: what comes up to its line feed goes.
  bool dropping = false;
  for (;;) {
    const auto newline = partial_.find('\n', scanned);
    if (newline != std::string::npos) {
      std::string line(partial_, start_, newline - start_);
      // The lines of one read are taken from where they lie; the bytes in
      // front of the next one are moved once, before the next read.
      start_ = newline + 1;
      if (start_ == partial_.size()) {
        partial_.clear();
        start_ = 0;
      }
      // A long line's room is not kept for the rest of the connection.
      if (partial_.capacity() > kKeptCapacity && partial_.size() - start_ < kKeptCapacity) {
        std::string(partial_, start_).swap(partial_);
        start_ = 0;
      }
      scanned = start_;
      if (dropping || line.size() > kMaxLineBytes) {
        if (!dropping) drop_warning(line.size());
        dropping = false;
        continue;
      }
      if (!line.empty() && line.back() == '\r') line.pop_back();
      co_return line;
    }
    if (start_ > 0) {
      partial_.erase(0, start_);
      start_ = 0;
    }
    if (!dropping && partial_.size() > kMaxLineBytes) {
      drop_warning(partial_.size());
      dropping = true;
    }
    if (dropping) std::string().swap(partial_);
    scanned = partial_.size();
    if (eof_) {
      if (!partial_.empty() && !dropping) {
        // The last line of an output that did not end with a line end.
        std::string line = std::move(partial_);
        partial_.clear();
        if (!line.empty() && line.back() == '\r') line.pop_back();
        co_return line;
      }
      if (end_) {
        end_->send(Ended{});
        end_.reset();
      }
      co_return std::nullopt;
    }
    if (gather_) {
      // Out of the reactor while it waits: each line the child wrote would
      // wake this thread for nothing, and cost the child that wake.
      aside_ = spawn::Fd(pipe_.release());
      gathering_.expires_at(last_read_ + kReadGathering);
      auto [waited] = co_await gathering_.async_wait(asio::as_tuple(asio::use_awaitable));
      // Closed meanwhile: as a read the close ended.
      if (!aside_) throw boost::system::system_error(asio::error::operation_aborted);
      pipe_.assign(aside_.release());
      if (waited) throw_io(waited);
    }
    auto [ec, n] = co_await pipe_.async_read_some(asio::buffer(buffer_), asio::as_tuple(asio::use_awaitable));
    // Small and soon after the one before: the child is streaming.
    const auto now = std::chrono::steady_clock::now();
    gather_ = !ec && n < kReadBufferSize / 2 && now - last_read_ < 2 * kReadGathering;
    last_read_ = now;
    partial_.append(buffer_.data(), n);
    if (ec == asio::error::eof) {
      eof_ = true;
    } else if (ec) {
      throw_io(ec);
    }
  }
}

void LineReader::close() {
  end_.reset();
  gathering_.cancel();
  aside_.reset();
  error_code ignored;
  pipe_.close(ignored);
}

LineWriter::LineWriter(asio::any_io_executor executor, spawn::Fd in) : pipe_(executor, in.release()) {}

asio::awaitable<void> LineWriter::write(std::string line) {
  if (finished_) throw Error("ACP stdio writer is closed");
  line.push_back('\n');
  auto first = co_await (write_all(pipe_, line) || expire(kWriteTimeout));
  if (first.index() == 1) {
    close();
    throw WriteTimedOut();
  }
  const error_code ec = std::get<0>(first);
  if (ec) {
    close();
    throw_io(ec);
  }
}

void LineWriter::close() {
  finished_ = true;
  error_code ignored;
  pipe_.close(ignored);
}

NotifyingTransport notifying_stdio_transport(asio::any_io_executor executor, spawn::Fd in, spawn::Fd out) {
  auto [sender, reply] = sync::reply<Ended>();
  return NotifyingTransport{
      LineTransport{LineReader(executor, std::move(out), std::move(sender)), LineWriter(executor, std::move(in))},
      EndSignal(std::move(reply))};
}

}  // namespace common::process::acp_transport
