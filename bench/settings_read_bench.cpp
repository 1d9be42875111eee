// How long one read of a large settings.json takes: a document of about 1 MB
// whose "channels" object has 20,000 members, each a small object of its own.
//
//   settings_read_bench [--benchmark_filter=...]
//
// ParseText is the JSON text reader alone (text to document); LoadView is what
// a settings read costs a program: the file, the reader and the typed view.

#include "common/config/store.hpp"
#include "common/config/view.hpp"
#include "common/file_replace.hpp"
#include "common/json_text.hpp"

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;

constexpr int kChannels = 20000;

std::string large_settings_text() {
  std::string text = "{\n  \"workspaces\": [],\n  \"default_agent\": \"codex\",\n  \"channels\": {";
  for (int i = 0; i < kChannels; ++i) {
    text += fmt::format("{}\n    \"channel-{:05}\": {{\"enabled\": {}, \"room\": \"r{:05}\"}}", i == 0 ? "" : ",", i,
                        i % 2 == 0 ? "true" : "false", i);
  }
  text += "\n  }\n}";
  return text;
}

const std::string& document_text() {
  static const std::string text = large_settings_text();
  return text;
}

void ParseText(benchmark::State& state) {
  const std::string& text = document_text();
  for (auto _ : state) benchmark::DoNotOptimize(common::json_text::parse_json(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
  state.counters["bytes"] = static_cast<double>(text.size());
}

void LoadView(benchmark::State& state) {
  fs::path dir = fs::temp_directory_path() / fmt::format("hm-settings-bench-{}", ::getpid());
  fs::path path = dir / "settings.json";
  common::file_replace::write_private(path, document_text());
  for (auto _ : state) {
    common::config::Config view = common::config::load_settings_from(path);
    if (view.channel_names().size() != kChannels) {
      state.SkipWithError("the document was not read");
      break;
    }
    benchmark::DoNotOptimize(view);
  }
  std::error_code ignored;
  fs::remove_all(dir, ignored);
}

}  // namespace

BENCHMARK(ParseText)->Unit(benchmark::kMillisecond);
BENCHMARK(LoadView)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
