// The state-stream tasks against a port where nothing listens, on short
// pauses: one error line per failed opening, each labelled by the stream's
// path and source, the pauses kept between openings, the give-up after five,
// and the reconnect signal that starts the openings over. No text names the
// socket URL, which holds the token.

#include "hm_tui/runtime_socket.hpp"

#include "common/sync.hpp"
#include "common/task_group.hpp"
#include "hm_tui/fixture.hpp"
#include "support/ports.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <map>

namespace hm_tui::test {
namespace {

namespace rs = runtime_socket;
namespace asio = boost::asio;
using namespace std::chrono_literals;

struct ShownLine {
  std::string text;
  StatusSource source;
  std::chrono::steady_clock::time_point at;
};

constexpr auto kPause = 60ms;

websocket::SocketTiming quick() {
  websocket::SocketTiming timing;
  timing.pause = kPause;
  timing.open_limit = 500ms;
  return timing;
}

std::shared_ptr<transport::SharedEndpoint> nowhere(std::uint16_t port) {
  hm_client::endpoint::ServerEndpoint endpoint{"http://127.0.0.1:" + std::to_string(port) + "/hm", "secret-token"};
  return std::make_shared<transport::SharedEndpoint>(endpoint, std::nullopt, std::nullopt);
}

asio::awaitable<std::vector<ShownLine>> collect(common::sync::Receiver<rs::RuntimeSocketEvent>& rx, std::size_t count) {
  std::vector<ShownLine> out;
  while (out.size() < count) {
    auto event = co_await rx.recv();
    if (!event) break;
    if (auto* e = std::get_if<rs::runtime_event::SocketError>(&*event))
      out.push_back({e->what(), e->source, std::chrono::steady_clock::now()});
  }
  co_return out;
}

struct StreamRun {
  std::vector<ShownLine> before;  // up to the give-up
  std::size_t quiet = 0;          // lines while given up
  std::vector<ShownLine> after;   // after the signal
};

asio::awaitable<StreamRun> one_stream(std::uint16_t port) {
  auto executor = co_await asio::this_coro::executor;
  auto [tx, rx] = common::sync::channel<rs::RuntimeSocketEvent>();
  common::sync::Watch<std::uint64_t> reconnect(0);
  common::TaskGroup tasks(executor, "test stream");
  tasks.spawn(rs::run_channels_socket(nowhere(port), tx, reconnect.subscribe(), quick()));
  StreamRun run;
  run.before = co_await collect(rx, 6);
  asio::steady_timer quiet(executor, 300ms);
  co_await quiet.async_wait(asio::use_awaitable);
  run.quiet = rx.take_ready(100).size();
  reconnect.set(1);
  run.after = co_await collect(rx, 1);
  tasks.cancel(asio::cancellation_type::terminal);
  co_await tasks.wait_empty();
  co_return run;
}

TEST(StateStreamTask, FiveOpeningsAPauseApartThenTheReconnectSignal) {
  const StreamRun run = hm_test::run_async(boxed(one_stream(hm_test::free_port()))).value();
  ASSERT_EQ(run.before.size(), 6u);
  // A line's time is when the test took it, which lags its opening by the
  // test's own turn: one taken late shortens the next gap by that much, so a
  // gap may come in a little under the pause on a loaded machine, while the
  // first to the fifth still spans the four pauses but for one such lag. An
  // opening without its pause follows the refusal within a millisecond.
  constexpr auto kTakenLate = 20ms;
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_TRUE(run.before[i].text.starts_with("failed to connect /ws/channels: ")) << run.before[i].text;
    EXPECT_EQ(run.before[i].source, StatusSource::Channels);
    if (i > 0) {
      EXPECT_GE(run.before[i].at - run.before[i - 1].at, kPause - kTakenLate) << "opening " << i;
    }
  }
  EXPECT_GE(run.before[4].at - run.before[0].at, 4 * kPause - kTakenLate);
  EXPECT_EQ(run.before[5].text, "/ws/channels unreachable; gave up after 5 attempts");
  EXPECT_EQ(run.quiet, 0u) << "nothing while given up";
  ASSERT_EQ(run.after.size(), 1u);
  EXPECT_TRUE(run.after[0].text.starts_with("failed to connect /ws/channels: "));
  for (const auto& lines : {run.before, run.after})
    for (const auto& line : lines) {
      EXPECT_EQ(line.text.find("secret-token"), std::string::npos) << line.text;
      EXPECT_EQ(line.text.find("ws://"), std::string::npos) << line.text;
    }
}

asio::awaitable<std::vector<ShownLine>> four_streams(std::uint16_t port) {
  auto executor = co_await asio::this_coro::executor;
  auto [tx, rx] = common::sync::channel<rs::RuntimeSocketEvent>();
  common::sync::Watch<std::uint64_t> reconnect(0);
  common::TaskGroup tasks(executor, "test streams");
  tasks.spawn(rs::run_runtime_sockets(nowhere(port), tx, reconnect.subscribe(), quick()));
  auto lines = co_await collect(rx, 24);
  tasks.cancel(asio::cancellation_type::terminal);
  co_await tasks.wait_empty();
  co_return lines;
}

TEST(StateStreamTask, EachOfTheFourStreamsReportsUnderItsOwnSource) {
  const auto lines = hm_test::run_async(boxed(four_streams(hm_test::free_port()))).value();
  std::map<std::string, std::pair<StatusSource, int>> gave_up;
  for (const auto& line : lines) {
    const auto at = line.text.find(" unreachable; gave up after 5 attempts");
    if (at == std::string::npos) continue;
    auto& entry = gave_up[line.text.substr(0, at)];
    entry.first = line.source;
    ++entry.second;
  }
  EXPECT_EQ(gave_up,
            (std::map<std::string, std::pair<StatusSource, int>>{{"/ws/channels", {StatusSource::Channels, 1}},
                                                                 {"/ws/tunnels", {StatusSource::Tunnels, 1}},
                                                                 {"/ws/agents/runtime", {StatusSource::AgentHosts, 1}},
                                                                 {"/ws/sessions", {StatusSource::Sessions, 1}}}));
}

}  // namespace
}  // namespace hm_tui::test
