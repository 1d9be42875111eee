// The local service under load on loopback: 1,000 WebSocket connections are
// opened and held on a socket route, and while they are held, authenticated
// requests arrive at a fixed rate of 10,000 per second on 50 kept-alive
// connections for five seconds; then the service is stopped with every socket
// still open.
//
//   web_server_bench [--benchmark_filter=...]
//
// Latency is measured from the moment each request was due, not from when it
// was sent, so a server that falls behind shows in the figures instead of
// slowing the load down. Counters: "sockets" (held through the run),
// "requests/s" (answered, over the run's length), "p50_us", "p99_us",
// "max_us", "errors" (answers other than 200), "stop_ms" (the stop with every
// socket open) and "closed" (sockets that got the close handshake).

#include "bench_main.hpp"
#include "common/logging.hpp"
#include "common/process/registry.hpp"
#include "common/process/supervisor.hpp"
#include "server/daemon.hpp"
#include "server/http/websocket.hpp"
#include "service_runtime.hpp"

#include <benchmark/benchmark.h>
#include <spdlog/logger.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr int kSockets = 1000;
constexpr int kConnections = 50;
constexpr double kRate = 10000;
constexpr std::chrono::seconds kDuration{5};

using hm_bench::Runtime;

struct SocketCounts {
  std::atomic<int> open{0};
  std::atomic<int> failed{0};
  std::atomic<int> closed{0};
};

asio::awaitable<void> hold_socket(std::uint16_t port, std::string target, SocketCounts& counts) {
  auto ex = co_await asio::this_coro::executor;
  hm_bench::WsStream ws(ex);
  const bool opened = co_await hm_bench::open_socket(ws, port, std::move(target));
  if (!opened) {
    ++counts.failed;
    co_return;
  }
  beast::flat_buffer buffer;
  auto [write_ec, written] = co_await ws.async_write(asio::buffer("hi", 2), asio::as_tuple(asio::use_awaitable));
  (void)written;
  auto [echo_ec, echoed] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
  (void)echoed;
  if (write_ec || echo_ec || beast::buffers_to_string(buffer.data()) != "hi") {
    ++counts.failed;
    co_return;
  }
  ++counts.open;
  buffer.clear();
  // Held until the server ends it.
  auto [end_ec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
  (void)n;
  if (end_ec == websocket::error::closed) ++counts.closed;
}

struct Load {
  std::mutex mutex;
  std::vector<double> latencies_us;
  std::atomic<int> errors{0};
};

// One kept-alive connection sending `count` requests, one every `interval`
// from `first`.
asio::awaitable<void> paced_requests(std::uint16_t port, std::string bearer, Clock::time_point first,
                                     Clock::duration interval, int count, Load& load) {
  auto ex = co_await asio::this_coro::executor;
  beast::tcp_stream stream(ex);
  co_await stream.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), asio::use_awaitable);
  bhttp::request<bhttp::empty_body> request(bhttp::verb::get, "/hm/api/service/info", 11);
  request.set(bhttp::field::host, "127.0.0.1:" + std::to_string(port));
  request.set(bhttp::field::authorization, bearer);
  asio::steady_timer timer(ex);
  beast::flat_buffer buffer;
  std::vector<double> mine;
  mine.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    const auto due = first + interval * i;
    timer.expires_at(due);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    co_await bhttp::async_write(stream, request, asio::use_awaitable);
    bhttp::response<bhttp::string_body> response;
    co_await bhttp::async_read(stream, buffer, response, asio::use_awaitable);
    mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - due).count());
    if (response.result() != bhttp::status::ok) ++load.errors;
  }
  std::lock_guard lock(load.mutex);
  load.latencies_us.insert(load.latencies_us.end(), mine.begin(), mine.end());
}

double percentile(std::vector<double>& values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
  return values[index];
}

server::http::Handler info() {
  return [](server::http::Request&) {
    return server::http::ready(server::http::json(server::http::Status::ok, common::Json::object({{"ok", true}})));
  };
}

server::http::Handler held_socket() {
  return [](server::http::Request&) {
    return server::http::ready(server::http::Upgrade{[](server::http::WebSocket& socket) -> asio::awaitable<void> {
      while (auto message = co_await socket.read())
        if (!co_await socket.write(message->data)) break;
    }});
  };
}

void BM_HeldSocketsAndPacedRequests(benchmark::State& state) {
  const auto web = hm_bench::dashboard_folder();

  for (auto _ : state) {
    Runtime service_runtime(2);
    Runtime client_runtime(2);
    server::StartOptions options;
    options.handlers.emplace("GET /hm/api/service/info", info());
    options.handlers.emplace("GET /hm/ws/chat", held_socket());
    hm_bench::BenchService service(service_runtime, web, std::move(options));
    if (!service.started()) {
      state.SkipWithError("the service did not start");
      return;
    }
    const std::uint16_t port = service.port();
    const auto& daemon = service.daemon();

    SocketCounts sockets;
    std::vector<std::future<void>> held;
    const std::string target = "/hm/ws/chat?token=" + daemon.token().value();
    // Opened a hundred at a time, so the listen queue never overflows.
    for (int i = 0; i < kSockets; ++i) {
      held.push_back(asio::co_spawn(client_runtime.io(), hold_socket(port, target, sockets), asio::use_future));
      while (i - sockets.open - sockets.failed >= 100) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    while (sockets.open + sockets.failed < kSockets) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    Load load;
    const int per_connection = static_cast<int>(kRate * kDuration.count() / kConnections);
    const auto interval =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(kConnections / kRate));
    const auto first = Clock::now() + std::chrono::milliseconds(100);
    std::vector<std::future<void>> loaders;
    for (int c = 0; c < kConnections; ++c) {
      const auto offset = interval * c / kConnections;
      loaders.push_back(asio::co_spawn(
          client_runtime.io(),
          paced_requests(port, "Bearer " + daemon.token().value(), first + offset, interval, per_connection, load),
          asio::use_future));
    }
    for (auto& l : loaders) l.get();
    const double run_secs = std::chrono::duration<double>(Clock::now() - first).count();

    const auto stop_begun = Clock::now();
    service.stop_service();
    const double stop_ms = std::chrono::duration<double, std::milli>(Clock::now() - stop_begun).count();
    for (auto& h : held) h.get();
    service.stop_supervisor();

    state.counters["sockets"] = sockets.open.load();
    state.counters["requests/s"] = static_cast<double>(load.latencies_us.size()) / run_secs;
    state.counters["p50_us"] = percentile(load.latencies_us, 0.50);
    state.counters["p99_us"] = percentile(load.latencies_us, 0.99);
    state.counters["max_us"] = percentile(load.latencies_us, 1.0);
    state.counters["errors"] = load.errors.load();
    state.counters["stop_ms"] = stop_ms;
    state.counters["closed"] = sockets.closed.load();
  }
}
BENCHMARK(BM_HeldSocketsAndPacedRequests)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  common::logging::get("common::process::registry")->set_level(spdlog::level::err);
  // Two descriptors per socket (the client's and the service's).
  return hm_bench::run_benchmarks(argc, argv, true);
}
