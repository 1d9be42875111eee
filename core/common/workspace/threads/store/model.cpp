#include "common/workspace/threads/store/model.hpp"

#include "common/overloaded.hpp"
#include "common/random.hpp"
#include "common/workspace/store.hpp"

namespace common::workspace::threads::store::model {

namespace {

constexpr std::array<std::string_view, 7> kTags{
    "created",
    "first_user_prompt_set",
    "host_changed",
    "agent_session_observed",
    "multi_agent_turn_initialized",
    "thread_agent_status_changed",
    "closed",
};

ThreadEvent make_event(WorkspaceThreadId thread_id, ThreadEvent::Body body) {
  ThreadEvent event;
  event.event_id = workspace::store::event_id();
  event.occurred_at = workspace::store::now();
  event.thread_id = std::move(thread_id);
  event.body = std::move(body);
  return event;
}

}  // namespace

WorkspaceThreadId WorkspaceThreadId::random() { return from("wt_" + common::random::uuid_v4_hex()); }

MultiAgentTurnId MultiAgentTurnId::random() { return from("mat_" + common::random::uuid_v4_hex()); }

ThreadAgentId ThreadAgentId::random() { return from(common::random::uuid_v4()); }

void read_record(const record::Value& v, HostBinding& out) {
  record::Fields("HostBinding").no_array_form().req("agent_id", out.agent_id).opt("profile_id", out.profile_id).read(v);
}

Json write_record(const HostBinding& binding) {
  return record::ObjectWriter().put("agent_id", binding.agent_id).sparse("profile_id", binding.profile_id).done();
}

ThreadAgent ThreadAgent::ready(ThreadAgentId id, MultiAgentTurnId turn_id, std::string name, std::string agent_id,
                               std::optional<std::string> profile_id, std::string branch, std::string worktree,
                               std::optional<std::string> task) {
  std::string at = workspace::store::now();
  return ThreadAgent{std::move(id),
                     std::move(turn_id),
                     std::move(name),
                     std::move(agent_id),
                     std::move(profile_id),
                     std::nullopt,
                     ThreadAgentStatus::Ready,
                     std::move(branch),
                     std::move(worktree),
                     std::move(task),
                     std::nullopt,
                     std::nullopt,
                     at,
                     at};
}

void read_record(const record::Value& v, ThreadAgent& out) {
  record::Fields("ThreadAgent")
      .no_array_form()
      .req("id", out.id)
      .req("turn_id", out.turn_id)
      .req("name", out.name)
      .req("agent_id", out.agent_id)
      .opt("profile_id", out.profile_id)
      .opt("session_id", out.session_id)
      .req("status", out.status)
      .req("branch", out.branch)
      .req("worktree", out.worktree)
      .opt("task", out.task)
      .opt("last_error", out.last_error)
      .opt("report", out.report)
      .req("created_at", out.created_at)
      .req("updated_at", out.updated_at)
      .read(v);
}

Json write_record(const ThreadAgent& agent) {
  return record::ObjectWriter()
      .put("id", agent.id)
      .put("turn_id", agent.turn_id)
      .put("name", agent.name)
      .put("agent_id", agent.agent_id)
      .sparse("profile_id", agent.profile_id)
      .sparse("session_id", agent.session_id)
      .put("status", agent.status)
      .put("branch", agent.branch)
      .put("worktree", agent.worktree)
      .sparse("task", agent.task)
      .sparse("last_error", agent.last_error)
      .sparse("report", agent.report)
      .put("created_at", agent.created_at)
      .put("updated_at", agent.updated_at)
      .done();
}

MultiAgentTurn MultiAgentTurn::make(MultiAgentTurnId id, MultiAgentTurnMode mode, std::vector<ThreadAgentId> agents) {
  std::string at = workspace::store::now();
  return MultiAgentTurn{std::move(id), mode, ThreadAgentStatus::Ready, std::move(agents), at, at};
}

void read_record(const record::Value& v, MultiAgentTurn& out) {
  record::Fields("MultiAgentTurn")
      .no_array_form()
      .req("id", out.id)
      .req("mode", out.mode)
      .req("status", out.status)
      .req("agents", out.agents)
      .req("created_at", out.created_at)
      .req("updated_at", out.updated_at)
      .read(v);
}

Json write_record(const MultiAgentTurn& turn) {
  return record::ObjectWriter()
      .put("id", turn.id)
      .put("mode", turn.mode)
      .put("status", turn.status)
      .put("agents", turn.agents)
      .put("created_at", turn.created_at)
      .put("updated_at", turn.updated_at)
      .done();
}

ThreadAgentStatus aggregate_turn_status(const MultiAgentTurn& turn,
                                        const std::map<ThreadAgentId, ThreadAgent>& agents) {
  bool any = false;
  bool running = false;
  bool all_completed = true;
  for (const auto& id : turn.agents) {
    auto found = agents.find(id);
    if (found == agents.end()) continue;
    any = true;
    switch (found->second.status) {
      case ThreadAgentStatus::Error:
        return ThreadAgentStatus::Error;
      case ThreadAgentStatus::Running:
        running = true;
        break;
      case ThreadAgentStatus::Completed:
        break;
      case ThreadAgentStatus::Ready:
        all_completed = false;
        break;
    }
  }
  if (running) return ThreadAgentStatus::Running;
  if (any && all_completed) return ThreadAgentStatus::Completed;
  return ThreadAgentStatus::Ready;
}

bool WorkspaceThread::has_agent_session(const HostBinding& binding, std::string_view session_id) const {
  auto found = agent_sessions.find(binding);
  if (found == agent_sessions.end()) return false;
  for (const auto& session : found->second)
    if (session.session_id == session_id) return true;
  return false;
}

ThreadEvent ThreadEvent::created_with_preview(WorkspaceThreadId thread_id, WorkspaceId workspace_id,
                                              std::optional<WorkspaceThreadId> parent_thread_id,
                                              std::optional<std::string> preview_slug, HostBinding host_binding) {
  return make_event(std::move(thread_id), Created{std::move(workspace_id), std::move(parent_thread_id),
                                                  std::move(preview_slug), std::move(host_binding)});
}

ThreadEvent ThreadEvent::preview_created(WorkspaceThreadId thread_id, WorkspaceId workspace_id,
                                         std::optional<WorkspaceThreadId> parent_thread_id, std::string preview_slug,
                                         HostBinding host_binding) {
  return created_with_preview(std::move(thread_id), std::move(workspace_id), std::move(parent_thread_id),
                              std::move(preview_slug), std::move(host_binding));
}

ThreadEvent ThreadEvent::first_user_prompt_set(WorkspaceThreadId thread_id, std::string prompt) {
  return make_event(std::move(thread_id), FirstUserPromptSet{std::move(prompt)});
}

ThreadEvent ThreadEvent::host_changed(WorkspaceThreadId thread_id, HostBinding host_binding) {
  return make_event(std::move(thread_id), HostChanged{std::move(host_binding)});
}

ThreadEvent ThreadEvent::agent_session_observed(WorkspaceThreadId thread_id, std::string agent_id,
                                                std::optional<std::string> profile_id, std::string session_id) {
  return make_event(std::move(thread_id),
                    AgentSessionObserved{std::move(agent_id), std::move(profile_id), std::move(session_id)});
}

ThreadEvent ThreadEvent::multi_agent_turn_initialized(WorkspaceThreadId thread_id, MultiAgentTurn turn,
                                                      std::vector<ThreadAgent> agents) {
  return make_event(std::move(thread_id), MultiAgentTurnInitialized{std::move(turn), std::move(agents)});
}

ThreadEvent ThreadEvent::thread_agent_status_changed_with_session(WorkspaceThreadId thread_id, ThreadAgentId agent_id,
                                                                  ThreadAgentStatus status,
                                                                  std::optional<std::string> session_id,
                                                                  std::optional<std::string> last_error,
                                                                  std::optional<Json> report) {
  return make_event(std::move(thread_id), ThreadAgentStatusChanged{std::move(agent_id), status, std::move(session_id),
                                                                   std::move(last_error), std::move(report)});
}

ThreadEvent ThreadEvent::closed(WorkspaceThreadId thread_id, std::optional<std::string> reason) {
  return make_event(std::move(thread_id), Closed{std::move(reason)});
}

std::string_view ThreadEvent::tag() const { return kTags[body.index()]; }

void read_record(const record::Value& v, ThreadEvent& out) {
  size_t tag = record::read_tag(v, "event", kTags, "ThreadEvent");
  record::Fields fields("ThreadEvent");
  workspace::store::read_event_header(fields, out.schema_version, out.event_id, out.occurred_at)
      .req("thread_id", out.thread_id);
  switch (tag) {
    case 0: {
      auto& c = out.body.emplace<ThreadEvent::Created>();
      fields.req("workspace_id", c.workspace_id)
          .opt("parent_thread_id", c.parent_thread_id)
          .opt("preview_slug", c.preview_slug)
          .req("host_binding", c.host_binding);
      break;
    }
    case 1:
      fields.req("prompt", out.body.emplace<ThreadEvent::FirstUserPromptSet>().prompt);
      break;
    case 2:
      fields.req("host_binding", out.body.emplace<ThreadEvent::HostChanged>().host_binding);
      break;
    case 3: {
      auto& c = out.body.emplace<ThreadEvent::AgentSessionObserved>();
      fields.req("agent_id", c.agent_id).opt("profile_id", c.profile_id).req("session_id", c.session_id);
      break;
    }
    case 4: {
      auto& c = out.body.emplace<ThreadEvent::MultiAgentTurnInitialized>();
      fields.req("turn", c.turn).req("agents", c.agents);
      break;
    }
    case 5: {
      auto& c = out.body.emplace<ThreadEvent::ThreadAgentStatusChanged>();
      fields.req("agent_id", c.agent_id)
          .req("status", c.status)
          .opt("session_id", c.session_id)
          .opt("last_error", c.last_error)
          .opt("report", c.report);
      break;
    }
    default:
      fields.opt("reason", out.body.emplace<ThreadEvent::Closed>().reason);
      break;
  }
  fields.read(v);
}

Json write_record(const ThreadEvent& event) {
  record::ObjectWriter out;
  workspace::store::put_event_header(out, event.tag(), event.schema_version, event.event_id, event.occurred_at);
  out.put("thread_id", event.thread_id);
  std::visit(
      common::overloaded{
          [&](const ThreadEvent::Created& c) {
            out.put("workspace_id", c.workspace_id)
                .sparse("parent_thread_id", c.parent_thread_id)
                .sparse("preview_slug", c.preview_slug)
                .put("host_binding", c.host_binding);
          },
          [&](const ThreadEvent::FirstUserPromptSet& c) { out.put("prompt", c.prompt); },
          [&](const ThreadEvent::HostChanged& c) { out.put("host_binding", c.host_binding); },
          [&](const ThreadEvent::AgentSessionObserved& c) {
            out.put("agent_id", c.agent_id).sparse("profile_id", c.profile_id).put("session_id", c.session_id);
          },
          [&](const ThreadEvent::MultiAgentTurnInitialized& c) { out.put("turn", c.turn).put("agents", c.agents); },
          [&](const ThreadEvent::ThreadAgentStatusChanged& c) {
            out.put("agent_id", c.agent_id)
                .put("status", c.status)
                .sparse("session_id", c.session_id)
                .sparse("last_error", c.last_error)
                .sparse("report", c.report);
          },
          [&](const ThreadEvent::Closed& c) { out.sparse("reason", c.reason); },
      },
      event.body);
  return out.done();
}

void apply_agent_status(WorkspaceThread& thread, ThreadAgent& agent, const events::ThreadAgentStatusChanged& change,
                        const std::string& at) {
  agent.status = change.status;
  if (change.session_id) agent.session_id = change.session_id;
  agent.last_error = change.last_error;
  agent.report = change.report;
  agent.updated_at = at;
  if (auto turn = thread.multi_agent_turns.find(agent.turn_id); turn != thread.multi_agent_turns.end()) {
    turn->second.status = aggregate_turn_status(turn->second, thread.agents);
    turn->second.updated_at = at;
  }
}

}  // namespace common::workspace::threads::store::model
