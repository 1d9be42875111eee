// How fast the multi-agent envelope filter passes a host agent's streamed
// text: a long reply cut into 64-byte chunks, ending in an envelope, through
// one filter, as the host's bridge handler feeds it.
//
//   agent_protocol_filter_bench [--benchmark_filter=...]
//
// "bytes_per_second" counts the text fed.

#include "bench_main.hpp"
#include "common/channels/agent_protocol.hpp"

#include <string>
#include <vector>

namespace {

namespace ap = common::channels::agent_protocol;

std::vector<std::string> chunks(std::size_t bytes, std::size_t size) {
  // Prose with the odd "<" so that the tag scan has work to do.
  const std::string line = "Reading src/main.cpp; the loop at line 42 runs while i < n, then returns. ";
  std::string text;
  while (text.size() < bytes) text += line;
  text += "<hm-agent-protocol>{\"protocol\":\"hm-agent-protocol\",\"kind\":\"report\"}</hm-agent-protocol>";
  std::vector<std::string> out;
  for (std::size_t at = 0; at < text.size(); at += size) out.push_back(text.substr(at, size));
  return out;
}

void BM_FilterOn64ByteChunks(benchmark::State& state) {
  const auto parts = chunks(8 * 1024 * 1024, 64);
  std::size_t bytes = 0;
  for (const auto& part : parts) bytes += part.size();
  for (auto _ : state) {
    ap::AgentProtocolFilter filter;
    std::size_t shown = 0;
    for (const auto& part : parts) shown += filter.feed_text(part).size();
    auto end = filter.finish();
    benchmark::DoNotOptimize(shown);
    benchmark::DoNotOptimize(end);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes * state.iterations()));
}
BENCHMARK(BM_FilterOn64ByteChunks)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return hm_bench::run_benchmarks(argc, argv); }
