// The model-API bridge's route as an agent reaches it: the local service on
// loopback posts a coding agent's grown conversation (a long system text,
// its tools, forty turns of text, calls and results: about 110 KB) to
// "/hm/local-api/", and a loopback provider of the bench's own answers each
// call with one short message. Each case is one client format to one
// provider format, passed through or translated. A case named Chained is
// its plain case through a profile that names a fallback, never asked; one
// named Uncounted the same without the usage log: what a chain and counting
// cost a call, best run in alternated rounds:
//
//   api_bridge_route_bench [--benchmark_filter=...]
//   api_bridge_route_bench --benchmark_filter='ChatPassedThrough|AnthropicToChat' \
//     --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
//
// The service runs on one thread, whose own counters are read around the
// requests: "instructions" (user-space instructions retired on that thread,
// per request, from the kernel's performance counters; 0 where they cannot
// be opened) and "cpu_us" (that thread's CPU time per request), with
// "wall_us", each request's time from the client's side. The client
// and the provider run on threads of their own and count in neither.
// bench/api_bridge_route_ab.py runs two builds of this program in turn.

#include "bench_main.hpp"
#include "common/logging.hpp"
#include "common/profiles/schema.hpp"
#include "service_runtime.hpp"

#include <benchmark/benchmark.h>
#include <spdlog/logger.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <linux/perf_event.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace schema = common::profiles::schema;
using tcp = asio::ip::tcp;
using common::Json;

// Posts per benchmark iteration. With the three iterations set for each case below, a run measures
// 600 requests, and the counters are divided by that number.
constexpr int kRequests = 200;

// A coding agent's conversation after forty turns, in Anthropic's format:
// what the chat and Gemini cases send is the same conversation in theirs.
struct Conversation {
  std::string system;
  std::vector<Json> tools;  // name, description, JSON Schema
  // Each entry is the text of one tool result. The body builders put the matching call before it,
  // so 40 entries become 80 messages.
  std::vector<std::string> turns;
};

Conversation conversation() {
  Conversation c;
  for (int i = 0; i < 60; ++i)
    c.system += "Rule " + std::to_string(i) +
                ": keep edits small, read a file before changing it, run the tests after each change, and say "
                "what you changed and why in one or two sentences. ";
  const char* names[] = {"Read", "Write", "Edit", "Bash", "Glob", "Grep", "WebFetch", "TodoWrite", "Task", "LS"};
  for (const char* name : names) {
    Json schema = {{"type", "object"},
                   {"properties",
                    {{"file_path", {{"type", "string"}, {"description", "The absolute path of the file to use"}}},
                     {"offset", {{"type", "integer"}, {"description", "The line to start at"}}},
                     {"limit", {{"type", "integer"}, {"description", "How many lines to read"}}},
                     {"pattern", {{"type", "string"}, {"description", "A regular expression"}}}}},
                   {"required", Json::array({"file_path"})},
                   {"additionalProperties", false}};
    c.tools.push_back(
        {{"name", name},
         {"description", std::string(name) + " does one thing of the agent's work. " + std::string(600, 'd')},
         {"schema", schema}});
  }
  // Each text ends in quotes, a backslash and a newline, so every result needs JSON escaping when
  // written and unescaping wherever it is parsed.
  for (int i = 0; i < 40; ++i)
    c.turns.push_back("Line " + std::to_string(i) + " of the file: " + std::string(1200, 'x') + " \"quoted\" \\ \n");
  return c;
}

