// Stream translation on the bridge's hot path, both ways between chat
// completions and responses: an upstream server-sent event stream of text
// pieces is cut into events, each parsed and decoded into universal events,
// encoded for the client's format and written as server-sent events into a
// reused buffer. Reports upstream chunks per second of CPU time, heap
// allocations per chunk, and a stream of 50,000 pieces beside one of 5,000
// (the longer one must stay linear: at most 12 times the time). The
// reference in the same run is the house parser reading each chunk into an
// ordered_json and dumping it, which is less than the bridge does. The
// machine's load average is printed with the results.
//
//   build/release/bench/api_bridge_streams_bench

#include "allocation_count.hpp"
#include "bench_main.hpp"

#include "hm_ai_api_bridge/sse.hpp"
#include "hm_ai_api_bridge/translator/openai_chat.hpp"
#include "hm_ai_api_bridge/translator/openai_responses.hpp"

#include "common/json.hpp"
#include "common/json_text.hpp"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

using hm_bench::g_allocations;

namespace {

namespace hs = hm_ai_api_bridge::stream;
namespace tr = hm_ai_api_bridge::translator;
namespace sse = hm_ai_api_bridge::sse;

// A chat-completions upstream as OpenAI-compatible providers stream it.
std::string chat_stream(size_t pieces) {
  std::string out;
  auto chunk = [&](const std::string& body) { out += "data: " + body + "\n\n"; };
  const std::string head = R"({"id":"chatcmpl-AbC123","object":"chat.completion.chunk","created":1718000000,)"
                           R"("model":"gpt-4o-mini","system_fingerprint":"fp_0ba0d124f1","choices":[{"index":0,)";
  chunk(head + R"("delta":{"role":"assistant","content":""},"logprobs":null,"finish_reason":null}]})");
  for (size_t i = 0; i < pieces; ++i)
    chunk(head + R"("delta":{"content":" the quick brown fo"},"logprobs":null,"finish_reason":null}]})");
  chunk(head + R"("delta":{},"logprobs":null,"finish_reason":"stop"}]})");
  chunk(
      R"({"id":"chatcmpl-AbC123","object":"chat.completion.chunk","created":1718000000,"model":"gpt-4o-mini","choices":[],"usage":{"prompt_tokens":12,"completion_tokens":9,"total_tokens":21}})");
  out += "data: [DONE]\n\n";
  return out;
}

// A responses upstream: event lines and data, as the responses endpoints send.
std::string responses_stream(size_t pieces) {
  std::string out;
  auto event = [&](std::string_view type, const std::string& body) {
    out += "event: ";
    out += type;
    out += "\ndata: " + body + "\n\n";
  };
  event(
      "response.created",
      R"({"type":"response.created","sequence_number":0,"response":{"id":"resp_1","object":"response","status":"in_progress","model":"gpt-4o-mini","output":[]}})");
  event(
      "response.output_item.added",
      R"({"type":"response.output_item.added","sequence_number":1,"output_index":0,"item":{"id":"msg_1","type":"message","status":"in_progress","role":"assistant","content":[]}})");
  for (size_t i = 0; i < pieces; ++i)
    event("response.output_text.delta",
          R"({"type":"response.output_text.delta","sequence_number":)" + std::to_string(i + 2) +
              R"(,"item_id":"msg_1","output_index":0,"content_index":0,"delta":" the quick brown fo","logprobs":[]})");
  event(
      "response.output_item.done",
      R"({"type":"response.output_item.done","sequence_number":9,"output_index":0,"item":{"id":"msg_1","type":"message","status":"completed","role":"assistant","content":[]}})");
  event(
      "response.completed",
      R"({"type":"response.completed","sequence_number":10,"response":{"id":"resp_1","status":"completed","model":"gpt-4o-mini","output":[],"usage":{"input_tokens":12,"output_tokens":9,"total_tokens":21}}})");
  return out;
}

// Cut, parse, decode, encode, write: what the bridge does with one stream.
size_t translate(const std::string& upstream, const tr::WireTranslator& from, const tr::WireTranslator& to,
                 hm_ai_api_bridge::universal::model::WireFormat from_format,
                 hm_ai_api_bridge::universal::model::WireFormat to_format, std::string& out) {
  hs::EncodeState decode_state, encode_state;
  sse::Cutter cutter;
  size_t chunks = 0;
  out.clear();
  auto on_data = [&](std::string_view data) {
    if (data == "[DONE]") return;
    ++chunks;
    auto decoded = from.decode_stream_chunk(data, decode_state);
    tr::keep_for_client(decoded, from_format, to_format);
    for (const auto& wire : to.encode_events(decoded, encode_state)) sse::write_event(wire, out);
  };
  cutter.feed(upstream, on_data);
  cutter.finish(on_data);
  for (const auto& wire : to.encode_events(from.decode_stream_end(decode_state), encode_state))
    sse::write_event(wire, out);
  return chunks;
}

const tr::openai_chat::OpenAiChatTranslator kChat;
const tr::openai_responses::OpenAiResponsesTranslator kResponses;

void run(benchmark::State& state, bool from_chat) {
  size_t pieces = static_cast<size_t>(state.range(0));
  std::string upstream = from_chat ? chat_stream(pieces) : responses_stream(pieces);
  const tr::WireTranslator& from = from_chat ? static_cast<const tr::WireTranslator&>(kChat) : kResponses;
  const tr::WireTranslator& to = from_chat ? static_cast<const tr::WireTranslator&>(kResponses) : kChat;
  std::string out;
  out.reserve(upstream.size() * 2);
  using hm_ai_api_bridge::universal::model::WireFormat;
  WireFormat from_format = from_chat ? WireFormat::OpenAiChat : WireFormat::OpenAiResponses;
  WireFormat to_format = from_chat ? WireFormat::OpenAiResponses : WireFormat::OpenAiChat;
  size_t chunks = 0;
  uint64_t before = g_allocations.load();
  for (auto _ : state) {
    chunks = translate(upstream, from, to, from_format, to_format, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(chunks));
  state.counters["allocs/chunk"] = double(g_allocations.load() - before) / double(state.iterations() * chunks);
  state.counters["chunks"] = double(chunks);
}

void BM_ChatToResponses(benchmark::State& state) { run(state, true); }
void BM_ResponsesToChat(benchmark::State& state) { run(state, false); }

// The reference: each chunk of the same stream read by the house parser and
// dumped again.
void BM_ChatChunksHouseOrderedJson(benchmark::State& state) {
  std::string upstream = chat_stream(static_cast<size_t>(state.range(0)));
  std::string out;
  size_t chunks = 0;
  for (auto _ : state) {
    sse::Cutter cutter;
    chunks = 0;
    out.clear();
    auto on_data = [&](std::string_view data) {
      if (data == "[DONE]") return;
      ++chunks;
      out += common::json::compact(common::json_text::parse_json(data));
    };
    cutter.feed(upstream, on_data);
    cutter.finish(on_data);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(chunks));
}

BENCHMARK(BM_ChatToResponses)->Arg(5000)->Arg(50000)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ResponsesToChat)->Arg(5000)->Arg(50000)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChatChunksHouseOrderedJson)->Arg(5000)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  double load[3] = {0, 0, 0};
  if (::getloadavg(load, 3) == 3) benchmark::AddCustomContext("load_average", std::to_string(load[0]));
  benchmark::AddCustomContext("cpus", std::to_string(::sysconf(_SC_NPROCESSORS_ONLN)));
  return hm_bench::run_benchmarks(argc, argv);
}
