// How fast channel output reaches the chat sockets of one route: 100,000
// thread-reply outputs enter through the plug-in host, go to the browser-chat
// owner as in the program, and are fanned out to four connections.
//
//   channel_output_bench [--benchmark_filter=...]
//
// "outputs/s" counts outputs sent over the time until the last connection has
// the last one; "p99_us" is the 99th percentile of the time from send_output
// to the arrival at a connection, over every arrival. The producer sends in
// bursts of 100 and then lets the other tasks run, as a busy agent would.
// Argument: threads running the io_context.

#include "common/channels/plugin_host.hpp"
#include "common/channels/transport_websocket.hpp"
#include "common/logging.hpp"
#include "common/task_group.hpp"

#include <benchmark/benchmark.h>
#include <spdlog/logger.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace ch = common::channels;
using Clock = std::chrono::steady_clock;

const int kOutputs = std::getenv("HM_BENCH_OUTPUTS") ? std::atoi(std::getenv("HM_BENCH_OUTPUTS")) : 100000;
constexpr int kConnections = 4;
constexpr int kBurst = 100;

ch::types::ChannelOutput reply(const ch::types::RouteKey& route, int index) {
  ch::types::ThreadReply record{"ws-1", std::to_string(index), {"claude", std::nullopt, "sess-1"}, {}};
  record.payload.notification = common::Json{
      {"sessionId", "sess-1"},
      {"update", {{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", "a few words"}}}}}};
  return ch::types::output::ThreadReply{route, std::move(record), std::nullopt};
}

struct Run {
  std::vector<Clock::time_point> sent = std::vector<Clock::time_point>(kOutputs);
  std::vector<std::vector<double>> latency_us = std::vector<std::vector<double>>(kConnections);
  Clock::time_point start;
  std::atomic<int> connections_done{0};
  Clock::time_point end;
};

asio::awaitable<void> read_connection(Run& run, int which, ch::transport_websocket::ConnectionReceiver queue) {
  auto& latencies = run.latency_us[which];
  latencies.reserve(kOutputs);
  while (static_cast<int>(latencies.size()) < kOutputs) {
    auto next = co_await queue.recv();
    if (!next) break;
    const auto now = Clock::now();
    const int index = std::stoi(std::get<ch::types::output::ThreadReply>(**next).reply.thread_id);
    latencies.push_back(std::chrono::duration<double, std::micro>(now - run.sent[index]).count());
  }
  if (run.connections_done.fetch_add(1) + 1 == kConnections) run.end = Clock::now();
}

asio::awaitable<void> one_run(Run& run) {
  auto executor = co_await asio::this_coro::executor;
  common::TaskGroup tasks(executor, "bench");
  {
    const auto route = ch::types::RouteKey::make("web", "chat-1");
    auto manager = ch::transport_websocket::WebChannelManager::create(tasks);
    for (int i = 0; i < kConnections; ++i) {
      auto [tx, rx] = common::sync::channel<ch::transport_websocket::SharedOutput>();
      co_await manager.register_connection(route, "conn-" + std::to_string(i), tx);
      tasks.spawn(read_connection(run, i, std::move(rx)));
    }
    auto [input, input_rx] = common::sync::channel<ch::types::ChannelInput>();
    auto host = ch::plugin_host::PluginHost::create(tasks, input);
    host.register_websocket_plugin("web", manager);

    run.start = Clock::now();
    for (int i = 0; i < kOutputs; ++i) {
      auto output = reply(route, i);
      run.sent[i] = Clock::now();
      host.send_output(std::move(output));
      if (i % kBurst == kBurst - 1) co_await asio::post(executor, asio::use_awaitable);
    }
  }
  co_await tasks.wait_empty();
}

void BM_ThreadRepliesToFourConnections(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  std::vector<double> all;
  double seconds = 0;
  for (auto _ : state) {
    Run run;
    asio::io_context io(threads);
    asio::co_spawn(io, one_run(run), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
    std::vector<std::thread> extra;
    for (int i = 1; i < threads; ++i) extra.emplace_back([&] { io.run(); });
    io.run();
    for (auto& t : extra) t.join();
    seconds += std::chrono::duration<double>(run.end - run.start).count();
    for (auto& l : run.latency_us) all.insert(all.end(), l.begin(), l.end());
  }
  std::sort(all.begin(), all.end());
  state.counters["outputs/s"] = static_cast<double>(kOutputs) * static_cast<double>(state.iterations()) / seconds;
  state.counters["p99_us"] = all.empty() ? 0 : all[static_cast<std::size_t>(static_cast<double>(all.size()) * 0.99)];
  state.counters["p50_us"] = all.empty() ? 0 : all[all.size() / 2];
}

BENCHMARK(BM_ThreadRepliesToFourConnections)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // A line per output at info level would measure the terminal.
  for (const char* target : {"common::channels::plugin_host", "common::channels::transport_websocket"})
    common::logging::get(target)->set_level(spdlog::level::warn);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
