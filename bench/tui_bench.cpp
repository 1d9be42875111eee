// hm-tui full screen through a pseudo-terminal of its own, against the real
// local service started in this process:
//   - start to the first drawn screen: from the fork until the welcome
//     screen's placeholder has been written to the terminal (process start,
//     the service's launcher preferences, terminal set-up, the first frame);
//   - key to redraw: from writing one key to the terminal until the frame
//     that shows it has been written; p50 and p99 are reported as counters.
//
//   tui_bench [--benchmark_filter=...]

#include "bench_main.hpp"
#include "service_runtime.hpp"

#include <benchmark/benchmark.h>

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#ifndef HM_TUI_PROGRAM
#error "HM_TUI_PROGRAM names the hm-tui binary"
#endif

namespace {

using Clock = std::chrono::steady_clock;

// One hm-tui in a 100x30 terminal; the bytes it writes are read as they come.
class Pty {
 public:
  Pty() {
    winsize size{};
    size.ws_row = 30;
    size.ws_col = 100;
    pid_ = ::forkpty(&master_, nullptr, nullptr, &size);
    if (pid_ == 0) {
      ::setenv("TERM", "xterm-256color", 1);
      ::setenv("LANG", "C.UTF-8", 1);
      ::execl(HM_TUI_PROGRAM, HM_TUI_PROGRAM, static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~Pty() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      // Drain, so that a full terminal cannot hold the program's exit.
      while (wait_for("\x01never", std::chrono::milliseconds(200))) {
      }
      ::waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) ::close(master_);
  }
  bool ok() const { return pid_ > 0 && master_ >= 0; }

  void write_key(const std::string& bytes) {
    seen_.clear();
    (void)!::write(master_, bytes.data(), bytes.size());
  }

  // Reads until `needle` has been written (since the last key), or false
  // once `limit` passes without it.
  bool wait_for(const std::string& needle, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    char buf[65536];
    for (;;) {
      if (seen_.find(needle) != std::string::npos) return true;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      if (left <= 0) return false;
      pollfd fd{master_, POLLIN, 0};
      if (::poll(&fd, 1, static_cast<int>(left)) <= 0) return false;
      const ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) return false;
      seen_.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  pid_t pid_ = -1;
  int master_ = -1;
  std::string seen_;
};

struct Service {
  hm_bench::Runtime runtime{2};
  hm_bench::BenchService service{runtime, hm_bench::dashboard_folder()};
};

Service& service() {
  static Service s;
  return s;
}

double percentile(std::vector<double> samples, double p) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(samples.size() - 1) + 0.5);
  return samples[std::min(at, samples.size() - 1)];
}

void BM_StartToFirstScreen(benchmark::State& state) {
  if (!service().service.started()) return state.SkipWithError("the service did not start");
  std::vector<double> samples;
  for (auto _ : state) {
    const auto start = Clock::now();
    Pty pty;
    if (!pty.ok() || !pty.wait_for("/command", std::chrono::seconds(10)))
      return state.SkipWithError("hm-tui drew no screen");
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    samples.push_back(seconds * 1000);
    state.SetIterationTime(seconds);
  }
  state.counters["p50_ms"] = percentile(samples, 0.5);
  state.counters["p99_ms"] = percentile(samples, 0.99);
}
BENCHMARK(BM_StartToFirstScreen)->UseManualTime()->Iterations(30)->Unit(benchmark::kMillisecond);

void BM_KeyToRedraw(benchmark::State& state) {
  if (!service().service.started()) return state.SkipWithError("the service did not start");
  Pty pty;
  if (!pty.ok() || !pty.wait_for("/command", std::chrono::seconds(10)))
    return state.SkipWithError("hm-tui drew no screen");
  std::vector<double> samples;
  bool typed = false;
  for (auto _ : state) {
    // A letter, then Backspace, which brings the placeholder back.
    const auto start = Clock::now();
    pty.write_key(typed ? "\x7f" : "q");
    if (!pty.wait_for(typed ? "type a message" : "q", std::chrono::seconds(5)))
      return state.SkipWithError("the key was not drawn");
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    samples.push_back(seconds * 1000);
    state.SetIterationTime(seconds);
    typed = !typed;
  }
  state.counters["p50_ms"] = percentile(samples, 0.5);
  state.counters["p99_ms"] = percentile(samples, 0.99);
}
BENCHMARK(BM_KeyToRedraw)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) { return hm_bench::run_benchmarks(argc, argv); }
