#include "common/workspace/threads/store/projection.hpp"

#include "common/overloaded.hpp"
#include "common/quote.hpp"

#include <utility>

namespace common::workspace::threads::store::projection {

namespace {

// Closes that a thread outlives: none given, or the two reasons of the
// browser chat's idle and aborted resumes found in older logs.
bool leaves_open(const ThreadEvent::Closed& closed) {
  return !closed.reason || *closed.reason == "web idle timeout" || *closed.reason == "web resume aborted";
}

}  // namespace

ThreadProjectionError::ThreadProjectionError(Kind kind, std::string text, std::string id)
    : Error(std::move(text)), kind_(kind), id_(std::move(id)) {}

ThreadProjectionError ThreadProjectionError::duplicate_thread(WorkspaceThreadId id) {
  return ThreadProjectionError(Kind::DuplicateThread, "thread " + id.text() + " is already registered", id.text());
}

ThreadProjectionError ThreadProjectionError::unknown_thread(WorkspaceThreadId id) {
  return ThreadProjectionError(Kind::UnknownThread, "thread " + id.text() + " does not exist", id.text());
}

ThreadProjectionError ThreadProjectionError::unknown_thread_agent(ThreadAgentId id) {
  return ThreadProjectionError(Kind::UnknownThreadAgent, "thread agent " + id.text() + " does not exist", id.text());
}

std::string ThreadProjectionError::debug() const {
  switch (kind_) {
    case Kind::DuplicateThread:
      return "DuplicateThread { thread_id: " + WorkspaceThreadId::from(id_).debug() + " }";
    case Kind::UnknownThread:
      return "UnknownThread { thread_id: " + WorkspaceThreadId::from(id_).debug() + " }";
    case Kind::UnknownThreadAgent:
      return "UnknownThreadAgent { agent_id: " + ThreadAgentId::from(id_).debug() + " }";
  }
  return {};
}

ThreadProjection ThreadProjection::from_events(std::span<const ThreadEvent> events) {
  ThreadProjection projection;
  for (const auto& event : events) projection.apply(event);
  return projection;
}

WorkspaceThread& ThreadProjection::existing(const WorkspaceThreadId& id) {
  auto found = threads_.find(id);
  if (found == threads_.end()) throw ThreadProjectionError::unknown_thread(id);
  return found->second;
}

void ThreadProjection::apply(const ThreadEvent& event) {
  const std::string& at = event.occurred_at;
  std::visit(common::overloaded{
                 [&](const ThreadEvent::Created& c) {
                   if (threads_.contains(event.thread_id))
                     throw ThreadProjectionError::duplicate_thread(event.thread_id);
                   WorkspaceThread thread;
                   thread.id = event.thread_id;
                   thread.workspace_id = c.workspace_id;
                   thread.parent_thread_id = c.parent_thread_id;
                   thread.preview_slug = c.preview_slug;
                   thread.host_binding = c.host_binding;
                   thread.created_at = at;
                   thread.updated_at = at;
                   threads_.emplace(event.thread_id, std::move(thread));
                 },
                 [&](const ThreadEvent::FirstUserPromptSet& c) {
                   WorkspaceThread& thread = existing(event.thread_id);
                   if (!thread.first_user_prompt) thread.first_user_prompt = c.prompt;
                   thread.updated_at = at;
                 },
                 [&](const ThreadEvent::HostChanged& c) {
                   WorkspaceThread& thread = existing(event.thread_id);
                   thread.host_binding = c.host_binding;
                   thread.updated_at = at;
                 },
                 [&](const ThreadEvent::AgentSessionObserved& c) {
                   WorkspaceThread& thread = existing(event.thread_id);
                   model::HostBinding binding{c.agent_id, c.profile_id};
                   if (thread.has_agent_session(binding, c.session_id)) return;
                   thread.agent_sessions[binding].push_back(
                       model::AgentSessionRef{c.agent_id, c.session_id, at, c.profile_id});
                   thread.updated_at = at;
                 },
                 [&](const ThreadEvent::MultiAgentTurnInitialized& c) {
                   WorkspaceThread& thread = existing(event.thread_id);
                   thread.multi_agent_turns.insert_or_assign(c.turn.id, c.turn);
                   for (const auto& agent : c.agents) thread.agents.insert_or_assign(agent.id, agent);
                   thread.updated_at = at;
                 },
                 [&](const ThreadEvent::ThreadAgentStatusChanged& c) {
                   WorkspaceThread& thread = existing(event.thread_id);
                   auto found = thread.agents.find(c.agent_id);
                   if (found == thread.agents.end()) throw ThreadProjectionError::unknown_thread_agent(c.agent_id);
                   model::apply_agent_status(thread, found->second, c, at);
                   thread.updated_at = at;
                 },
                 [&](const ThreadEvent::Closed& c) {
                   if (leaves_open(c)) return;
                   WorkspaceThread& thread = existing(event.thread_id);
                   thread.closed = true;
                   thread.updated_at = at;
                 },
             },
             event.body);
}

const WorkspaceThread* ThreadProjection::get(const WorkspaceThreadId& id) const {
  auto found = threads_.find(id);
  return found == threads_.end() ? nullptr : &found->second;
}

std::vector<const WorkspaceThread*> ThreadProjection::for_workspace(const WorkspaceId& workspace_id,
                                                                    bool include_closed) const {
  std::vector<const WorkspaceThread*> out;
  for (const auto& [id, thread] : threads_)
    if (thread.workspace_id == workspace_id && (include_closed || !thread.closed)) out.push_back(&thread);
  return out;
}

}  // namespace common::workspace::threads::store::projection
