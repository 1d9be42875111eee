#pragma once

// A workspace thread manager over logs in the test's home whose thread
// runtimes start the scripted agent of tests/peers.

#include "common/workspace/manager/manager.hpp"

#include "../threads/runtime_fixture.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace hm_manager_test {

using namespace hm_thread_test;
using namespace common::workspace::manager;
using common::Result;
using common::workspace::threads::attachment::RouteAttachmentEvent;
using common::workspace::threads::attachment::RouteAttachmentVisibility;
using model::ThreadAgentStatus;
using model::ThreadEvent;

inline std::vector<std::string> lines_of(const fs::path& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

template <class T>
inline std::string error_text(const Result<T>& result) {
  return result.ok() ? std::string("(ok)") : std::string(result.error().what());
}

// Thread runtimes whose agents are the scripted agent of tests/peers, over
// logs in the test's home.
template <class Env>
class ManagerFixture : public RuntimeFixture<Env> {
 protected:
  using Base = RuntimeFixture<Env>;
  using Base::call;
  using Base::home;
  using Base::starts;
  using Base::workspace;

  void SetUp() override {
    Base::SetUp();
    if (this->IsSkipped()) return;
    manager = WorkspaceThreadManager::new_default(this->tasks, {home() / "state", this->starter()});
    rx.emplace(manager->subscribe_changes());
  }
  void TearDown() override {
    rx.reset();
    manager.reset();
    Base::TearDown();
  }

  // Change notices since the last look: a full broadcast of our own pushes
  // them out, and the receiver says how many it lost.
  std::uint64_t notices() {
    for (std::size_t i = 0; i < kChangeCapacity; ++i) manager->notify_change();
    auto got = call(rx->recv());
    rx.emplace(manager->subscribe_changes());
    const auto* lagged = std::get_if<common::sync::Lagged>(&got);
    return lagged ? lagged->missed : 0;
  }

  fs::path workspace_log() const { return home() / "state" / "workspaces.jsonl"; }
  fs::path thread_log() const { return home() / "state" / "workspace-threads.jsonl"; }

  WorkspaceRecord workspace_at(const fs::path& dir) { return call(manager->ensure_workspace_for_cwd(dir)).value(); }

  // A durable thread in a registered workspace at `workspace`.
  WorkspaceThread durable_thread(HostBinding host = {"claude", std::nullopt}) {
    fs::create_directories(workspace);
    auto record = manager->new_thread_record_with_host(workspace_at(workspace).id, std::nullopt, std::move(host));
    call(manager->ensure_thread_persisted(record)).value();
    return record;
  }

  // Subagents of one turn on the thread, in the log, with these statuses.
  std::vector<model::ThreadAgent> subagents(const WorkspaceThreadId& thread, std::vector<ThreadAgentStatus> statuses) {
    auto turn = model::MultiAgentTurnId::random();
    std::vector<model::ThreadAgent> agents;
    std::vector<model::ThreadAgentId> ids;
    for (std::size_t i = 0; i < statuses.size(); ++i) {
      agents.push_back(model::ThreadAgent::ready(model::ThreadAgentId::random(), turn, "helper-" + std::to_string(i),
                                                 "codex", std::nullopt, "b", "/tmp/w", std::nullopt));
      ids.push_back(agents.back().id);
    }
    append(ThreadEvent::multi_agent_turn_initialized(
        thread, model::MultiAgentTurn::make(turn, model::MultiAgentTurnMode::Parallel, ids), agents));
    for (std::size_t i = 0; i < statuses.size(); ++i)
      if (statuses[i] != ThreadAgentStatus::Ready)
        append(ThreadEvent::thread_agent_status_changed_with_session(thread, agents[i].id, statuses[i], std::nullopt,
                                                                     std::nullopt, std::nullopt));
    return agents;
  }
  // Another writer of the thread log (the runtime's way, not the manager's).
  void append(const ThreadEvent& event) { call(manager->thread_store().append(event)); }

  // The status changes in the log, as (subagent, status, last error).
  std::vector<model::events::ThreadAgentStatusChanged> status_changes() {
    std::vector<model::events::ThreadAgentStatusChanged> out;
    for (const auto& e : call(manager->thread_store().read_events()))
      if (const auto* c = std::get_if<ThreadEvent::ThreadAgentStatusChanged>(&e.body)) out.push_back(*c);
    return out;
  }

  std::shared_ptr<WorkspaceThreadManager> manager;
  std::optional<common::sync::BroadcastReceiver<std::monostate>> rx;
  hm_test::LogCapture manager_log{"common::workspace::manager"};
};

}  // namespace hm_manager_test
