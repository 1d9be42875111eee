#pragma once

// Coding agents started under a supervisor of the test's own with the
// agent-protocol bridge over them, and a handler that records what they send.

#include "common/agent/bridge.hpp"
#include "common/agent/runtime.hpp"
#include "common/process/supervisor.hpp"
#include "common/sync.hpp"

#include "support/gemini_loopback.hpp"
#include "support/http_server.hpp"
#include "support/log_capture.hpp"
#include "support/process.hpp"
#include "support/temp_home.hpp"
#include "support/threads.hpp"
#include "support/wait.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace hm_agent_test {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace sv = common::process::supervisor;
namespace runtime = common::agent::runtime;
namespace bridge = common::agent::bridge;
using common::Json;
using namespace std::chrono_literals;

using hm_test::Threads;

inline Json selected(const std::string& option) {
  Json response = Json::object();
  response["outcome"] = Json::object();
  response["outcome"]["outcome"] = "selected";
  response["outcome"]["optionId"] = option;
  return response;
}

// The caller's side of a connection: keeps every update, answers permission
// requests at once or when the test says, and offers an MCP server if given.
class RecordingHandler : public runtime::AgentClientHandler {
 public:
  asio::awaitable<void> session_notification(Json notification) override {
    std::lock_guard lock(mutex_);
    updates_.push_back(std::move(notification));
    co_return;
  }

  asio::awaitable<Json> request_permission(Json request) override {
    std::optional<common::sync::Reply<Json>> answer;
    {
      std::lock_guard lock(mutex_);
      permission_requests_.push_back(std::move(request));
      answer.swap(held_);
    }
    if (!answer) co_return selected("allow");
    struct Ended {
      std::atomic<int>& ended;
      ~Ended() { ++ended; }
    } ended{permissions_ended};
    Json response = co_await answer->get();
    co_return response;
  }

  asio::awaitable<void> prompt_finished(bool) override { co_return; }
  std::shared_ptr<runtime::AcpMcpServer> mcp_server() override { return server; }

  // The next permission request waits for answer_permission().
  void hold_permission() {
    auto [tx, rx] = common::sync::reply<Json>();
    std::lock_guard lock(mutex_);
    held_.emplace(std::move(rx));
    release_.emplace(std::move(tx));
  }
  void answer_permission(Json response) {
    std::optional<common::sync::ReplySender<Json>> release;
    {
      std::lock_guard lock(mutex_);
      release.swap(release_);
    }
    ASSERT_TRUE(release);
    release->send(std::move(response));
  }

  std::vector<Json> updates() const {
    std::lock_guard lock(mutex_);
    return updates_;
  }
  size_t permission_requests() const {
    std::lock_guard lock(mutex_);
    return permission_requests_.size();
  }
  // The texts of the agent_message_chunk updates, in order.
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const auto& u : updates())
      if (u["update"].value("sessionUpdate", "") == "agent_message_chunk")
        out.push_back(u["update"]["content"].value("text", ""));
    return out;
  }

  std::shared_ptr<runtime::AcpMcpServer> server;
  std::atomic<int> permissions_ended{0};  // held permission calls that have ended, however

 private:
  mutable std::mutex mutex_;
  std::vector<Json> updates_;
  std::vector<Json> permission_requests_;
  std::optional<common::sync::Reply<Json>> held_;
  std::optional<common::sync::ReplySender<Json>> release_;
};

// In an optional: a future's value must have a default.
inline asio::awaitable<std::optional<common::Result<bridge::AgentReady>>> take_ready(bridge::ReadyReceiver& ready) {
  auto result = co_await ready.get();
  co_return result;
}

// One start of an agent under the bridge.
struct Started {
  sv::ProcessId id;
  std::shared_ptr<RecordingHandler> handler;
  fs::path record;  // the scripted agent's record file
  std::optional<bridge::ReadyReceiver> ready;

  // The record's lines: {"received": message, "errors": [...]} or {"event": ...}.
  std::vector<Json> lines() const {
    std::vector<Json> out;
    std::ifstream in(record);
    std::string line;
    while (std::getline(in, line))
      if (!line.empty()) out.push_back(Json::parse(line));
    return out;
  }
  std::vector<Json> received() const {
    std::vector<Json> out;
    for (auto& l : lines())
      if (l.contains("received")) out.push_back(l);
    return out;
  }
  // The methods of our requests and notifications, in the order the agent got them.
  std::vector<std::string> methods() const {
    std::vector<std::string> out;
    for (auto& l : received())
      if (l["received"].contains("method")) out.push_back(l["received"]["method"].get<std::string>());
    return out;
  }
  // What the schema check found in what we sent, one line per fault; a
  // message is "unchecked" when the agent ran without --check-schema.
  std::vector<std::string> schema_errors() const {
    std::vector<std::string> out;
    for (auto& l : received()) {
      if (!l.contains("errors")) out.push_back("unchecked: " + l["received"].dump());
      else
        for (auto& e : l["errors"]) out.push_back(e.get<std::string>() + " in " + l["received"].dump());
    }
    return out;
  }
  std::optional<Json> event(const std::string& name) const {
    for (auto& l : lines())
      if (l.value("event", "") == name) return l;
    return std::nullopt;
  }
};

