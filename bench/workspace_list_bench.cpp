// The answer of GET /hm/api/workspaces built in the process, without HTTP:
// settings.json listing N workspace folders that exist, one folder holding
// them all, as a user who registered many projects has.
//
//   workspace_list_bench [--benchmark_filter=...]
//
// List/N is the route's work (the settings, each path resolved and keyed, the
// answer's JSON text, checked once against the document's dump); ParseSettings/N, the reference, is one parse of the
// same settings.json text, what each request cost before the parsed document
// was kept.

#include "common/config/store.hpp"
#include "common/file_replace.hpp"
#include "common/json.hpp"
#include "common/json_text.hpp"
#include "server/api_types.hpp"
#include "server/resources/workspaces.hpp"

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;

struct Data {
  fs::path dir;
  std::string settings;

  explicit Data(int n) : dir(fs::temp_directory_path() / fmt::format("hm-workspace-list-bench-{}", ::getpid())) {
    fs::path home = dir / "home";
    fs::path data = dir / "data";
    fs::create_directories(home);
    common::Json list = common::Json::array();
    for (int i = 0; i < n; ++i) {
      fs::path workspace = dir / "many-workspaces" / fmt::format("w{:05}", i);
      fs::create_directories(workspace);
      list.push_back(workspace.string());
    }
    common::Json document = common::Json::object();
    document["workspaces"] = std::move(list);
    settings = common::json::compact(document);
    common::file_replace::write_private(data / "settings.json", settings);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("HOLLOWMERE_DATA_DIR", data.c_str(), 1);
  }
  ~Data() {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
};

void List(benchmark::State& state) {
  Data data(static_cast<int>(state.range(0)));
  {
    const auto answer = server::resources::workspaces::workspaces_response();
    if (server::api_types::write_text(answer) != common::json::compact(server::api_types::write_record(answer))) {
      state.SkipWithError("the answer's text is not its document's");
      return;
    }
  }
  for (auto _ : state) {
    auto answer = server::resources::workspaces::workspaces_response();
    if (answer.workspaces.size() < static_cast<std::size_t>(state.range(0))) {
      state.SkipWithError("the list is short");
      break;
    }
    benchmark::DoNotOptimize(server::api_types::write_text(answer));
  }
}

void ParseSettings(benchmark::State& state) {
  Data data(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(common::json_text::parse_json(data.settings));
}

}  // namespace

BENCHMARK(List)->Arg(1600)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(ParseSettings)->Arg(1600)->Arg(10000)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
