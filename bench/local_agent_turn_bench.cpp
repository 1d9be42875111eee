// The local agent API's own cost per turn, against the same agent spoken to
// directly, in one run.
//
//   local_agent_turn_bench [--benchmark_filter=...]
//
// The agent is the scripted one of tests/peers (node and the test peers
// installed; the source tree is found through HM_TEST_SOURCE_DIR, compiled in
// as its default).
//
// BM_KeptTurnOverhead: a kept conversation's streamed turn through the
// service (a new connection per request, as most clients make) against the
// same prompt over the agent protocol to the same scripted agent, started the
// same way. Counters: the direct turn's and the service's p50 time to the
// first and the last byte of the answer ("direct_first_us", "service_first_us",
// "direct_last_us", "service_last_us"), the added time at p50 ("added_first_us",
// "added_last_us"; the goal is under 2 ms) and the ratio of the last bytes
// ("ratio_last"). Each run also gives the machine's load average ("load_1m").
//
// BM_FiftyConcurrentOneShots: 50 one-shot requests at once, each its own
// agent; "answered" (status 200 with the agent's text), "agents_left" (agent
// processes still alive once every answer is in; the goal is 0) and "wall_ms".

#include "bench_main.hpp"
#include "common/config.hpp"
#include "common/json.hpp"
#include "common/logging.hpp"
#include "common/profiles/schema.hpp"
#include "service_runtime.hpp"
#include "support/scripted_threads.hpp"
#include "support/temp_home.hpp"

#include <benchmark/benchmark.h>
#include <spdlog/logger.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using common::Json;
using Clock = std::chrono::steady_clock;

constexpr int kWarmTurns = 5;
constexpr int kMeasuredTurns = 100;
constexpr int kConcurrent = 50;
constexpr const char* kAnswer = "hello from the agent";

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// The machine's one-minute load average now, beside each run's figures.
double load_now() {
  double load[3];
  return ::getloadavg(load, 3) == 3 ? load[0] : -1;
}

// The settings and the profile every request names: the API on for claude,
// whose agent is the scripted one.
fs::path prepare_data() {
  const fs::path workspace = fs::path(std::getenv("HOLLOWMERE_DATA_DIR")) / "ws";
  fs::create_directories(workspace);
  Json settings{{"default_workspace", workspace.string()},
                {"local_agent_api", {{"enabled", true}, {"agents", {"claude"}}}}};
  hm_test::write_file(common::config::settings_path(), settings.dump());
  common::config::reload();
  fs::create_directories(common::profiles::schema::profiles_dir());
  const Json profile = {{"id", "p1"},
                        {"label", "p1"},
                        {"provider", "deepseek"},
                        {"auth_mode", "api_key"},
                        {"credentials", {{"api_key", "sk-bench"}}},
                        {"api_configs", {{"anthropic", {{"enabled", true}, {"model", "m"}}}}}};
  hm_test::write_file(common::profiles::schema::profiles_dir() / "p1.json", profile.dump());
  return workspace;
}

// One request on a connection of its own, read to its end; the times of the
// answer's first agent text and of its last byte, and the whole answer.
struct Timed {
  std::optional<Clock::duration> first;
  Clock::duration last{};
  std::string text;
};

Timed post(std::uint16_t port, const std::string& key, const Json& body, const std::string& conversation) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  const auto begun = Clock::now();
  socket.connect({asio::ip::address_v4::loopback(), port});
  const std::string payload = body.dump();
  std::string request =
      "POST /hm/local-agent/claude/p1/v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "Connection: close\r\ncontent-type: application/json\r\nx-api-key: " +
      key + "\r\n";
  if (!conversation.empty()) request += "x-hollowmere-conversation: " + conversation + "\r\n";
  request += "content-length: " + std::to_string(payload.size()) + "\r\n\r\n" + payload;
  asio::write(socket, asio::buffer(request));
  Timed timed;
  char chunk[16384];
  boost::system::error_code ec;
  for (;;) {
    const auto n = socket.read_some(asio::buffer(chunk), ec);
    if (n > 0) {
      timed.text.append(chunk, n);
      if (!timed.first && timed.text.find(kAnswer) != std::string::npos) timed.first = Clock::now() - begun;
    }
    if (ec) break;
  }
  timed.last = Clock::now() - begun;
  return timed;
}

Json chat_turn(int turn, bool stream) {
  Json messages = Json::array({{{"role", "user"}, {"content", "first"}}});
  if (turn > 0) {
    messages.push_back({{"role", "assistant"}, {"content", kAnswer}});
    messages.push_back({{"role", "user"}, {"content", "turn " + std::to_string(turn)}});
  }
  return Json{{"model", "m"}, {"stream", stream}, {"messages", messages}};
}

