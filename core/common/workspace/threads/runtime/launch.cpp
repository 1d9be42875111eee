#include "common/workspace/threads/runtime/launch.hpp"

#include "common/agent/launch.hpp"
#include "common/agent_state.hpp"
#include "common/blocking.hpp"

namespace common::workspace::threads::runtime::launching {

boost::asio::awaitable<Result<void>> add_profile_and_preferences(AgentStart& start, std::string agent_id,
                                                                 std::string profile,
                                                                 std::optional<std::string> profile_id) {
  if (agent::launch::profile_uses_hollowmere_credentials(profile)) {
    // A thread's agent says its workspace in every bridged call, for the usage log.
    std::optional<std::string> workspace;
    for (const auto& [name, value] : start.env)
      if (name == "HOLLOWMERE_WORKSPACE_ID") workspace = value;
    std::optional<agent::launch::AppliedProfile> applied;
    std::optional<std::string> failed;
    try {
      auto materialize = [profile, agent_id, workspace] {
        return agent::launch::materialize_profile_for_agent(profile, agent_id, workspace);
      };
      auto op = blocking::run(materialize);
      auto made = co_await std::move(op);
      applied.emplace(std::move(made));
    } catch (const Error& e) {
      failed = e.what();
    }
    if (failed) co_return failure(RpcError(-32603, *failed));
    start.env.insert(start.env.end(), applied->env.begin(), applied->env.end());
    start.args.insert(start.args.end(), applied->args.begin(), applied->args.end());
  }
  agent::launch::append_profile_id_env(start.env, profile_id);
  auto acp_args = agent_state::resolve_agent_acp_args(agent_state::read_prefs(), agent_id);
  start.args.insert(start.args.end(), acp_args.begin(), acp_args.end());
  co_return Result<void>::success();
}

}  // namespace common::workspace::threads::runtime::launching