std::string anthropic_body(const Conversation& c) {
  Json tools = Json::array();
  for (const auto& t : c.tools)
    tools.push_back({{"name", t["name"]}, {"description", t["description"]}, {"input_schema", t["schema"]}});
  Json messages = Json::array();
  messages.push_back({{"role", "user"}, {"content", "Read the file and fix the failing test."}});
  for (size_t i = 0; i < c.turns.size(); ++i) {
    // The id ties a result to its call: turn 7 has toolu_7 in both messages. Changed on one side
    // only, the pair would no longer match.
    const std::string id = "toolu_" + std::to_string(i);
    messages.push_back({{"role", "assistant"},
                        {"content", Json::array({{{"type", "text"}, {"text", "I'll read it."}},
                                                 {{"type", "tool_use"},
                                                  {"id", id},
                                                  {"name", "Read"},
                                                  {"input", {{"file_path", "/src/a.cpp"}, {"offset", i}}}}})}});
    messages.push_back(
        {{"role", "user"},
         {"content", Json::array({{{"type", "tool_result"}, {"tool_use_id", id}, {"content", c.turns[i]}}})}});
  }
  return Json{{"model", "claude-sonnet-4-5"}, {"max_tokens", 8192}, {"system", c.system}, {"tools", tools},
              {"messages", messages},         {"stream", false}}
      .dump();
}

std::string chat_body(const Conversation& c) {
  Json tools = Json::array();
  for (const auto& t : c.tools)
    tools.push_back(
        {{"type", "function"},
         {"function", {{"name", t["name"]}, {"description", t["description"]}, {"parameters", t["schema"]}}}});
  Json messages = Json::array({{{"role", "system"}, {"content", c.system}},
                               {{"role", "user"}, {"content", "Read the file and fix the failing test."}}});
  for (size_t i = 0; i < c.turns.size(); ++i) {
    const std::string id = "call_" + std::to_string(i);
    // `arguments` is a string in this format: the inner object is dumped to text, such as
    // {"file_path":"/src/a.cpp","offset":3}, and the outer dump escapes that text once more.
    messages.push_back(
        {{"role", "assistant"},
         {"content", "I'll read it."},
         {"tool_calls",
          Json::array(
              {{{"id", id},
                {"type", "function"},
                {"function",
                 {{"name", "Read"}, {"arguments", Json({{"file_path", "/src/a.cpp"}, {"offset", i}}).dump()}}}}})}});
    messages.push_back({{"role", "tool"}, {"tool_call_id", id}, {"content", c.turns[i]}});
  }
  return Json{{"model", "gpt-5"}, {"tools", tools}, {"messages", messages}, {"stream", false}}.dump();
}

std::string gemini_body(const Conversation& c) {
  Json declarations = Json::array();
  for (const auto& t : c.tools)
    declarations.push_back(
        {{"name", t["name"]}, {"description", t["description"]}, {"parametersJsonSchema", t["schema"]}});
  Json contents = Json::array({{{"role", "user"}, {"parts", Json::array({{{"text", "Read the file and fix it."}}})}}});
  // No ids here: a result directly follows its call and repeats the name. The calls carry no
  // offset either, so this body differs in size from the other two; `body_bytes` gives the size
  // for each case.
  for (size_t i = 0; i < c.turns.size(); ++i) {
    contents.push_back(
        {{"role", "model"},
         {"parts", Json::array({{{"text", "I'll read it."}},
                                {{"functionCall", {{"name", "Read"}, {"args", {{"file_path", "/src/a.cpp"}}}}}}})}});
    contents.push_back(
        {{"role", "user"},
         {"parts", Json::array({{{"functionResponse", {{"name", "Read"}, {"response", {{"output", c.turns[i]}}}}}}})}});
  }
  // Neither the model nor a stream flag stands in the body; the request's target names the model
  // and the method.
  return Json{{"systemInstruction", {{"parts", Json::array({{{"text", c.system}}})}}},
              {"tools", Json::array({{{"functionDeclarations", declarations}}})},
              {"contents", contents}}
      .dump();
}

// One short answer of each provider format, whatever it was asked.
std::string answer_for(std::string_view target) {
  // The target is the one the provider is asked for, so a translated call is answered in the
  // provider's format, not the client's. A target with neither path gets the Gemini answer at the
  // end, also with status 200.
  if (target.find("/chat/completions") != std::string_view::npos)
    return R"({"id":"c1","object":"chat.completion","created":1,"model":"up","choices":[{"index":0,)"
           R"("message":{"role":"assistant","content":"Done."},"finish_reason":"stop"}],)"
           R"("usage":{"prompt_tokens":9000,"completion_tokens":2,"total_tokens":9002}})";
  if (target.find("/messages") != std::string_view::npos)
    return R"({"id":"msg_1","type":"message","role":"assistant","model":"up","content":[{"type":"text",)"
           R"("text":"Done."}],"stop_reason":"end_turn","stop_sequence":null,)"
           R"("usage":{"input_tokens":9000,"output_tokens":2}})";
  return R"({"candidates":[{"content":{"role":"model","parts":[{"text":"Done."}]},"finishReason":"STOP"}],)"
         R"("usageMetadata":{"promptTokenCount":9000,"candidatesTokenCount":2,"totalTokenCount":9002}})";
}