// Times the direct turn: the first agent text it sends, and the prompt's end.
class TimingHandler final : public common::agent::runtime::AgentClientHandler {
 public:
  void arm() {
    std::lock_guard lock(mutex_);
    begun_ = Clock::now();
    first_.reset();
  }
  std::optional<Clock::duration> first() const {
    std::lock_guard lock(mutex_);
    return first_;
  }
  asio::awaitable<void> session_notification(Json notification) override {
    const bool text = notification.value("update", Json::object()).value("sessionUpdate", "") == "agent_message_chunk";
    {
      std::lock_guard lock(mutex_);
      if (text && !first_) first_ = Clock::now() - begun_;
    }
    co_return;
  }
  asio::awaitable<Json> request_permission(Json) override {
    Json outcome = {{"outcome", {{"outcome", "cancelled"}}}};
    co_return outcome;
  }
  asio::awaitable<void> prompt_finished(bool) override { co_return; }
  std::shared_ptr<common::agent::runtime::AcpMcpServer> mcp_server() override { return nullptr; }

 private:
  mutable std::mutex mutex_;
  Clock::time_point begun_;
  std::optional<Clock::duration> first_;
};

struct DirectTimes {
  std::vector<double> first_us;
  std::vector<double> last_us;
  bool failed = false;
};

asio::awaitable<DirectTimes> direct_turns(common::workspace::threads::runtime::AgentStarter starter, fs::path cwd) {
  DirectTimes times;
  auto handler = std::make_shared<TimingHandler>();
  common::workspace::threads::runtime::AgentStart start;
  start.agent_id = "claude";
  start.cwd = cwd;
  start.route = common::routing::RouteKey::make("api", "bench");
  start.handler = handler;
  auto starting = starter(std::move(start));
  auto ready = co_await std::move(starting);
  if (!ready) {
    times.failed = true;
    co_return times;
  }
  auto agent = ready->agent;
  Json session_request{{"cwd", cwd.string()}, {"mcpServers", Json::array()}};
  Json opened = co_await agent->new_session(std::move(session_request));
  const std::string session = opened.value("sessionId", "");
  for (int turn = 0; turn < kWarmTurns + kMeasuredTurns; ++turn) {
    handler->arm();
    const auto begun = Clock::now();
    Json request{{"sessionId", session},
                 {"prompt", Json::array({{{"type", "text"}, {"text", "turn " + std::to_string(turn)}}})}};
    Json answer = co_await agent->prompt(std::move(request));
    const auto last = Clock::now() - begun;
    const auto first = handler->first();
    if (!first || answer.value("stopReason", "") != "end_turn") times.failed = true;
    if (turn >= kWarmTurns && first) {
      times.first_us.push_back(micros(*first));
      times.last_us.push_back(micros(last));
    }
  }
  auto stopping = agent->shutdown();
  co_await std::move(stopping);
  co_return times;
}

// The service on a runtime of its own whose local agent API starts the
// scripted agent (records in `records`), under the one supervisor that also
// starts the direct turn's agent.
struct ScriptedService {
  explicit ScriptedService(const fs::path& web, const fs::path& records)
      : supervisor(common::process::supervisor::Supervisor::create(runtime.io().get_executor(),
                                                                   common::process::registry::ChildRegistry::global())),
        agents(supervisor, made(records), {std::string("--prompt=chunk:") + kAnswer}),
        service(runtime, web, options_for(supervisor, agents)) {}

  static fs::path made(const fs::path& folder) {
    fs::create_directories(folder);
    return folder;
  }
  static server::StartOptions options_for(std::shared_ptr<common::process::supervisor::Supervisor> supervisor,
                                          hm_test::ScriptedAgents& agents) {
    server::StartOptions options;
    options.supervisor = std::move(supervisor);
    options.local_agent_starter = agents.starter();
    return options;
  }
  std::string key() const { return service.daemon().local_agent_token().snapshot().value(); }
  void stop() {
    service.stop_service();
    service.stop_supervisor();
  }

  hm_bench::Runtime runtime{4};
  std::shared_ptr<common::process::supervisor::Supervisor> supervisor;
  hm_test::ScriptedAgents agents;
  hm_bench::BenchService service;
};

