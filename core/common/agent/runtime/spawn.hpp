#pragma once

// Starting one catalog agent: the project prepared, its program resolved,
// the child registered with the supervisor under the agent-protocol bridge,
// and the live Agent handed back once the connection is initialized.
//
// Free functions rather than members of Agent: Agent belongs to the layer
// below (the agent-protocol client), which must not depend on resolution,
// installs and project preparation.

#include "common/agent/bridge.hpp"
#include "common/agent/runtime.hpp"
#include "common/agent/runtime/program.hpp"
#include "common/cancellation.hpp"
#include "common/process/supervisor.hpp"
#include "common/routing.hpp"
#include "common/sync.hpp"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace common::agent::runtime {

using bridge::AgentReady;
using bridge::ReadyReceiver;

// One start of an agent.
struct AgentSpawn {
  StartupSession startup_session;
  std::string agent_id;           // the catalog id, exactly
  std::vector<std::string> args;  // after the resolved program's own
  EnvList env;                    // last in the child's environment, so they win
  routing::RouteKey route_key;    // names the process
  std::filesystem::path cwd;      // the working directory and the project prepared
  // Also hears how an install of the agent's adapter goes, before the agent runs.
  std::shared_ptr<AgentClientHandler> handler;
  // Empty: Supervisor::global on the caller's executor.
  std::shared_ptr<Supervisor> supervisor;
};

// Raising `cancel` (before the start, while the agent's adapter is being
// installed or while the connection initializes) asks the start to stop.
// Nullopt: cancelled, with nothing left registered. Throws common::Error
// when the start fails; a process registered by then is removed in the
// supervisor's task group.
boost::asio::awaitable<std::optional<AgentReady>> spawn_cancellable(AgentSpawn request,
                                                                    std::optional<Cancellation> cancel);
boost::asio::awaitable<AgentReady> spawn(AgentSpawn request);

// The bridge's hand-over, or nullopt once `cancel` is raised (before the
// wait, during it, or with the hand-over); the caller's own cancellation
// ends the wait with operation_aborted. Throws the bridge's error unchanged, or
// "Agent bridge for {agent_id} died during init" when it ended unsent.
boost::asio::awaitable<std::optional<AgentReady>> await_agent_ready(std::string agent_id, ReadyReceiver ready,
                                                                    std::optional<Cancellation> cancel);

// A supervised process that no Agent owns yet. While pending, exactly one of
// transfer_to, unregister or the drop happens to it; the drop removes the
// process in the supervisor's task group, so the caller does not wait.
class PendingProcessRegistration {
 public:
  PendingProcessRegistration(ProcessId id, std::shared_ptr<Supervisor> supervisor);
  PendingProcessRegistration(PendingProcessRegistration&& other) noexcept;
  PendingProcessRegistration& operator=(PendingProcessRegistration&&) = delete;
  ~PendingProcessRegistration();

  bool pending() const { return supervisor_ != nullptr; }
  ProcessId process_id() const { return id_; }

  // The agent owns the process from now on.
  void transfer_to(Agent& agent);
  // Removes the process and waits for its child to stop. Never fails: a
  // failure is logged.
  boost::asio::awaitable<void> unregister();

 private:
  ProcessId id_;
  std::shared_ptr<Supervisor> supervisor_;  // empty once taken
};

}  // namespace common::agent::runtime