// Serves one connection until the peer closes it or an error comes. It owns the socket, and
// `buffer` outlives each request, since a read may already take in bytes of the next one.
asio::awaitable<void> provider_connection(tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    // A parser reads a single message, so each request needs a new one.
    bhttp::request_parser<bhttp::string_body> parser;
    parser.body_limit(64 << 20);
    auto [ec, n] = co_await bhttp::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) co_return;
    bhttp::response<bhttp::string_body> response(bhttp::status::ok, 11);
    response.set(bhttp::field::content_type, "application/json");
    response.body() = answer_for(parser.get().target());
    // Sets Content-Length from the body, so it must come after it. Without the length, the reader
    // on a kept-alive connection could not tell where the answer ends.
    response.prepare_payload();
    auto [write_ec, written] = co_await bhttp::async_write(stream, response, asio::as_tuple(asio::use_awaitable));
    (void)written;
    if (write_ec) co_return;
  }
}

// Holds the acceptor by reference, so it has to stay alive while this loop uses it. Closing it
// fails the pending accept, which ends the loop; connections already accepted run on by
// themselves.
asio::awaitable<void> provider(tcp::acceptor& acceptor) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    asio::co_spawn(acceptor.get_executor(), provider_connection(std::move(socket)), asio::detached);
  }
}

// Writes a profile file that points at the bench's provider. A second call with the same id
// replaces the file, which the cases rely on: several share "pc", while each run picks its
// provider port anew.
void store(const std::string& id, const std::string& provider_id, const std::string& kind, const std::string& base,
           const char* fallback = nullptr) {
  schema::ProfileDef p;
  p.id = id;
  if (fallback) p.fallback_profiles = {fallback};
  p.label = id;
  p.provider = provider_id;
  schema::ProfileApiConfig config;
  config.enabled = true;
  config.base_url = base;
  p.api_configs[kind] = config;
  std::filesystem::create_directories(schema::profiles_dir());
  // The temporary stream closes at the end of this statement, so the file is complete before
  // `BM_Route` goes on to make the service.
  std::ofstream(schema::profile_path(p.id)) << schema::serialize_profile(p);
}

// The thread's own counters, opened on the thread itself.
struct ThreadCounters {
  // File descriptor of the counter, or -1 when the kernel refused it.
  int instructions = -1;
  clockid_t cpu{};
};

// Has to run on the thread to be measured: pid 0 and `pthread_self` both mean the caller. The
// counter is not created disabled, so it counts from here on, on whichever CPU the thread runs.
ThreadCounters open_counters() {
  ThreadCounters c;
  perf_event_attr attr;
  std::memset(&attr, 0, sizeof attr);
  attr.type = PERF_TYPE_HARDWARE;
  attr.size = sizeof attr;
  attr.config = PERF_COUNT_HW_INSTRUCTIONS;
  attr.exclude_kernel = 1;
  attr.exclude_hv = 1;
  c.instructions = static_cast<int>(::syscall(SYS_perf_event_open, &attr, 0, -1, -1, 0));
  pthread_getcpuclockid(pthread_self(), &c.cpu);
  return c;
}

// Running totals, not amounts for one request: only the difference of two readings is of use.
struct Reading {
  uint64_t instructions = 0;
  double cpu_us = 0;
};

Reading read_counters(const ThreadCounters& c) {
  Reading r;
  // A refused counter leaves 0 in both readings, so their difference is 0 too. The `!` is there
  // because g++ may still warn of an unused result after a bare cast to void.
  if (c.instructions >= 0) (void)!::read(c.instructions, &r.instructions, sizeof r.instructions);
  timespec t{};
  clock_gettime(c.cpu, &t);
  // One second and 500000 ns become 1000500 us.
  r.cpu_us = static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
  return r;
}

