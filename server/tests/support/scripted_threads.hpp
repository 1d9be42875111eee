#pragma once

// Threads of the real service whose host agents are the scripted agent of
// tests/peers (the agent-protocol SDK's agent side on node), started under
// the test's supervisor in place of a catalog agent.

#include "common/agent/bridge.hpp"
#include "common/json.hpp"
#include "common/process/supervisor.hpp"
#include "common/workspace/manager/manager.hpp"
#include "common/workspace/threads/runtime.hpp"

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace hm_test {

class ScriptedAgents {
 public:
  // The agents write their records and process ids into `dir`; `args` go to
  // every agent after its record file (--prompt=..., --mcp-acp).
  ScriptedAgents(std::shared_ptr<common::process::supervisor::Supervisor> supervisor, std::filesystem::path dir,
                 std::vector<std::string> args = {});

  // Why the scripted agent cannot run here (no node, no test peers).
  static std::optional<std::string> missing();

  common::workspace::threads::runtime::AgentStarter starter();
  // The process of the n-th start (from 0), once it has written its id.
  std::optional<pid_t> pid(std::size_t n) const;
  // SIGKILL to the process of the n-th start while it still runs; an id of
  // one that has ended may be another process's. Whether it was sent.
  bool kill(std::size_t n) const;
  std::size_t starts() const;
  // The n-th start's record: every line as JSON.
  std::vector<common::Json> record(std::size_t n) const;

 private:
  struct Shared {
    std::shared_ptr<common::process::supervisor::Supervisor> supervisor;
    std::filesystem::path dir;
    std::vector<std::string> args;
    mutable std::mutex mutex;
    std::size_t starts = 0;
  };
  std::shared_ptr<Shared> shared_;
};

// Starts `spec` as a thread's host agent under the supervisor, in the start's
// directory with the start's environment added; what an AgentStarter gives.
boost::asio::awaitable<std::optional<common::agent::bridge::AgentReady>> start_host_agent(
    std::shared_ptr<common::process::supervisor::Supervisor> supervisor, common::process::supervisor::SpawnSpec spec,
    common::workspace::threads::runtime::AgentStart start);

// A thread of `cwd`'s workspace (created) on its own browser-chat route, its
// host agent not started yet. Throws what failed.
boost::asio::awaitable<std::shared_ptr<common::workspace::threads::runtime::ThreadRuntime>> open_attached_thread(
    std::shared_ptr<common::workspace::manager::WorkspaceThreadManager> manager, std::filesystem::path cwd,
    common::workspace::manager::HostBinding host);
// Hosted by claude.
boost::asio::awaitable<std::shared_ptr<common::workspace::threads::runtime::ThreadRuntime>> open_attached_thread(
    std::shared_ptr<common::workspace::manager::WorkspaceThreadManager> manager, std::filesystem::path cwd);

// A thread of `cwd`'s workspace on its own browser-chat route, prompted once
// so that its host agent runs. Throws what failed.
boost::asio::awaitable<common::workspace::manager::WorkspaceThreadId> open_live_thread(
    std::shared_ptr<common::workspace::manager::WorkspaceThreadManager> manager, std::filesystem::path cwd);

}  // namespace hm_test
