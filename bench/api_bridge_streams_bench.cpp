// Stream translation on the bridge's hot path, for each of the twelve pairs
// of an upstream format and another client format (chat completions,
// responses, Anthropic messages, Gemini): an upstream server-sent event
// stream of text pieces is cut into events, each parsed and decoded into
// universal events, encoded for the client's format and written as
// server-sent events into a reused buffer. Reports upstream chunks per
// second of CPU time, heap allocations per chunk, the bytes both stream
// states hold at the end ("state_bytes"), and a stream of 50,000 pieces
// beside one of 5,000 (the longer one must stay linear: at most 12 times
// the time). The upstream is fed in reads of 16 KiB, and what each gave the
// client is handed on, as the bridge does. The reference in the same run is
// the house parser reading each chunk into an ordered_json and dumping it,
// which is less than the bridge does. The machine's load average is printed
// with the results.
// BM_ChatToAnthropicKimi and BM_ChatToAnthropicMiniMax run the same chat
// stream through the Kimi and MiniMax stream transforms on its way (Kimi
// holds each text block until its end; MiniMax's stream opens with a think
// section that closes half way).
//
//   build/release/bench/api_bridge_streams_bench

#include "allocation_count.hpp"
#include "bench_main.hpp"

#include "hm_ai_api_bridge/providers.hpp"
#include "hm_ai_api_bridge/sse.hpp"
#include "hm_ai_api_bridge/translator/anthropic_messages.hpp"
#include "hm_ai_api_bridge/translator/gemini_generate_content.hpp"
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

// A chat-completions upstream as OpenAI-compatible providers stream it;
// with `think`, the text opens a think section and closes it half way.
std::string chat_stream(size_t pieces, bool think) {
  std::string out;
  auto chunk = [&](const std::string& body) { out += "data: " + body + "\n\n"; };
  const std::string head = R"({"id":"chatcmpl-AbC123","object":"chat.completion.chunk","created":1718000000,)"
                           R"("model":"gpt-4o-mini","system_fingerprint":"fp_0ba0d124f1","choices":[{"index":0,)";
  chunk(head + R"("delta":{"role":"assistant","content":""},"logprobs":null,"finish_reason":null}]})");
  for (size_t i = 0; i < pieces; ++i) {
    std::string_view piece = " the quick brown fo";
    if (think && i == 0) piece = "<think> the quick";
    if (think && i == pieces / 2) piece = " the</think> quick";
    chunk(head + R"("delta":{"content":")" + std::string(piece) + R"("},"logprobs":null,"finish_reason":null}]})");
  }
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

// An Anthropic messages upstream, event lines and data.
std::string anthropic_stream(size_t pieces) {
  std::string out;
  auto event = [&](std::string_view type, std::string_view body) {
    out += "event: ";
    out += type;
    out += "\ndata: ";
    out += body;
    out += "\n\n";
  };
  event(
      "message_start",
      R"({"type":"message_start","message":{"id":"msg_01XFDUDYJgAACzvnptvVoYEL","type":"message","role":"assistant",)"
      R"("model":"claude-sonnet-4-5","content":[],"stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":12,"output_tokens":1}}})");
  event("content_block_start", R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})");
  event("ping", R"({"type": "ping"})");
  for (size_t i = 0; i < pieces; ++i)
    event("content_block_delta",
          R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":" the quick brown fo"}})");
  event("content_block_stop", R"({"type":"content_block_stop","index":0})");
  event(
      "message_delta",
      R"({"type":"message_delta","delta":{"stop_reason":"end_turn","stop_sequence":null},"usage":{"output_tokens":9}})");
  event("message_stop", R"({"type":"message_stop"})");
  return out;
}

// A Gemini upstream as streamGenerateContent?alt=sse sends it.
std::string gemini_stream(size_t pieces) {
  std::string out;
  const std::string piece =
      R"({"candidates":[{"content":{"parts":[{"text":" the quick brown fo"}],"role":"model"},"index":0}],)"
      R"("usageMetadata":{"promptTokenCount":12,"totalTokenCount":12},"modelVersion":"gemini-2.5-flash","responseId":"abcXYZ123"})";
  for (size_t i = 0; i < pieces; ++i) out += "data: " + piece + "\r\n\r\n";
  out +=
      R"(data: {"candidates":[{"content":{"parts":[{"text":""}],"role":"model"},"finishReason":"STOP","index":0}],)"
      R"("usageMetadata":{"promptTokenCount":12,"candidatesTokenCount":9,"totalTokenCount":21},"modelVersion":"gemini-2.5-flash","responseId":"abcXYZ123"})"
      "\r\n\r\n";
  return out;
}

// What one read from the upstream's socket gives: the stream is fed in
// pieces of this size, and what they gave the client is handed on (the
// buffer emptied) after each, as the bridge writes it to the client's
// socket. The whole output held in one buffer would measure the memory
// traffic of 25 MB more than the translation.
constexpr size_t kReadBytes = 16 * 1024;

