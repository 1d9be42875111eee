// The terminal-session list socket fanned out on loopback: 1,000 WebSocket
// clients hold "/hm/ws/sessions" of the real service; then sessions are
// started one at a time, and each round is timed from the start of the
// session until the last client has the new list.
//
//   sessions_socket_bench [--benchmark_filter=...]
//
// Counters: "sockets" (that got the first list), "p50_ms" and "max_ms" over
// the rounds (goal: under 250 ms on loopback), "missed" (clients that never
// saw a round's list).

#include "bench_main.hpp"
#include "common/logging.hpp"
#include "common/process/registry.hpp"
#include "common/process/supervisor.hpp"
#include "common/pty/manager.hpp"
#include "server/daemon.hpp"
#include "service_runtime.hpp"

#include <benchmark/benchmark.h>
#include <spdlog/logger.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr int kSockets = 1000;
constexpr int kRounds = 7;

using hm_bench::Runtime;

// What the clients saw, per round: how many have the round's list, and when
// the last of them got it (nanoseconds of the steady clock).
struct Seen {
  std::atomic<int> ready{0};
  std::atomic<int> failed{0};
  std::array<std::atomic<int>, kRounds + 1> arrived{};
  std::array<std::atomic<std::int64_t>, kRounds + 1> last_ns{};
};

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

int rows_in(const std::string& list) {
  int rows = 0;
  for (auto at = list.find("\"session_id\""); at != std::string::npos; at = list.find("\"session_id\"", at + 1)) ++rows;
  return rows;
}

asio::awaitable<void> watch_list(std::uint16_t port, std::string target, Seen& seen) {
  auto ex = co_await asio::this_coro::executor;
  hm_bench::WsStream ws(ex);
  const bool opened = co_await hm_bench::open_socket(ws, port, std::move(target));
  if (!opened) {
    ++seen.failed;
    co_return;
  }
  int have = -1;
  for (;;) {
    beast::flat_buffer buffer;
    auto [read_ec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (read_ec) co_return;
    const int rows = rows_in(beast::buffers_to_string(buffer.data()));
    if (have < 0) ++seen.ready;
    if (rows > have && rows >= 1 && rows <= kRounds) {
      const std::int64_t at = now_ns();
      std::int64_t last = seen.last_ns[rows].load();
      while (at > last && !seen.last_ns[rows].compare_exchange_weak(last, at)) {
      }
      ++seen.arrived[rows];
    }
    have = std::max(have, rows);
  }
}

void BM_SessionListToAThousandSockets(benchmark::State& state) {
  const auto web = hm_bench::dashboard_folder();

  for (auto _ : state) {
    Runtime service_runtime(2);
    Runtime client_runtime(2);
    hm_bench::BenchService service(service_runtime, web);
    if (!service.started()) {
      state.SkipWithError("the service did not start");
      return;
    }
    const std::uint16_t port = service.port();

    Seen seen;
    std::vector<std::future<void>> clients;
    const std::string target = "/hm/ws/sessions?token=" + service.daemon().token().value();
    for (int i = 0; i < kSockets; ++i) {
      clients.push_back(asio::co_spawn(client_runtime.io(), watch_list(port, target, seen), asio::use_future));
      while (i - seen.ready - seen.failed >= 100) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    while (seen.ready + seen.failed < kSockets) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    std::vector<double> rounds_ms;
    int missed = 0;
    const auto& manager = service.running().state()->pty_manager;
    for (int r = 1; r <= kRounds; ++r) {
      const std::int64_t begun = now_ns();
      manager->create_session(common::pty::runtime::PtyTool::Generic, std::nullopt, std::nullopt, std::nullopt,
                              std::nullopt);
      const auto give_up = Clock::now() + std::chrono::seconds(30);
      while (seen.arrived[r] < seen.ready && Clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      missed += seen.ready - seen.arrived[r];
      rounds_ms.push_back(static_cast<double>(seen.last_ns[r] - begun) / 1e6);
    }

    service.stop_service();
    for (auto& c : clients) c.get();
    service.stop_supervisor();

    std::sort(rounds_ms.begin(), rounds_ms.end());
    state.counters["sockets"] = seen.ready.load();
    state.counters["p50_ms"] = rounds_ms[rounds_ms.size() / 2];
    state.counters["max_ms"] = rounds_ms.back();
    state.counters["missed"] = missed;
  }
}
BENCHMARK(BM_SessionListToAThousandSockets)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  common::logging::get("common::process::registry")->set_level(spdlog::level::err);
  return hm_bench::run_benchmarks(argc, argv, true);
}
