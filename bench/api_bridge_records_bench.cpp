// The model-API records on the bridge's hot path: a streamed chat chunk of
// 240 bytes and a chat-completions request of 10 KiB, each read as its record
// and written back into a reused buffer, beside the house parser reading the
// same text into an ordered_json and dumping it. Reports records per second
// and heap allocations per record.
//
//   build/release/bench/api_bridge_records_bench

#include "allocation_count.hpp"
#include "bench_main.hpp"

#include "hm_ai_api_bridge/json.hpp"
#include "hm_ai_api_bridge/schema/openai.hpp"

#include "common/json.hpp"
#include "common/json_text.hpp"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

using hm_bench::g_allocations;

namespace {

namespace json = hm_ai_api_bridge::json;
namespace oa = hm_ai_api_bridge::schema::openai;

// 240 bytes, as an OpenAI-compatible provider streams a text piece.
const std::string kChunk = R"({"id":"chatcmpl-AbC123","object":"chat.completion.chunk","created":1718000000,)"
                           R"("model":"gpt-4o-mini","system_fingerprint":"fp_0ba0d124f1","choices":[{"index":0,)"
                           R"("delta":{"content":" the quick brown fo"},"logprobs":null,"finish_reason":null}]})";

// About 10 KiB: a coding agent's turn with a system prompt, history, a tool
// round and an image part.
std::string make_request() {
  // `words` is 167 bytes long and holds no quote or backslash, so it can be spliced into the JSON
  // below unescaped. Text that needs escaping would break the request.
  const std::string words =
      "Refactor the parser so that errors carry their position; keep the public interface as it is and add tests "
      "for the empty input, a trailing comma and a key given twice. ";
  std::string r = R"({"model":"gpt-4o","stream":true,"stream_options":{"include_usage":true},"temperature":0.2,)";
  r += R"("max_completion_tokens":4096,"tool_choice":"auto","tools":[)";
  for (int i = 0; i < 3; ++i) {
    // A comma goes before every tool but the first, since JSON allows none after the last.
    if (i) r += ',';
    r += R"({"type":"function","function":{"name":"tool_)" + std::to_string(i) +
         R"(","description":"Reads a file of the workspace.","parameters":{"type":"object","properties":)"
         R"({"path":{"type":"string"},"offset":{"type":"integer"}},"required":["path"]}}})";
  }
  r += R"(],"messages":[{"role":"system","content":")" + words + words + R"("})";
  // The raw string keeps the backslashes, so `arguments` is a JSON string that itself holds JSON
  // text. The id call_1 comes back in the tool message below, which ties the result to its call.
  r += R"(,{"role":"assistant","content":null,"tool_calls":[{"id":"call_1","type":"function",)"
       R"("function":{"name":"tool_0","arguments":"{\"path\":\"src/parser.cpp\"}"}}]})";
  r += R"(,{"role":"tool","tool_call_id":"call_1","content":")" + words + R"("})";
  r += R"(,{"role":"user","content":[{"type":"text","text":"What is in this picture?"},)"
       R"({"type":"image_url","image_url":{"url":"https://example.com/a.png","detail":"high"}}]})";
  // Each pass adds 397 bytes, a user and an assistant message. The last pass can start at 9839
  // bytes at most, which gives 10236, and the two closing bytes make 10238: the 400 held back keep
  // the request within 10240. Longer `words` need a larger margin.
  while (r.size() < 10240 - 400) {
    r += R"(,{"role":"user","content":")" + words + R"("})";
    r += R"(,{"role":"assistant","content":")" + words + R"("})";
  }
  r += "]}";
  return r;
}

// Built once, before main, so its own allocations fall outside every `before` reading.
const std::string kRequest = make_request();