// The scripted agent of tests/peers (the ACP SDK's agent side) on node.
template <class Env>
class AgentFixture : public hm_test::TempHomeTest {
 protected:
  void SetUp() override {
    node_ = hm_test::find_on_path("node");
    if (!node_) GTEST_SKIP() << "node is not installed";
    peers_ = hm_test::source_path("tests/peers");
    ASSERT_TRUE(fs::is_directory(peers_ / "node_modules/@agentclientprotocol/sdk"))
        << "run scripts/setup.sh to install the test peers";
  }
  // The supervisor stops every child once its handle is gone.
  void TearDown() override { supervisor.reset(); }

  template <class T>
  T call(asio::awaitable<T> task) {
    return env.run(std::move(task));
  }
  bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 20s) {
    return env.run_until(condition, limit);
  }

  sv::SpawnSpec scripted(const fs::path& record, std::vector<std::string> args) const {
    sv::SpawnSpec spec(node_->string());
    spec.add_args({(peers_ / "scripted_acp_agent.mjs").string(), "--record=" + record.string()});
    spec.add_args(std::move(args));
    spec.cwd = home();
    return spec;
  }

  // Registers `spec` with the bridge for `startup` over it.
  Started start_spec(sv::SpawnSpec spec, runtime::StartupSession startup, fs::path record = {},
                     std::shared_ptr<RecordingHandler> handler = std::make_shared<RecordingHandler>()) {
    auto [sender, receiver] = common::sync::reply<common::Result<bridge::AgentReady>>();
    auto made = std::make_shared<std::unique_ptr<sv::ProcessBridge>>(
        std::make_unique<bridge::AcpAgentBridge>(std::move(startup), agent_id, home(), handler, std::move(sender)));
    Started run{{}, handler, std::move(record), std::move(receiver)};
    run.id = call(supervisor->register_process(agent_id + ":test-" + std::to_string(++runs_), sv::ProcessKind::AcpAgent,
                                               std::move(spec), sv::Never{},
                                               [made] { return std::exchange(*made, nullptr); }));
    return run;
  }

  // The scripted agent with `args`; its record file is fresh.
  Started start(std::vector<std::string> args, runtime::StartupSession startup = {}) {
    const fs::path record = home() / ("record-" + std::to_string(runs_ + 1) + ".jsonl");
    return start_spec(scripted(record, std::move(args)), std::move(startup), record);
  }

  common::Result<bridge::AgentReady> ready(Started& run) { return *call(take_ready(*run.ready)); }

  // The agent of a start that must succeed, its process handed over to it.
  std::shared_ptr<runtime::Agent> agent(Started& run) {
    auto result = ready(run);
    if (!result.ok()) {
      ADD_FAILURE() << "the start-up failed: " << result.error().what();
      return nullptr;
    }
    auto agent = result->agent;
    EXPECT_TRUE(agent->attach_process(run.id, supervisor));
    return agent;
  }

  // The agent of a start that must succeed, with a first session ("new-1") open.
  std::shared_ptr<runtime::Agent> agent_in_session(Started& run) {
    auto agent = this->agent(run);
    if (agent) {
      Json session = call(agent->new_session(new_session_request()));
      EXPECT_EQ(session["sessionId"], "new-1");
    }
    return agent;
  }

  bool registered(sv::ProcessId id) const {
    for (auto& row : supervisor->snapshots())
      if (row.id == id) return true;
    return false;
  }
  // The supervisor's last word on a process that has left.
  bool ended_with(const std::string& reason) const { return supervisor_log.contains("reason=\"" + reason + "\""); }

  static Json text_prompt(const std::string& session, const std::string& text) {
    Json request = Json::object();
    request["sessionId"] = session;
    Json block = Json::object();
    block["type"] = "text";
    block["text"] = text;
    request["prompt"] = Json::array({block});
    return request;
  }
  Json new_session_request() const {
    Json request = Json::object();
    request["cwd"] = home().string();
    request["mcpServers"] = Json::array();
    return request;
  }

  std::string agent_id = "scripted";  // names the bridge and its log lines
  hm_test::LogCapture bridge_log{"common::agent::bridge"};
  hm_test::LogCapture runtime_log{"common::agent::runtime"};
  hm_test::LogCapture supervisor_log{"common::process::supervisor"};
  Env env;
  std::shared_ptr<sv::Supervisor> supervisor =
      sv::Supervisor::create(env.executor(), std::make_shared<sv::ChildRegistry>());

 private:
  std::optional<fs::path> node_;
  fs::path peers_;
  int runs_ = 0;
};

using hm_test::GeminiLoopback;

}  // namespace hm_agent_test
