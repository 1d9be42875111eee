#include "common/workspace/threads/runtime/events.hpp"

#include "common/overloaded.hpp"
#include "common/workspace/threads/runtime.hpp"

namespace common::workspace::threads::runtime {

namespace events {

namespace {}  // namespace

void apply_thread_event_to(WorkspaceThread& thread, const ThreadEvent& event) {
  const std::string& at = event.occurred_at;
  std::visit(common::overloaded{
                 [](const ThreadEvent::Created&) {},
                 [&](const ThreadEvent::FirstUserPromptSet& c) {
                   if (!thread.first_user_prompt) thread.first_user_prompt = c.prompt;
                   thread.updated_at = at;
                 },
                 [&](const ThreadEvent::HostChanged& c) {
                   thread.host_binding = c.host_binding;
                   thread.updated_at = at;
                 },
                 [&](const ThreadEvent::AgentSessionObserved& c) {
                   HostBinding binding{c.agent_id, c.profile_id};
                   if (thread.has_agent_session(binding, c.session_id)) return;
                   thread.agent_sessions[binding].push_back({c.agent_id, c.session_id, at, c.profile_id});
                   thread.updated_at = at;
                 },
                 [&](const ThreadEvent::MultiAgentTurnInitialized& c) {
                   thread.multi_agent_turns.insert_or_assign(c.turn.id, c.turn);
                   for (const auto& agent : c.agents) thread.agents.insert_or_assign(agent.id, agent);
                   thread.updated_at = at;
                 },
                 [&](const ThreadEvent::ThreadAgentStatusChanged& c) {
                   thread.updated_at = at;
                   auto found = thread.agents.find(c.agent_id);
                   if (found == thread.agents.end()) return;
                   store::model::apply_agent_status(thread, found->second, c, at);
                 },
                 [&](const ThreadEvent::Closed& c) {
                   if (!c.reason || *c.reason == "web idle timeout" || *c.reason == "web resume aborted") return;
                   thread.closed = true;
                   thread.updated_at = at;
                 },
             },
             event.body);
}

}  // namespace events

namespace asio = boost::asio;

asio::awaitable<Result<std::optional<ThreadAgent>>> ThreadRuntime::set_thread_agent_status(
    ThreadAgentId agent_id, ThreadAgentStatus status, std::optional<std::string> last_error,
    std::optional<Json> report) {
  auto op = set_thread_agent_status_with_session(std::move(agent_id), status, std::nullopt, std::move(last_error),
                                                 std::move(report));
  auto result = co_await std::move(op);
  co_return result;
}

asio::awaitable<Result<std::optional<ThreadAgent>>> ThreadRuntime::set_thread_agent_status_with_session(
    ThreadAgentId agent_id, ThreadAgentStatus status, std::optional<std::string> session_id,
    std::optional<std::string> last_error, std::optional<Json> report) {
  // One order for the log and the record: a second writer waits here.
  sync::Mutex::Guard guard = co_await status_lock_.lock();
  WorkspaceThread before = thread_snapshot();
  // A line for a subagent the thread lacks would make the log unloadable.
  if (!before.agents.contains(agent_id))
    co_return failure(RpcError(-32603, "thread agent " + agent_id.text() + " does not exist"));
  ThreadEvent event = ThreadEvent::thread_agent_status_changed_with_session(
      before.id, agent_id, status, std::move(session_id), std::move(last_error), std::move(report));
  auto appended = co_await append_thread_event(store_, event);
  if (!appended) co_return rpc_failure(appended.error());
  auto applied = co_await apply_thread_event(event);
  if (!applied) co_return rpc_failure(applied.error());
  notify_change();
  WorkspaceThread after = thread_snapshot();
  auto found = after.agents.find(agent_id);
  if (found == after.agents.end()) co_return std::optional<ThreadAgent>();
  co_return std::optional<ThreadAgent>(found->second);
}

}  // namespace common::workspace::threads::runtime
