#include "common/channels/prompt/subagent_replay.hpp"

#include "common/channels/subagent_handler/handler.hpp"
#include "common/logging.hpp"

#include <algorithm>

namespace common::channels::prompt::subagent_replay {

namespace asio = boost::asio;
namespace out = types::output;
namespace tr = workspace::threads::runtime;

namespace {

auto subagent_replay_logger() { return logging::get("common::channels::prompt::subagent_replay"); }

std::string error_text(const Error& error) {
  if (const auto* rpc = dynamic_cast<const tr::RpcError*>(&error)) return rpc->rpc_message();
  return error.what();
}

}  // namespace

void send_multi_agent_state(const plugin_host::PluginHost& host, const routing::ChannelTarget& target,
                            const ThreadRuntimeState& state) {
  for (const auto& turn : state.multi_agent_turns) {
    std::vector<ThreadAgent> agents;
    for (const auto& agent : state.agents)
      if (std::find(turn.agents.begin(), turn.agents.end(), agent.id) != turn.agents.end()) agents.push_back(agent);
    host.send_output(out::MultiAgentTurn{target.route, turn, std::move(agents)});
  }
}

std::optional<std::string> latest_subagent_session_id(const ThreadAgent& agent) { return agent.session_id; }

asio::awaitable<void> replay_subagent_sessions(std::shared_ptr<workspace::manager::WorkspaceThreadManager> manager,
                                               std::shared_ptr<tr::ThreadRuntime> runtime, plugin_host::PluginHost host,
                                               routing::ChannelTarget target, ThreadRuntimeState state) {
  for (const auto& agent : state.agents) {
    std::optional<std::string> session_id = latest_subagent_session_id(agent);
    if (!session_id) continue;
    // A subagent that still runs shows its own traffic; a second process on
    // its session would compete with it.
    const tr::TurnState turn = runtime->subscribe().get();
    auto live = turn.subagents.find(agent.id);
    if (live != turn.subagents.end() && live->second.agent && live->second.agent->is_live()) continue;
    auto handler = subagent_handler::SubagentBridgeHandler::for_thread(
        host, manager, state.thread_id, agent, routing::ActiveTurnTarget{},
        subagent_handler::SubagentReportTracker::create(agent));
    auto replaying = runtime->replay_subagent_session(target.route, agent, *session_id, std::move(handler));
    Result<void> replayed = co_await std::move(replaying);
    if (!replayed)
      subagent_replay_logger()->debug(logging::with_fields(
          "failed to replay subagent session",
          {logging::display("thread_id", state.thread_id.text()), logging::display("agent_id", agent.id.text()),
           logging::display("error", error_text(replayed.error()))}));
  }
}

}  // namespace common::channels::prompt::subagent_replay
