// hm-tui full screen through a pseudo-terminal of its own, against the real
// local service started in this process:
//   - start to the first drawn screen: from the fork until the welcome
//     screen's placeholder has been written to the terminal (process start,
//     the service's launcher preferences, terminal set-up, the first frame);
//   - key to redraw: from writing one key to the terminal until the frame
//     that shows it has been written; p50 and p99 are reported as counters.
// Each is measured beside a reference through the same kind of terminal,
// run first: printf writing the placeholder's text (what starting any
// program that writes to a terminal costs), and cat in raw mode writing each
// key back (a process's round trip through the terminal). The hm-tui rows
// give their percentiles over the reference's as "x_ref" counters; the
// machine's load is in the header.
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

const std::vector<std::string> kTui = {HM_TUI_PROGRAM};
const std::vector<std::string> kPrintfReference = {"/usr/bin/printf", "type a message, or /command"};
const std::vector<std::string> kCatReference = {"/bin/sh", "-c", "stty raw -echo && printf /command && exec cat"};

// One program in a 100x30 terminal; the bytes it writes are read as they come.
class Pty {
 public:
  explicit Pty(const std::vector<std::string>& command) {
    std::vector<char*> argv;
    for (const auto& arg : command) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    winsize size{};
    size.ws_row = 30;
    size.ws_col = 100;
    pid_ = ::forkpty(&master_, nullptr, nullptr, &size);
    if (pid_ == 0) {
      ::setenv("TERM", "xterm-256color", 1);
      ::setenv("LANG", "C.UTF-8", 1);
      ::execv(argv[0], argv.data());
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

// The reference's percentiles, measured before the hm-tui rows.
struct Percentiles {
  double p50 = 0;
  double p99 = 0;
};
Percentiles start_reference;
Percentiles key_reference;

void report(benchmark::State& state, const std::vector<double>& samples, Percentiles* keep,
            const Percentiles& reference) {
  const Percentiles ours{percentile(samples, 0.5), percentile(samples, 0.99)};
  state.counters["p50_ms"] = ours.p50;
  state.counters["p99_ms"] = ours.p99;
  if (keep) *keep = ours;
  if (!keep && reference.p50 > 0) {
    state.counters["p50_x_ref"] = ours.p50 / reference.p50;
    state.counters["p99_x_ref"] = ours.p99 / reference.p99;
  }
}

void start_to_first_screen(benchmark::State& state, const std::vector<std::string>& command, Percentiles* keep) {
  std::vector<double> samples;
  for (auto _ : state) {
    const auto start = Clock::now();
    Pty pty(command);
    if (!pty.ok() || !pty.wait_for("/command", std::chrono::seconds(10)))
      return state.SkipWithError("nothing was drawn");
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    samples.push_back(seconds * 1000);
    state.SetIterationTime(seconds);
  }
  report(state, samples, keep, start_reference);
}

// `typed` and `erased` are what shows after a letter and after Backspace.
void key_to_redraw(benchmark::State& state, const std::vector<std::string>& command, const std::string& typed,
                   const std::string& erased, Percentiles* keep) {
  Pty pty(command);
  if (!pty.ok() || !pty.wait_for("/command", std::chrono::seconds(10))) return state.SkipWithError("nothing was drawn");
  std::vector<double> samples;
  bool letter = true;
  for (auto _ : state) {
    const auto start = Clock::now();
    pty.write_key(letter ? "q" : "\x7f");
    if (!pty.wait_for(letter ? typed : erased, std::chrono::seconds(5)))
      return state.SkipWithError("the key was not drawn");
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    samples.push_back(seconds * 1000);
    state.SetIterationTime(seconds);
    letter = !letter;
  }
  report(state, samples, keep, key_reference);
}

void BM_StartToFirstScreen_Reference_printf(benchmark::State& state) {
  start_to_first_screen(state, kPrintfReference, &start_reference);
}
BENCHMARK(BM_StartToFirstScreen_Reference_printf)->UseManualTime()->Iterations(30)->Unit(benchmark::kMillisecond);

void BM_StartToFirstScreen(benchmark::State& state) {
  if (!service().service.started()) return state.SkipWithError("the service did not start");
  start_to_first_screen(state, kTui, nullptr);
}
BENCHMARK(BM_StartToFirstScreen)->UseManualTime()->Iterations(30)->Unit(benchmark::kMillisecond);

void BM_KeyToRedraw_Reference_cat(benchmark::State& state) {
  // cat writes Backspace back as it came.
  key_to_redraw(state, kCatReference, "q", "\x7f", &key_reference);
}
BENCHMARK(BM_KeyToRedraw_Reference_cat)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);

void BM_KeyToRedraw(benchmark::State& state) {
  if (!service().service.started()) return state.SkipWithError("the service did not start");
  // Backspace brings the placeholder back.
  key_to_redraw(state, kTui, "q", "type a message", nullptr);
}
BENCHMARK(BM_KeyToRedraw)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) { return hm_bench::run_benchmarks(argc, argv); }
