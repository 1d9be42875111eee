// hm-tui's transcript at size: 100,000 entries (agent text, notices, user
// lines and tool entries in turn) held by the application state, and one
// frame of the main screen drawn at 100x30 from it:
//   - memory: resident bytes above the empty state, as the counter MiB
//     (goal 64 MiB);
//   - frame time at the end (scroll 0) and 10,000 lines back (goal 10 ms);
//   - frame time with one 50 KB line that holds no break (goal 10 ms).
//
//   tui_transcript_bench [--benchmark_filter=...]

#include "bench_main.hpp"
#include "hm_tui/app.hpp"
#include "hm_tui/canvas.hpp"
#include "hm_tui/render.hpp"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <fstream>
#include <string>

namespace {

using hm_tui::chat::ChatMessage;
using hm_tui::chat::ChatMessageKind;

double resident_mib() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

void fill(hm_tui::app::TuiApp& app, std::size_t entries) {
  app.chat_started = true;
  app.messages.reserve(entries);
  for (std::size_t i = 0; i < entries; ++i) {
    const std::string n = std::to_string(i);
    switch (i % 4) {
      case 0:
        app.messages.push_back(
            {"agent line " + n + ": the tests pass and the build is green", std::nullopt, ChatMessageKind::AgentText});
        break;
      case 1:
        app.messages.push_back({"notice " + n, std::nullopt, ChatMessageKind::Notice});
        break;
      case 2:
        app.messages.push_back({"user line " + n, std::nullopt, ChatMessageKind::User});
        break;
      default:
        app.messages.push_back({"Ran\necho " + n + "\nOutput ok", "t" + n, ChatMessageKind::Work});
    }
  }
}

hm_tui::app::TuiApp& big_app() {
  static hm_tui::app::TuiApp* app = [] {
    auto* made = new hm_tui::app::TuiApp();
    fill(*made, 100000);
    return made;
  }();
  return *app;
}

void BM_TranscriptMemory(benchmark::State& state) {
  double above = 0;
  for (auto _ : state) {
    const double before = resident_mib();
    auto* app = new hm_tui::app::TuiApp();
    fill(*app, 100000);
    above = resident_mib() - before;
    benchmark::DoNotOptimize(app->messages.data());
    delete app;
  }
  state.counters["MiB"] = above;
}
BENCHMARK(BM_TranscriptMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

void frame(benchmark::State& state, hm_tui::app::TuiApp& app) {
  for (auto _ : state) {
    hm_tui::canvas::Canvas canvas(100, 30);
    auto info = hm_tui::render::render(canvas, app);
    benchmark::DoNotOptimize(info);
  }
}

void BM_FrameAtTheEnd(benchmark::State& state) {
  auto& app = big_app();
  app.chat_scroll = 0;
  frame(state, app);
}
BENCHMARK(BM_FrameAtTheEnd)->Unit(benchmark::kMillisecond);

void BM_Frame10000LinesBack(benchmark::State& state) {
  auto& app = big_app();
  app.chat_scroll = 10000;
  frame(state, app);
  app.chat_scroll = 0;
}
BENCHMARK(BM_Frame10000LinesBack)->Unit(benchmark::kMillisecond);

void BM_FrameOf50KbLineWithoutBreak(benchmark::State& state) {
  hm_tui::app::TuiApp app;
  app.chat_started = true;
  app.messages.push_back({std::string(50 * 1024, 'x'), std::nullopt, ChatMessageKind::AgentText});
  frame(state, app);
}
BENCHMARK(BM_FrameOf50KbLineWithoutBreak)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return hm_bench::run_benchmarks(argc, argv); }
