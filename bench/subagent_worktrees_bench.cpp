// How long the worktrees of a multi-agent turn take to prepare: eight
// subagents of a committed repository of 10,000 small files, each getting
// its branch and checkout from real git, as hm_mcp_initialize_subagents
// makes them before the subagents start. The worktrees and branches are
// removed between iterations, outside the timing.
//
//   subagent_worktrees_bench [--benchmark_filter=...]

#include "bench_main.hpp"
#include "server/mcp/subagent_worktrees.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdlib>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;
namespace wt = server::mcp::subagent_worktrees;

template <class T>
T run(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  std::optional<T> out;
  std::exception_ptr failed;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    failed = e;
    if (!e) out.emplace(std::move(value));
  });
  io.run();
  if (failed) std::rethrow_exception(failed);
  return std::move(*out);
}

void sh(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

fs::path repository(std::size_t files) {
  const fs::path dir = fs::path(std::getenv("HOLLOWMERE_DATA_DIR")) / "repos" / "big";
  for (std::size_t i = 0; i < files; ++i) {
    const fs::path file = dir / ("dir" + std::to_string(i / 100)) / ("file" + std::to_string(i) + ".txt");
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "line " << i << "\n";
  }
  const std::string at = "git -C '" + dir.string() + "' ";
  sh(at + "init -q");
  sh(at + "add -A");
  sh(at + "-c user.name=bench -c user.email=bench@example.invalid commit -q -m files");
  return dir;
}

boost::asio::awaitable<bool> cleaned(fs::path repo, std::vector<wt::ThreadAgent> agents) {
  co_await wt::cleanup_created_worktrees(std::move(repo), std::move(agents));
  co_return true;
}

void BM_EightSubagentsIn10000Files(benchmark::State& state) {
  const fs::path repo = repository(10000);
  std::vector<wt::SubagentSpec> specs;
  for (int i = 0; i < 8; ++i) specs.push_back({"Agent " + std::to_string(i), "claude", std::nullopt, "work"});
  for (auto _ : state) {
    auto made = run(wt::initialize_subagent_worktrees(repo, specs, std::nullopt, wt::MultiAgentTurnMode::Parallel));
    state.PauseTiming();
    run(cleaned(made.root, made.agents));
    state.ResumeTiming();
  }
}
BENCHMARK(BM_EightSubagentsIn10000Files)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) { return hm_bench::run_benchmarks(argc, argv); }
