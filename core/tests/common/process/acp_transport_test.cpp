#include "common/process/acp_transport.hpp"

#include "pipes.hpp"
#include "support/async.hpp"
#include "support/log_capture.hpp"
#include "support/mock_time.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace transport = common::process::acp_transport;
using common::process::spawn::Fd;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

using hm_process_test::make_pipe;

void write_all(const Fd& fd, const std::string& bytes) {
  ASSERT_EQ(::write(fd.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

struct Read {
  std::vector<std::string> lines;
  bool ended = false;
};

asio::awaitable<Read> read_to_end(Fd out) {
  auto ex = co_await asio::this_coro::executor;
  auto [in_r, in_w] = make_pipe();
  auto io = transport::notifying_stdio_transport(ex, std::move(in_w), std::move(out));
  Read read;
  while (auto line = co_await io.transport.reader.next()) read.lines.push_back(*line);
  co_await io.end.wait();
  read.ended = true;
  co_return read;
}

// One 8192-byte read ends in the middle of the long line; a "\r" is removed
// only right before the line feed; the last line needs no line feed.
TEST(AcpTransport, ReadsLinesWithoutTheirEndsAndSignalsTheEndOfTheOutput) {
  auto [out_r, out_w] = make_pipe();
  const std::string long_line(3 * transport::kReadBufferSize + 17, 'x');
  write_all(out_w, "{\"a\":1}\r\n\nin\rside\n" + long_line + "\nlast");
  out_w.reset();
  Read read = hm_test::run_async(read_to_end(std::move(out_r)));
  EXPECT_EQ(read.lines, (std::vector<std::string>{"{\"a\":1}", "", "in\rside", long_line, "last"}));
  EXPECT_TRUE(read.ended);
}

// A line past the limit (the agent-protocol SDK's 64 MiB) is dropped whole,
// however it arrives; the lines around it are read as ever.
TEST(AcpTransport, ALineLongerThanTheLimitIsDroppedAndTheNextOnesRead) {
  constexpr std::size_t kLimit = 64 * 1024 * 1024;
  auto [out_r, out_w] = make_pipe();
  std::thread writer([fd = std::move(out_w)] {
    write_all(fd, "before\n" + std::string(kLimit + 1, 'x') + "\nafter\n" + std::string(kLimit, 'y') + "\nend");
  });
  hm_test::LogCapture log("common::process::acp_transport");
  Read read = hm_test::run_async(read_to_end(std::move(out_r)));
  writer.join();
  ASSERT_EQ(read.lines.size(), 4u);
  EXPECT_EQ(read.lines[0], "before");
  EXPECT_EQ(read.lines[1], "after");
  EXPECT_EQ(read.lines[2].size(), kLimit);
  EXPECT_EQ(read.lines[3], "end");
  EXPECT_TRUE(read.ended);
  EXPECT_TRUE(log.contains("dropped an overlong line from a child")) << log.text();
}

// A child that streams small lines is read in gathered pieces: nothing is
// lost or reordered, also when it pauses in the middle, and a stop while the
// reader waits to gather ends the wait as it ends a read.
TEST(AcpTransport, AStreamOfSmallLinesIsReadWholeAndAStopEndsTheGatheringWait) {
  auto [out_r, out_w] = make_pipe();
  std::vector<std::string> sent;
  for (int i = 0; i < 400; ++i) sent.push_back("{\"n\":" + std::to_string(i) + "}");
  std::thread writer([fd = std::move(out_w), &sent] {
    for (std::size_t i = 0; i < sent.size(); ++i) {
      write_all(fd, sent[i] + "\n");
      std::this_thread::sleep_for(i == 200 ? 20ms : 20us);
    }
  });
  Read read = hm_test::run_async(read_to_end(std::move(out_r)));
  writer.join();
  EXPECT_EQ(read.lines, sent);

  // Stopped, or the reader closed, while the output is out of the reactor.
  for (const bool closing : {false, true}) {
    auto [in_r, in_w] = make_pipe();
    auto [stop_r, stop_w] = make_pipe();
    const std::string stopped =
        hm_test::run_async([](Fd in, Fd out, const Fd& child, bool closing) -> asio::awaitable<std::string> {
          auto ex = co_await asio::this_coro::executor;
          auto io = transport::notifying_stdio_transport(ex, std::move(in), std::move(out));
          // Two small reads close together: the third waits to gather.
          write_all(child, "a\n");
          co_await io.transport.reader.next();
          write_all(child, "b\n");
          co_await io.transport.reader.next();
          auto& reader = io.transport.reader;
          auto other = [&]() -> asio::awaitable<void> {
            co_await asio::post(ex, asio::use_awaitable);
            if (closing) reader.close();
          };
          // What wins the race stops the other: here the read, in its wait.
          std::string outcome;
          try {
            auto first = co_await (reader.next() || other());
            outcome = first.index() == 1 ? "stopped" : "read a line";
          } catch (const boost::system::system_error& e) {
            outcome = e.code() == asio::error::operation_aborted ? "stopped" : e.what();
          }
          co_return outcome;
        }(std::move(in_w), std::move(stop_r), stop_w, closing));
    EXPECT_EQ(stopped, "stopped") << "closing: " << closing;
  }
}

TEST(AcpTransport, EndSignalIsReleasedWhenTheReaderGoesWithoutTheEnd) {
  auto [out_r, out_w] = make_pipe();
  hm_test::run_async([](Fd out) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [unused_r, in] = make_pipe();
    auto io = transport::notifying_stdio_transport(ex, std::move(in), std::move(out));
    io.transport.reader.close();
    co_await io.end.wait();
  }(std::move(out_r)));
}

// The child stops reading: a line bigger than the pipe cannot be written.
TEST(AcpTransport, WriteThatCannotFinishFailsAfterTenSecondsAndFinishesTheWriter) {
  hm_test::MockTime time;
  auto [in_r, in_w] = make_pipe();
  auto [out_r, out_w] = make_pipe();
  auto io = transport::notifying_stdio_transport(time.executor(), std::move(in_w), std::move(out_r));
  auto write = [&io](std::string line) -> asio::awaitable<std::string> {
    try {
      co_await io.transport.writer.write(std::move(line));
    } catch (const std::exception& e) {
      co_return e.what();
    }
    co_return "written";
  };
  auto first = time.start(write(std::string(1 << 20, 'y')));
  time.run_until_idle();
  time.advance(transport::kWriteTimeout - 1ms);
  EXPECT_NE(first.wait_for(0s), std::future_status::ready);
  time.advance(1ms);
  ASSERT_EQ(first.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(first.get(), "ACP stdio write timed out");
  EXPECT_TRUE(io.transport.writer.finished());
  EXPECT_EQ(time.run(write("{}")), "ACP stdio writer is closed");

  // The child's input was closed: what got into the pipe ends there.
  char buffer[65536];
  ssize_t n = 0;
  while ((n = ::read(in_r.get(), buffer, sizeof buffer)) > 0) {
  }
  EXPECT_EQ(n, 0);
}

TEST(AcpTransport, WriteToAClosedInputFailsWithTheSystemError) {
  common::process::spawn::init_signals();
  auto [in_r, in_w] = make_pipe();
  auto [out_r, out_w] = make_pipe();
  in_r.reset();
  std::string error = hm_test::run_async([](Fd in, Fd out) -> asio::awaitable<std::string> {
    auto ex = co_await asio::this_coro::executor;
    auto io = transport::notifying_stdio_transport(ex, std::move(in), std::move(out));
    try {
      co_await io.transport.writer.write("{}");
    } catch (const std::exception& e) {
      co_return e.what();
    }
    co_return "written";
  }(std::move(in_w), std::move(out_r)));
  EXPECT_EQ(error, "Broken pipe");
}

}  // namespace
