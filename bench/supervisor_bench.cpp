// How fast the supervisor takes short-lived children through their whole
// life: register (which spawns the child and starts its bridge), then stop
// (the tree kill, the reap and the bridge's end), 1,000 children per round,
// with a given number of them in flight at once.
//
//   supervisor_bench [--benchmark_filter=...]
//
// Children per second depend mostly on the machine and its load, so each
// round also takes the same children through a plain loop of spawn, end and
// wait, with as many in flight, and the figure to compare is the ratio
// "vs_plain" (the supervisor's rate over the plain loop's; 1 would mean the
// supervisor costs nothing). "children/s" and "plain/s" are the two rates;
// "cpu_us" and "plain_cpu_us" the CPU time per child of the whole program and
// its children, which the machine's load moves less than the rates.

#include "bench_main.hpp"
#include "common/blocking.hpp"
#include "common/logging.hpp"
#include "common/process/env.hpp"
#include "common/process/supervisor.hpp"
#include "common/process/supervisor/generation.hpp"

#include <benchmark/benchmark.h>
#include <spdlog/logger.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace sv = common::process::supervisor;

constexpr int kChildren = 1000;

// Waits for its stop, or for the child to close its output.
class IdleBridge : public sv::ProcessBridge {
 public:
  asio::awaitable<sv::BridgeExit> run(sv::ChildStdio stdio) override {
    auto ex = co_await asio::this_coro::executor;
    asio::posix::stream_descriptor out(ex, stdio.out.release());
    co_await until_closed(out);
    const auto state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() == asio::cancellation_type::none ? sv::BridgeExit::Exited : sv::BridgeExit::Cancelled;
  }

 private:
  static asio::awaitable<void> until_closed(asio::posix::stream_descriptor& out) {
    char byte;
    for (;;) {
      auto [ec, n] = co_await out.async_read_some(asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
    }
  }
};

sv::SpawnSpec bench_child() { return sv::SpawnSpec("/bin/cat"); }

asio::awaitable<void> cycle_children(std::shared_ptr<sv::Supervisor> supervisor, std::atomic<int>& next) {
  while (next.fetch_add(1) < kChildren) {
    sv::ProcessId id =
        co_await supervisor->register_process("bench", sv::ProcessKind::ChannelPlugin, bench_child(), sv::Never{},
                                              [] { return std::make_unique<IdleBridge>(); });
    co_await supervisor->force_stop(id);
  }
}

// The floor: the supervisor's command for the same child, spawned on the
// blocking pool as the supervisor does, then ended as the supervisor's stop
// ends it: its input closed (the bridge's end), its exit waited for, then its
// group sent SIGTERM (the tree kill). A SIGTERM right after the spawn, as this
// loop once sent, reached most children while the loader was still mapping
// their libraries, so they never ran the program that the supervised children
// run to its end: 2.5 files opened per child against 30.
asio::awaitable<void> cycle_plain(std::atomic<int>& next) {
  const auto base = common::process::env::child_env();
  while (next.fetch_add(1) < kChildren) {
    auto child =
        co_await common::blocking::run([&base] { return sv::generation::build_command(bench_child(), base).spawn(); });
    const pid_t pid = child.id().value_or(0);
    child.take_stdin().reset();
    auto status = co_await child.async_wait();
    (void)status;
    ::kill(-pid, SIGTERM);
  }
}

// The CPU time of this program and of its children that have been waited for.
double cpu_seconds() {
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  double total = 0;
  for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    rusage usage{};
    ::getrusage(who, &usage);
    total += seconds(usage.ru_utime) + seconds(usage.ru_stime);
  }
  return total;
}

struct Round {
  double secs;
  double cpu_secs;
};

// Runs `worker` `in_flight` times at once on a runtime of its own until the
// children are used up; returns the time and the CPU time it took.
template <class Worker>
Round timed_round(int in_flight, Worker worker) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < std::max(2u, std::thread::hardware_concurrency()); ++i)
    threads.emplace_back([&io] { io.run(); });
  const double cpu_start = cpu_seconds();
  const auto start = std::chrono::steady_clock::now();
  worker(io, in_flight);
  const auto took = std::chrono::steady_clock::now() - start;
  const double cpu = cpu_seconds() - cpu_start;
  work.reset();
  for (auto& t : threads) t.join();
  return Round{std::chrono::duration<double>(took).count(), cpu};
}

void BM_RegisterStartStop(benchmark::State& state) {
  const int in_flight = static_cast<int>(state.range(0));
  // The first child environment probes the login shell: not part of a round.
  (void)common::process::env::child_env();
  double supervised_secs = 0;
  double plain_secs = 0;
  double supervised_cpu = 0;
  double plain_cpu = 0;
  for (auto _ : state) {
    const Round plain = timed_round(in_flight, [](asio::io_context& io, int n) {
      std::atomic<int> next{0};
      std::vector<std::future<void>> workers;
      for (int i = 0; i < n; ++i) workers.push_back(asio::co_spawn(io, cycle_plain(next), asio::use_future));
      for (auto& w : workers) w.get();
    });
    const Round supervised = timed_round(in_flight, [](asio::io_context& io, int n) {
      auto supervisor = sv::Supervisor::create(io.get_executor(), std::make_shared<sv::ChildRegistry>());
      std::atomic<int> next{0};
      std::vector<std::future<void>> workers;
      for (int i = 0; i < n; ++i)
        workers.push_back(asio::co_spawn(io, cycle_children(supervisor, next), asio::use_future));
      for (auto& w : workers) w.get();
    });
    plain_secs += plain.secs;
    plain_cpu += plain.cpu_secs;
    supervised_secs += supervised.secs;
    supervised_cpu += supervised.cpu_secs;
  }
  const double children = static_cast<double>(kChildren) * static_cast<double>(state.iterations());
  state.counters["children/s"] = children / supervised_secs;
  state.counters["plain/s"] = children / plain_secs;
  state.counters["vs_plain"] = plain_secs / supervised_secs;
  state.counters["cpu_us"] = supervised_cpu / children * 1e6;
  state.counters["plain_cpu_us"] = plain_cpu / children * 1e6;
}
BENCHMARK(BM_RegisterStartStop)
    ->ArgName("in_flight")
    ->Arg(32)
    ->Arg(128)
    ->Arg(512)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  // The per-child log lines would measure the terminal.
  for (const char* target : {"common::process::supervisor", "common::process::registry", "common::process::env"})
    common::logging::get(target)->set_level(spdlog::level::err);
  // Four descriptors per child in flight (three pipes and a pidfd), and more
  // while it is being waited for; the children's settings come from the
  // bench's own data directory.
  return hm_bench::run_benchmarks(argc, argv);
}