// Cut, parse, decode, encode, write: what the bridge does with one stream.
// The bytes both states hold at the end go to `state_bytes`; the bytes
// written to the client to `written`.
size_t translate(const std::string& upstream, const tr::WireTranslator& from, const tr::WireTranslator& to,
                 hm_ai_api_bridge::universal::model::WireFormat from_format,
                 hm_ai_api_bridge::universal::model::WireFormat to_format, std::string& out, size_t& state_bytes,
                 size_t& written, std::string_view provider = {}) {
  hs::EncodeState decode_state, encode_state;
  // One adapter per exchange, as the bridge makes it.
  auto adapter = hm_ai_api_bridge::providers::ProviderBridgeAdapter::for_provider(provider, {});
  sse::Cutter cutter;
  size_t chunks = 0;
  written = 0;
  out.clear();
  auto hand_on = [&] {
    benchmark::DoNotOptimize(out.data());
    written += out.size();
    out.clear();
  };
  auto on_data = [&](std::string_view data) {
    if (data == "[DONE]") return;
    ++chunks;
    auto decoded = from.decode_stream_chunk(data, decode_state);
    adapter.transform_upstream_events(decoded);
    tr::keep_for_client(decoded, from_format, to_format);
    for (const auto& wire : to.encode_events(decoded, encode_state)) sse::write_event(wire, out);
  };
  for (size_t at = 0; at < upstream.size(); at += kReadBytes) {
    cutter.feed(std::string_view(upstream).substr(at, kReadBytes), on_data);
    hand_on();
  }
  cutter.finish(on_data);
  auto last = from.decode_stream_end(decode_state);
  adapter.transform_upstream_events(last);
  adapter.end_upstream_stream(last);
  for (const auto& wire : to.encode_events(last, encode_state)) sse::write_event(wire, out);
  hand_on();
  state_bytes = decode_state.text_size() + encode_state.text_size();
  return chunks;
}

using hm_ai_api_bridge::universal::model::WireFormat;

struct Format {
  const char* name;
  WireFormat format;
  const tr::WireTranslator* translator;
  std::string (*upstream)(size_t pieces);
};

const tr::openai_chat::OpenAiChatTranslator kChat;
const tr::openai_responses::OpenAiResponsesTranslator kResponses;
const tr::anthropic_messages::AnthropicMessagesTranslator kAnthropic;
const tr::gemini_generate_content::GeminiGenerateContentTranslator kGemini;
const Format kFormats[] = {
    {"Chat", WireFormat::OpenAiChat, &kChat, [](size_t pieces) { return chat_stream(pieces, false); }},
    {"Responses", WireFormat::OpenAiResponses, &kResponses, responses_stream},
    {"Anthropic", WireFormat::Anthropic, &kAnthropic, anthropic_stream},
    {"Gemini", WireFormat::Gemini, &kGemini, gemini_stream},
};

void run(benchmark::State& state, const Format& from, const Format& to, std::string_view provider = {},
         std::string upstream = {}) {
  size_t pieces = static_cast<size_t>(state.range(0));
  if (upstream.empty()) upstream = from.upstream(pieces);
  std::string out;
  // Room for what one read gives, and for the last events, which repeat
  // what a responses client was given in pieces.
  out.reserve(upstream.size() * 2 < kReadBytes * 8 ? upstream.size() * 2 : kReadBytes * 8);
  size_t chunks = 0;
  size_t state_bytes = 0;
  size_t written = 0;
  uint64_t before = g_allocations.load();
  for (auto _ : state) {
    chunks = translate(upstream, *from.translator, *to.translator, from.format, to.format, out, state_bytes, written,
                       provider);
    benchmark::DoNotOptimize(written);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(chunks));
  state.counters["allocs/chunk"] = double(g_allocations.load() - before) / double(state.iterations() * chunks);
  state.counters["chunks"] = double(chunks);
  state.counters["state_bytes"] = double(state_bytes);
}

// BM_ChatToResponses, BM_ChatToAnthropic, ...: every pair of two formats.
[[maybe_unused]] const bool kRegistered = [] {
  for (const auto& from : kFormats)
    for (const auto& to : kFormats) {
      if (&from == &to) continue;
      std::string name = std::string("BM_") + from.name + "To" + to.name;
      benchmark::RegisterBenchmark(name.c_str(), [&from, &to](benchmark::State& s) { run(s, from, to); })
          ->Arg(5000)
          ->Arg(50000)
          ->MeasureProcessCPUTime()
          ->Unit(benchmark::kMillisecond);
    }
  // The providers whose adapters rewrite the events of a chat stream.
  for (std::string_view provider : {"Kimi", "MiniMax"}) {
    std::string name = "BM_ChatToAnthropic" + std::string(provider);
    benchmark::RegisterBenchmark(name.c_str(),
                                 [provider](benchmark::State& s) {
                                   std::string id = provider == "Kimi" ? "kimi" : "minimax";
                                   std::string upstream = chat_stream(static_cast<size_t>(s.range(0)), id == "minimax");
                                   run(s, kFormats[0], kFormats[2], id, std::move(upstream));
                                 })
        ->Arg(5000)
        ->Arg(50000)
        ->MeasureProcessCPUTime()
        ->Unit(benchmark::kMillisecond);
  }
  return true;
}();

// The reference: each chunk of the same stream read by the house parser and
// dumped again.
void BM_ChatChunksHouseOrderedJson(benchmark::State& state) {
  std::string upstream = chat_stream(static_cast<size_t>(state.range(0)), false);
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

BENCHMARK(BM_ChatChunksHouseOrderedJson)->Arg(5000)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  double load[3] = {0, 0, 0};
  if (::getloadavg(load, 3) == 3) benchmark::AddCustomContext("load_average", std::to_string(load[0]));
  benchmark::AddCustomContext("cpus", std::to_string(::sysconf(_SC_NPROCESSORS_ONLN)));
  return hm_bench::run_benchmarks(argc, argv);
}
