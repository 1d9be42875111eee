#include "common/workspace/threads/runtime/starter.hpp"

#include "common/agent/runtime/spawn.hpp"

namespace common::workspace::threads::runtime {

namespace {

// A named coroutine: its parameters live in its own frame (a capturing
// coroutine lambda would outlive its captures).
boost::asio::awaitable<std::optional<agent::bridge::AgentReady>> start_supervised(
    std::shared_ptr<process::supervisor::Supervisor> supervisor, AgentStart start) {
  agent::runtime::AgentSpawn request{.startup_session = std::move(start.startup),
                                     .agent_id = std::move(start.agent_id),
                                     .args = std::move(start.args),
                                     .env = std::move(start.env),
                                     .route_key = std::move(start.route),
                                     .cwd = std::move(start.cwd),
                                     .handler = std::move(start.handler),
                                     .supervisor = std::move(supervisor)};
  auto result = co_await agent::runtime::spawn_cancellable(std::move(request), std::move(start.cancel));
  co_return result;
}

}  // namespace

AgentStarter supervised_agent_starter(std::shared_ptr<process::supervisor::Supervisor> supervisor) {
  return [supervisor](AgentStart start) { return start_supervised(supervisor, std::move(start)); };
}

}  // namespace common::workspace::threads::runtime
