// How fast the conversation ingress moves chat messages through its route
// lanes when the turn itself costs nothing: 100,000 messages over 1,000
// routes, sent in rounds of ten per route so that no lane fills up, each
// round waited out before the next. Turn status goes to a browser-chat
// output queue that nobody reads.
//
//   conversation_ingress_bench [--benchmark_filter=...]
//
// "dispatches/s" counts the messages handled by the stub.

#include "bench_main.hpp"
#include "common/channels/prompt/ingress.hpp"
#include "common/channels/transport_websocket.hpp"
#include "common/logging.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace ch = common::channels;
namespace ingress = ch::prompt::ingress;

constexpr int kRoutes = 1000;
constexpr int kPerRound = 10;

class StubWork : public ingress::LaneWork {
 public:
  // The reply is answered once `target` messages have been handled.
  void expect(std::size_t target, common::sync::ReplySender<std::monostate> done) {
    target_ = target;
    done_.emplace(std::move(done));
  }

  asio::awaitable<void> handle_input(ingress::OrderedInput, common::Cancellation) override {
    if (++handled_ == target_ && done_) std::exchange(done_, std::nullopt)->send(std::monostate{});
    co_return;
  }
  asio::awaitable<ingress::PromptOutcome> run_prompt(common::routing::ChannelTarget, common::Json,
                                                     common::Cancellation) override {
    co_return ingress::PromptOutcome(common::Json::object());
  }
  asio::awaitable<void> cancel_route(common::routing::RouteKey) override { co_return; }

 private:
  std::size_t handled_ = 0;
  std::size_t target_ = 0;
  std::optional<common::sync::ReplySender<std::monostate>> done_;
};

asio::awaitable<void> run_all(const std::vector<ch::types::ChannelEnvelope>& envelopes, int per_route) {
  auto executor = co_await asio::this_coro::executor;
  common::TaskGroup tasks(executor, "ingress bench");
  {
    auto [input_tx, input_rx] = common::sync::channel<ch::types::ChannelInput>();
    auto host = ch::plugin_host::PluginHost::create(tasks, input_tx);
    auto [out_tx, out_rx] = ch::transport_websocket::WebChannelManager::sender();
    host.register_websocket_plugin("web", out_tx);
    auto work = std::make_shared<StubWork>();
    auto handle = ingress::start_ingress(tasks, host, work);
    std::size_t sent = 0;
    for (int round = 0; round < per_route / kPerRound; ++round) {
      auto [done_tx, done_rx] = common::sync::reply<std::monostate>();
      work->expect(sent + static_cast<std::size_t>(kRoutes * kPerRound), std::move(done_tx));
      for (int i = 0; i < kPerRound; ++i)
        for (const auto& envelope : envelopes) handle.dispatch(ch::types::input::Message{envelope});
      sent += static_cast<std::size_t>(kRoutes * kPerRound);
      co_await done_rx.get();
    }
    co_await handle.shutdown();
  }
  co_await tasks.stop(std::chrono::seconds(1));
}

void BM_DispatchesOverThousandRoutes(benchmark::State& state) {
  std::vector<ch::types::ChannelEnvelope> envelopes;
  for (int r = 0; r < kRoutes; ++r) {
    envelopes.push_back(ch::types::ChannelEnvelope{
        common::routing::RouteKey::make("web", "chat-" + std::to_string(r)), "", "hello", "u1", {}, {}});
  }
  const int per_route = static_cast<int>(state.range(0));
  for (auto _ : state) {
    asio::io_context io;
    asio::co_spawn(io, run_all(envelopes, per_route), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
    io.run();
  }
  state.counters["dispatches/s"] = benchmark::Counter(
      static_cast<double>(kRoutes * per_route) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DispatchesOverThousandRoutes)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // A line per output at info level would measure the terminal.
  for (const char* target : {"common::channels::plugin_host", "common::channels::transport_websocket"})
    common::logging::get(target)->set_level(spdlog::level::warn);
  return hm_bench::run_benchmarks(argc, argv);
}