// `kind` names the provider's format, `target` and `body` the client's; where they differ, the
// call is translated. `body` must fit `target`: AnthropicToChat posts an Anthropic body to
// /v1/messages with the kind openai-chat.
struct Case {
  const char* profile;
  const char* kind;
  const char* target;  // after /hm/local-api/<profile>/<scope>/<kind>
  std::string (*body)(const Conversation&);
  // A fallback the profile names, never asked: its first profile answers.
  const char* fallback = nullptr;
  // Off: the service keeps no usage log, the reference for what counting costs.
  bool counted = true;
};

void BM_Route(benchmark::State& state, Case c) {
  static const Conversation talk = conversation();
  const std::string body = c.body(talk);
  // One thread, because the counters follow a single thread: with a second one, part of the
  // service's work would go uncounted.
  hm_bench::Runtime service_runtime(1);
  hm_bench::Runtime provider_runtime(1);
  // Never run: the client makes only blocking calls, on the benchmark's own thread.
  asio::io_context client_io(1);
  // Port 0 lets the system choose a free port, read back below for `base`. The constructor also
  // starts listening, so connections can queue before the first accept.
  tcp::acceptor acceptor(provider_runtime.io(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  asio::co_spawn(provider_runtime.io(), provider(acceptor), asio::detached);
  const std::string base = "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
  store(c.profile, c.kind == std::string("gemini") ? "gemini" : "custom", c.kind, base, c.fallback);
  if (c.fallback) store(c.fallback, "custom", "anthropic", base);
  hm_bench::BenchService service(service_runtime, hm_bench::dashboard_folder());
  if (!service.started()) {
    state.SkipWithError("the service did not start");
    return;
  }
  if (!c.counted) {
    // On the service's thread, before its first request.
    const auto& shared = service.running().state();
    // Waiting on the future completes the change before the first post, and keeps `shared`,
    // captured by reference, alive until the coroutine is done.
    asio::co_spawn(
        service_runtime.io(),
        [&]() -> asio::awaitable<void> {
          // The cast is needed because the state is reached as const here. Running on the
          // service's only thread keeps this from overlapping with a handler there.
          const_cast<server::web_server::AppState&>(*shared).usage_log.reset();
          co_return;
        },
        asio::use_future)
        .get();
  }
  // Opened through the service's executor: called directly, it would measure the benchmark's
  // thread.
  const auto counters = asio::co_spawn(
                            service_runtime.io(),
                            []() -> asio::awaitable<ThreadCounters> { co_return open_counters(); }, asio::use_future)
                            .get();
  // Must not be called from the service's own thread: `get` would block the one thread that has to
  // run the coroutine.
  const auto reading = [&] {
    return asio::co_spawn(
               service_runtime.io(), [&]() -> asio::awaitable<Reading> { co_return read_counters(counters); },
               asio::use_future)
        .get();
  };
  // AnthropicToChat gets /hm/local-api/pc/bench/openai-chat/v1/messages.
  const std::string target = std::string("/hm/local-api/") + c.profile + "/bench/" + c.kind + c.target;
  const std::string key = service.daemon().bridge_token().value();
  const auto port = service.port();

  beast::tcp_stream stream(client_io);
  stream.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
  beast::flat_buffer buffer;
  bhttp::request<bhttp::string_body> request(bhttp::verb::post, target, 11);
  request.set(bhttp::field::host, "127.0.0.1:" + std::to_string(port));
  request.set(bhttp::field::content_type, "application/json");
  request.set("x-api-key", key);
  request.set("x-goog-api-key", key);
  request.body() = body;
  request.prepare_payload();
  int errors = 0;
  // Sends the same prepared request again and waits for the whole answer, so no two requests
  // overlap. A status other than 200 marks the case as failed, with the start of the first such
  // answer as the message; a broken connection throws instead.
  const auto post = [&] {
    bhttp::write(stream, request);
    bhttp::response<bhttp::string_body> response;
    bhttp::read(stream, buffer, response);
    if (response.result() != bhttp::status::ok) {
      if (errors++ == 0) state.SkipWithError(("the bridge answered " + response.body().substr(0, 300)).c_str());
    }
  };
  // The first calls load the profile and open the provider's connection.
  for (int i = 0; i < 5; ++i) post();
  int64_t sent = 0;
  double instructions = 0;
  double cpu_us = 0;
  double wall_us = 0;
  for (auto _ : state) {
    // Both readings stand outside the clock's span, as each is a round trip to the service's
    // thread. The little work a reading does there still enters the thread's own counters, shared
    // out over 200 requests.
    const Reading before = reading();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kRequests; ++i) post();
    wall_us += std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    const Reading after = reading();
    sent += kRequests;
    instructions += static_cast<double>(after.instructions - before.instructions);
    cpu_us += after.cpu_us - before.cpu_us;
  }
  // The counters are per request, while the time the library reports is per iteration, thus for
  // 200 requests and two readings. A total of 90000 us over 600 requests shows as a `wall_us` of
  // 150.
  state.counters["instructions"] = instructions / static_cast<double>(sent);
  state.counters["cpu_us"] = cpu_us / static_cast<double>(sent);
  state.counters["wall_us"] = wall_us / static_cast<double>(sent);
  state.counters["body_bytes"] = static_cast<double>(body.size());
  state.SetItemsProcessed(sent);
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  service.stop_service();
  service.stop_supervisor();
  // Closed only after the last reading. Each run opens its own descriptor, so without this one
  // would be left over per run.
  if (counters.instructions >= 0) ::close(counters.instructions);
  // Closed on its own thread, before it goes.
  asio::co_spawn(
      provider_runtime.io(),
      [&]() -> asio::awaitable<void> {
        // This overload reports failure through the code and does not throw. `acceptor` is a local
        // of the enclosing function, so the wait below must end before the return destroys it.
        boost::system::error_code ignored_close;
        acceptor.close(ignored_close);
        co_return;
      },
      asio::use_future)
      .get();
}

}  // namespace

