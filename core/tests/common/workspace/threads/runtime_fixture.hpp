#pragma once

// Thread runtimes over a thread log in the test's home whose host agents are
// started straight under the test's supervisor with the agent-protocol
// bridge: the scripted agent of tests/peers, or another program.

#include "common/task_group.hpp"
#include "common/workspace/threads/runtime.hpp"

#include "../../agent/agent_fixture.hpp"
#include "support/mock_time.hpp"

#include <boost/asio/use_awaitable.hpp>

#include <functional>
#include <mutex>

namespace hm_thread_test {

using namespace hm_agent_test;
namespace tr = common::workspace::threads::runtime;
namespace model = common::workspace::threads::store::model;
using common::routing::ChannelTarget;
using common::routing::RouteKey;

inline Json text_blocks(const std::string& text) {
  Json block = Json::object();
  block["type"] = "text";
  block["text"] = text;
  return Json::array({block});
}

inline const tr::RpcError* rpc(const common::Error& error) { return dynamic_cast<const tr::RpcError*>(&error); }

// "code message" of an agent-protocol error, "ok", or what else failed.
template <class T>
std::string rpc_text(const common::Result<T>& result) {
  if (result.ok()) return "ok";
  const auto* e = rpc(result.error());
  return e ? std::to_string(e->code()) + " " + e->rpc_message() : std::string("not rpc: ") + result.error().what();
}

template <class Env>
class RuntimeFixture : public AgentFixture<Env> {
 protected:
  using Base = AgentFixture<Env>;

  // In an optional: a future's value must have a default.
  template <class T>
  static asio::awaitable<std::optional<T>> boxed(asio::awaitable<T> task) {
    auto value = co_await std::move(task);
    co_return std::optional<T>(std::move(value));
  }
  template <class T>
  T call(asio::awaitable<T> task) {
    if constexpr (std::is_void_v<T>) Base::call(std::move(task));
    else return *Base::call(boxed(std::move(task)));
  }
  template <class T>
  std::future<std::optional<T>> begin(asio::awaitable<T> task) {
    return this->env.start(boxed(std::move(task)));
  }

  void TearDown() override {
    runtimes_.clear();
    this->call(tasks.stop(std::chrono::seconds(2)));
    Base::TearDown();
  }

  // The recipe of one start: the scripted agent with `args` by default.
  std::function<sv::SpawnSpec(const tr::AgentStart&, const fs::path& record)> recipe =
      [this](const tr::AgentStart&, const fs::path& record) { return this->scripted(record, scripted_args); };

  // Starts what `recipe` makes, under the bridge, as the runtime asks.
  tr::AgentStarter starter() {
    return [this](tr::AgentStart start) -> asio::awaitable<std::optional<bridge::AgentReady>> {
      fs::path record;
      std::size_t index = 0;
      {
        std::lock_guard lock(mutex_);
        index = starts_.size();
        record = this->home() / ("agent-" + std::to_string(index + 1) + ".jsonl");
        starts_.push_back(start);
        records_.push_back(record);
        start_times_.push_back(common::Clock::now());
        processes_.emplace_back();
      }
      if (before_start) {
        auto op = before_start();
        co_await std::move(op);
      }
      if (start.cancel && start.cancel->requested()) co_return std::nullopt;
      sv::SpawnSpec spec = recipe(start, record);
      spec.cwd = start.cwd;
      for (const auto& [name, value] : start.env) spec.add_env(name, value);
      auto [sender, receiver] = common::sync::reply<common::Result<bridge::AgentReady>>();
      auto made = std::make_shared<std::unique_ptr<sv::ProcessBridge>>(std::make_unique<bridge::AcpAgentBridge>(
          start.startup, start.agent_id, start.cwd, start.handler, std::move(sender)));
      sv::BridgeFactory factory = [made] { return std::exchange(*made, nullptr); };
      auto registering = this->supervisor->register_process(start.agent_id + ":thread", sv::ProcessKind::AcpAgent,
                                                            std::move(spec), sv::Never{}, std::move(factory));
      sv::ProcessId id = co_await std::move(registering);
      {
        std::lock_guard lock(mutex_);
        processes_[index] = id;
      }
      auto ready = co_await receiver.get();
      bridge::AgentReady value = std::move(ready).value();
      value.agent->attach_process(id, this->supervisor);
      co_return value;
    };
  }

  // A fresh thread in the log, bound to `binding`.
  model::WorkspaceThread new_thread(model::HostBinding binding) {
    auto id = model::WorkspaceThreadId::random();
    this->call(store.append(model::ThreadEvent::created_with_preview(id, model::WorkspaceId::from("ws_test"),
                                                                     std::nullopt, std::nullopt, std::move(binding))));
    return stored(id);
  }
  // The thread as the log now builds it.
  model::WorkspaceThread stored(const model::WorkspaceThreadId& id) {
    auto projection = this->call(store.load_projection());
    return *projection.get(id);
  }
  std::vector<model::ThreadEvent> events() { return this->call(store.read_events()); }

  std::shared_ptr<tr::ThreadRuntime> runtime(model::WorkspaceThread thread) {
    auto made = tr::ThreadRuntime::with_change_tx(tasks, std::move(thread), workspace, store, changes, starter());
    runtimes_.push_back(made);
    return made;
  }

  std::vector<tr::AgentStart> starts() const {
    std::lock_guard lock(mutex_);
    return starts_;
  }
  // When the n-th start (from 0) was asked for, on common::Clock.
  common::Clock::time_point start_time(std::size_t n) const {
    std::lock_guard lock(mutex_);
    return start_times_.at(n);
  }
  // The supervised process of the n-th start, once registered.
  std::optional<sv::ProcessId> process(std::size_t n) const {
    std::lock_guard lock(mutex_);
    return processes_.at(n);
  }
  // The record of the n-th start (from 0), as the scripted agent wrote it.
  Started record(std::size_t n) const {
    std::lock_guard lock(mutex_);
    return Started{{}, nullptr, records_.at(n), std::nullopt};
  }

  // Not there yet: the runtime makes it.
  fs::path workspace = this->home() / "projects" / "alpha";
  common::workspace::threads::store::ThreadEventStore store{this->home() / "state" / "workspace-threads.jsonl"};
  std::shared_ptr<tr::ChangeBroadcast> changes = std::make_shared<tr::ChangeBroadcast>(64);
  std::vector<std::string> scripted_args{"--mcp-acp"};
  // Awaited by every start before its process is made.
  std::function<asio::awaitable<void>()> before_start;
  common::TaskGroup tasks{this->env.executor(), "thread runtimes"};
  hm_test::LogCapture owner_log{"common::workspace::threads::runtime"};
  RouteKey web = RouteKey::make("web", "chat-1");
  RouteKey telegram = RouteKey::make("telegram", "42");

 private:
  mutable std::mutex mutex_;
  std::vector<tr::AgentStart> starts_;
  std::vector<fs::path> records_;
  std::vector<common::Clock::time_point> start_times_;
  std::vector<std::optional<sv::ProcessId>> processes_;
  std::vector<std::shared_ptr<tr::ThreadRuntime>> runtimes_;
};

}  // namespace hm_thread_test
