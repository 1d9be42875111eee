// The batch launch-session listing of the real service: 4 agents by 4
// workspaces, 100 sessions each in the fixture store (limit 100, so 1,600
// rows), over a thread log of 10,000 threads of those workspaces, 1,600 of
// which record one of the listed sessions. Each iteration is one batch
// listing as the route runs it, rows built and sorted.
//
//   launch_sessions_batch_bench [--benchmark_filter=...]
//
// Counters: "rows" (goal: 1,600); wall time per listing (goal: under 200 ms).
// The first listing also rebuilds the thread projection from the log; the
// "cold" benchmark times only that one.

#include "bench_main.hpp"
#include "common/json.hpp"
#include "common/workspace/manager/manager.hpp"
#include "common/workspace/threads/store.hpp"
#include "server/launch/launch_sessions.hpp"
#include "service_runtime.hpp"

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace manager = common::workspace::manager;
using common::workspace::threads::store::ThreadEvent;

constexpr int kWorkspaces = 4;
constexpr int kSessions = 100;
constexpr int kThreads = 10'000;
const std::vector<std::string> kAgents = {"codex", "claude", "gemini", "opencode"};

template <class T>
T run_on(hm_bench::Runtime& runtime, asio::awaitable<T> task) {
  return std::move(*asio::co_spawn(runtime.io(), hm_bench::optional_of(std::move(task)), asio::use_future).get());
}

struct Fixture {
  server::launch::LaunchSessionsBatchBody body;
};

// Sessions in the store, workspaces registered, the thread log written
// whole before the manager reads it.
Fixture prepare(hm_bench::Runtime& runtime, hm_bench::BenchService& service) {
  const auto& threads = service.running().state()->threads;
  auto store = std::make_shared<manager::FixtureSessionStore>();
  threads->set_native_session_store(store);
  const fs::path root = fs::path(std::getenv("HOLLOWMERE_DATA_DIR")) / "workspaces";
  Fixture out;
  out.body.agent_ids = kAgents;
  out.body.limit = 100;
  std::vector<manager::WorkspaceRecord> workspaces;
  for (int w = 0; w < kWorkspaces; ++w) {
    const fs::path dir = root / ("ws" + std::to_string(w));
    fs::create_directories(dir);
    out.body.workspace_paths.push_back(dir.string());
    workspaces.push_back(run_on(runtime, threads->ensure_workspace_for_cwd(dir)).value());
  }
  std::ofstream log(threads->thread_store().path(), std::ios::app);
  int thread = 0;
  for (std::size_t a = 0; a < kAgents.size(); ++a)
    for (int w = 0; w < kWorkspaces; ++w)
      for (int s = 0; s < kSessions; ++s) {
        const std::string id = kAgents[a] + "-" + std::to_string(w) + "-" + std::to_string(s);
        store->add(kAgents[a], workspaces[w].cwd, {id, std::nullopt, "session " + id, 1'000'000u + s, false});
        // One thread for each listed session; the rest record none.
        const manager::HostBinding host{kAgents[a], std::nullopt};
        auto record = threads->new_thread_record_with_host(workspaces[w].id, std::nullopt, host);
        log << common::json::compact(write_record(
                   ThreadEvent::created_with_preview(record.id, workspaces[w].id, std::nullopt, std::nullopt, host)))
            << '\n';
        log << common::json::compact(
                   write_record(ThreadEvent::agent_session_observed(record.id, kAgents[a], std::nullopt, id)))
            << '\n';
        ++thread;
      }
  for (; thread < kThreads; ++thread) {
    const auto& workspace = workspaces[thread % kWorkspaces];
    const manager::HostBinding host{"codex", std::nullopt};
    auto record = threads->new_thread_record_with_host(workspace.id, std::nullopt, host);
    log << common::json::compact(write_record(
               ThreadEvent::created_with_preview(record.id, workspace.id, std::nullopt, std::nullopt, host)))
        << '\n';
  }
  return out;
}

std::size_t list_once(hm_bench::Runtime& runtime, hm_bench::BenchService& service, const Fixture& fixture) {
  auto rows = run_on(runtime, server::launch::list_launch_sessions_batch(service.running().state(), fixture.body));
  return rows ? rows->size() : 0;
}

void BM_BatchListing(benchmark::State& state, bool cold) {
  const auto web = hm_bench::dashboard_folder();
  // Each benchmark writes its own logs and archive.
  const fs::path data(std::getenv("HOLLOWMERE_DATA_DIR"));
  fs::remove_all(data / "state");
  fs::remove_all(data / "workspaces");
  hm_bench::Runtime runtime(4);
  hm_bench::BenchService service(runtime, web);
  if (!service.started()) {
    state.SkipWithError("the service did not start");
    return;
  }
  const Fixture fixture = prepare(runtime, service);
  if (!cold) list_once(runtime, service, fixture);
  std::size_t rows = 0;
  for (auto _ : state) rows = list_once(runtime, service, fixture);
  state.counters["rows"] = static_cast<double>(rows);
  service.stop_service();
  service.stop_supervisor();
}

void BM_BatchListingWarm(benchmark::State& state) { BM_BatchListing(state, false); }
void BM_BatchListingCold(benchmark::State& state) { BM_BatchListing(state, true); }
BENCHMARK(BM_BatchListingWarm)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
BENCHMARK(BM_BatchListingCold)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) { return hm_bench::run_benchmarks(argc, argv, true); }