// The iteration count is fixed, so the library does not call the function repeatedly to find one,
// each time with a new service.
BENCHMARK_CAPTURE(BM_Route, AnthropicPassedThrough, Case{"pa", "anthropic", "/v1/messages", anthropic_body})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK_CAPTURE(BM_Route, AnthropicToChat, Case{"pc", "openai-chat", "/v1/messages", anthropic_body})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK_CAPTURE(BM_Route, ChatPassedThrough, Case{"pc", "openai-chat", "/v1/chat/completions", chat_body})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK_CAPTURE(BM_Route, ChatPassedThroughUncounted,
                  Case{"pc", "openai-chat", "/v1/chat/completions", chat_body, nullptr, false})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
// A profile id of its own keeps the fallback out of the "pc" file that the plain cases use.
BENCHMARK_CAPTURE(BM_Route, ChatPassedThroughChained,
                  Case{"pcf", "openai-chat", "/v1/chat/completions", chat_body, "pa"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK_CAPTURE(BM_Route, AnthropicToChatUncounted,
                  Case{"pc", "openai-chat", "/v1/messages", anthropic_body, nullptr, false})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK_CAPTURE(BM_Route, AnthropicToChatChained, Case{"pcf", "openai-chat", "/v1/messages", anthropic_body, "pa"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK_CAPTURE(BM_Route, ChatToAnthropic, Case{"pa", "anthropic", "/v1/chat/completions", chat_body})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK_CAPTURE(BM_Route, GeminiPassedThrough,
                  Case{"pg", "gemini", "/v1beta/models/gemini-2.5-pro:generateContent", gemini_body})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK_CAPTURE(BM_Route, GeminiToChat,
                  Case{"pc", "openai-chat", "/v1beta/models/gemini-2.5-pro:generateContent", gemini_body})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

int main(int argc, char** argv) {
  // Each call's forwarding line is an info line: kept out of the figures.
  common::logging::get("server::web_server::api_bridge")->set_level(spdlog::level::warn);
  common::logging::get("common::process::registry")->set_level(spdlog::level::err);
  return hm_bench::run_benchmarks(argc, argv, true);
}