// The dashboard folder and the workspace of a run, or nothing (the run
// skipped) where the scripted agent cannot run.
std::optional<std::pair<fs::path, fs::path>> prepared_run(benchmark::State& state) {
  if (auto missing = hm_test::ScriptedAgents::missing()) {
    state.SkipWithError(missing->c_str());
    return std::nullopt;
  }
  auto web = hm_bench::dashboard_folder();
  return std::pair{std::move(web), prepare_data()};
}

bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

void BM_KeptTurnOverhead(benchmark::State& state) {
  const auto folders = prepared_run(state);
  if (!folders) return;
  const auto& [web, workspace] = *folders;
  for (auto _ : state) {
    ScriptedService run(web, workspace.parent_path() / "records-kept");
    // The direct turns first, on the same runtime, before any request.
    auto direct =
        asio::co_spawn(run.runtime.io(), direct_turns(run.agents.starter(), workspace), asio::use_future).get();
    if (direct.failed || !run.service.started()) {
      state.SkipWithError("the scripted agent or the service did not start");
      return;
    }
    const std::string key = run.key();
    std::vector<double> first_us;
    std::vector<double> last_us;
    bool failed = false;
    for (int turn = 0; turn < kWarmTurns + kMeasuredTurns; ++turn) {
      const auto timed = post(run.service.port(), key, chat_turn(turn, true), "bench");
      if (!timed.first || timed.text.rfind("HTTP/1.1 200", 0) != 0) failed = true;
      if (turn >= kWarmTurns && timed.first) {
        first_us.push_back(micros(*timed.first));
        last_us.push_back(micros(timed.last));
      }
    }
    run.stop();
    if (failed) state.SkipWithError("a turn through the service did not answer");

    const double direct_first = percentile(direct.first_us, 0.5);
    const double direct_last = percentile(direct.last_us, 0.5);
    const double service_first = percentile(first_us, 0.5);
    const double service_last = percentile(last_us, 0.5);
    state.counters["direct_first_us"] = direct_first;
    state.counters["service_first_us"] = service_first;
    state.counters["direct_last_us"] = direct_last;
    state.counters["service_last_us"] = service_last;
    state.counters["added_first_us"] = service_first - direct_first;
    state.counters["added_last_us"] = service_last - direct_last;
    state.counters["ratio_last"] = direct_last > 0 ? service_last / direct_last : 0;
    state.counters["service_last_p99_us"] = percentile(last_us, 0.99);
    state.counters["load_1m"] = load_now();
  }
}
BENCHMARK(BM_KeptTurnOverhead)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_FiftyConcurrentOneShots(benchmark::State& state) {
  const auto folders = prepared_run(state);
  if (!folders) return;
  const auto& [web, workspace] = *folders;
  for (auto _ : state) {
    ScriptedService run(web, workspace.parent_path() / "records-one-shot");
    if (!run.service.started()) {
      state.SkipWithError("the service did not start");
      return;
    }
    const std::string key = run.key();
    std::atomic<int> answered{0};
    const auto begun = Clock::now();
    std::vector<std::thread> callers;
    for (int i = 0; i < kConcurrent; ++i)
      callers.emplace_back([&] {
        const auto timed = post(run.service.port(), key, chat_turn(0, false), "");
        if (timed.text.rfind("HTTP/1.1 200", 0) == 0 && timed.text.find(kAnswer) != std::string::npos) ++answered;
      });
    for (auto& caller : callers) caller.join();
    const double wall_ms = std::chrono::duration<double, std::milli>(Clock::now() - begun).count();
    // An agent is shut down once its turn has ended, right after its answer:
    // a short grace for the last exits to be reaped.
    int left = 0;
    const auto until = Clock::now() + std::chrono::seconds(10);
    do {
      left = 0;
      for (std::size_t n = 0; n < run.agents.starts(); ++n)
        if (auto pid = run.agents.pid(n); pid && !gone(*pid)) ++left;
      if (left > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (left > 0 && Clock::now() < until);
    run.stop();
    state.counters["answered"] = answered.load();
    state.counters["agents_started"] = static_cast<double>(run.agents.starts());
    state.counters["agents_left"] = left;
    state.counters["wall_ms"] = wall_ms;
    state.counters["load_1m"] = load_now();
  }
}
BENCHMARK(BM_FiftyConcurrentOneShots)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  // The scripted agent and the test peers live in the source tree.
  ::setenv("HM_TEST_SOURCE_DIR", HM_SOURCE_DIR, 0);
  for (const char* target : {"common::process::registry", "common::process::supervisor", "common::agent::runtime",
                             "server::web_server::api_bridge::local_agent"})
    common::logging::get(target)->set_level(spdlog::level::err);
  return hm_bench::run_benchmarks(argc, argv, true);
}