// The records written back member by member, as a translator writes them.
void write_back(json::Writer& w, const oa::ChatCompletionChunk& c) {
  w.begin_object().opt_string("id", c.id).opt_string("model", c.model).key("choices").begin_array();
  for (const auto& choice : c.choices) {
    w.begin_object();
    // An absent index is left out, not written as 0.
    if (choice.index) w.key("index").u64(*choice.index);
    if (choice.delta) {
      const auto& d = *choice.delta;
      w.key("delta").begin_object().opt_string("role", d.role);
      if (d.content) {
        w.key("content");
        oa::write(w, *d.content);
      }
      // An empty list writes no key here, while the request's `messages` and `tools` below are
      // written even when empty.
      if (!d.tool_calls.empty()) {
        w.key("tool_calls").begin_array();
        for (const auto& call : d.tool_calls) oa::write(w, call);
        w.end_array();
      }
      // What `extra` holds comes after the named members, so the output follows this code's order
      // and not that of the text read.
      w.opt_string("refusal", d.refusal).members(d.extra).end_object();
    }
    w.opt_string("finish_reason", choice.finish_reason).members(choice.extra).end_object();
  }
  w.end_array().members(c.extra).end_object();
}

void write_back(json::Writer& w, const oa::ChatCompletionRequest& q) {
  w.begin_object().opt_string("model", q.model).key("messages").begin_array();
  for (const auto& m : q.messages) oa::write(w, m);
  w.end_array().key("tools").begin_array();
  for (const auto& t : q.tools) w.raw(t);
  w.end_array().opt_raw("tool_choice", q.tool_choice);
  if (q.stream) w.key("stream").boolean(*q.stream);
  if (q.temperature) w.key("temperature").f64(*q.temperature);
  if (q.max_completion_tokens) w.key("max_completion_tokens").u64(*q.max_completion_tokens);
  w.members(q.extra).end_object();
}

// `Record` picks the `write_back` overload. The overloads stand in this unnamed namespace, which
// argument-dependent lookup on the record types does not reach, so one for a further record must
// be declared above this template.
template <class Record>
void records(benchmark::State& state, const std::string& text) {
  std::string out;
  // Read once, outside the loop: the growth of `out` in the first pass is counted too, spread over
  // all iterations.
  uint64_t before = g_allocations.load();
  for (auto _ : state) {
    Record r = oa::read<Record>(text);
    // Clearing keeps the buffer's storage, so later passes write the same length without growing
    // it.
    out.clear();
    json::Writer w(out);
    write_back(w, r);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
  // Reads 0 where operator new is not replaced, as under AddressSanitizer.
  state.counters["allocs/record"] = double(g_allocations.load() - before) / double(state.iterations());
  state.counters["out_bytes"] = double(out.size());
}

void house(benchmark::State& state, const std::string& text) {
  std::string out;
  uint64_t before = g_allocations.load();
  for (auto _ : state) {
    common::Json value = common::json_text::parse_json(text);
    // The tree and its text are both made anew in each pass, and their allocations count; `out` is
    // assigned here, not cleared and refilled as in `records`.
    out = common::json::compact(value);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
  // Only the text read counts as bytes processed. `out_bytes` gives the length written, which
  // shows whether both sides write about as much.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
  state.counters["allocs/record"] = double(g_allocations.load() - before) / double(state.iterations());
  state.counters["out_bytes"] = double(out.size());
}

void BM_Chunk240_Records(benchmark::State& s) { records<oa::ChatCompletionChunk>(s, kChunk); }
void BM_Chunk240_HouseOrderedJson(benchmark::State& s) { house(s, kChunk); }
void BM_Request10K_Records(benchmark::State& s) { records<oa::ChatCompletionRequest>(s, kRequest); }
void BM_Request10K_HouseOrderedJson(benchmark::State& s) { house(s, kRequest); }

BENCHMARK(BM_Chunk240_Records);
BENCHMARK(BM_Chunk240_HouseOrderedJson);
BENCHMARK(BM_Request10K_Records);
BENCHMARK(BM_Request10K_HouseOrderedJson);

}  // namespace

int main(int argc, char** argv) {
  // The sizes as built go into the report's context, which has to be filled before the benchmarks
  // run and print it.
  benchmark::AddCustomContext("chunk_bytes", std::to_string(kChunk.size()));
  benchmark::AddCustomContext("request_bytes", std::to_string(kRequest.size()));
  return hm_bench::run_benchmarks(argc, argv);
}
