#pragma once

// The one object through which every conversation reaches its workspace, its
// thread and the thread's live runtime. It owns the workspace, thread and
// route-attachment logs, the registry of live runtimes and the change
// broadcast that wakes whatever shows workspaces and threads.
//
// Workspace and thread records are rebuilt from their logs at every query;
// the rebuilt projection is kept only while the file is provably the one it
// came from (log_cache.hpp). Attachments live in their log's owner task.

#include "common/agent/runtime.hpp"
#include "common/clock.hpp"
#include "common/result.hpp"
#include "common/routing.hpp"
#include "common/sync.hpp"
#include "common/task_group.hpp"
#include "common/workspace/manager/bindings.hpp"
#include "common/workspace/manager/log_cache.hpp"
#include "common/workspace/manager/sessions.hpp"
#include "common/workspace/registry.hpp"
#include "common/workspace/runtime_registry.hpp"
#include "common/workspace/store.hpp"
#include "common/workspace/threads/attachment.hpp"
#include "common/workspace/threads/runtime.hpp"
#include "common/workspace/threads/store.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace common::workspace::manager {

using registry::WorkspaceId;
using registry::WorkspaceProjection;
using registry::WorkspaceRecord;
using runtime_registry::RuntimeRegistry;
using store::WorkspaceEventStore;
using threads::attachment::RouteAttachment;
using threads::attachment::RouteAttachmentEventStore;
using threads::attachment::RouteAttachmentProjection;
using threads::runtime::AgentStarter;
using threads::runtime::ChangeBroadcast;
using threads::runtime::ThreadRuntime;
using threads::store::ThreadEventStore;
using threads::store::ThreadProjection;
using threads::store::model::MultiAgentTurn;
using threads::store::model::ThreadAgent;
using threads::store::model::WorkspaceThread;

inline constexpr std::size_t kChangeCapacity = 64;
// Written into each subagent that was "running" when its runtime went away.
inline constexpr std::string_view kInterruptedSubagentError =
    "Subagent process was interrupted before it reported completion.";

// The normal form of a working directory: absolute (joined to the current
// directory), and canonical when it exists. Never fails.
std::filesystem::path normalize_workspace_cwd(const std::filesystem::path& path);
// The workspace of a directory in normal form: by the index, else by the
// normal form of each stored directory not archived (the index misses
// directories registered before they existed or before a link moved).
const WorkspaceRecord* workspace_by_cwd(const WorkspaceProjection& projection, const std::filesystem::path& cwd);

namespace detail {
// In the failed one's place, kept as its cause: an agent-protocol error's own
// message (its code means nothing to our callers), any other error's whole text.
Failure plain_error(const Failure& failed);
}  // namespace detail

// The warm-thread pool: more resident runtimes than this and the least
// recently used idle one loses its agent processes.
inline constexpr std::size_t kMaxWarmThreads = 4;
inline constexpr std::chrono::seconds kWarmIdleThreshold{600};

struct EvictionCandidate {
  WorkspaceThreadId thread_id;
  std::shared_ptr<ThreadRuntime> runtime;
  threads::runtime::ThreadActivitySnapshot snapshot;
};

// Of resident runtimes that are not `keep`, not busy, hold no subagent and
// were idle for the threshold: the earliest used (the first listed on a
// tie). Snapshots are read afresh, one runtime at a time.
std::optional<EvictionCandidate> oldest_evictable_warm_thread(
    std::vector<std::pair<WorkspaceThreadId, std::shared_ptr<ThreadRuntime>>> runtimes, const WorkspaceThreadId& keep,
    Clock::time_point now);
// The same choice over snapshots already taken.
std::optional<EvictionCandidate> oldest_evictable(std::vector<EvictionCandidate> candidates,
                                                  const WorkspaceThreadId& keep, Clock::time_point now);

// One live thread as the listing shows it.
struct WorkspaceThreadRuntimeEntry {
  // Visible attachments by display key.
  std::vector<RouteKey> attached_routes;
  threads::runtime::ThreadRuntimeState state;
  std::string created_at;
  std::string updated_at;
  // The first attached route, else the first hidden one.
  std::optional<RouteKey> route;
  std::optional<std::string> first_prompt;
};

// What the state streams show: the entries, or why there are none.
struct WorkspaceThreadListing {
  std::vector<WorkspaceThreadRuntimeEntry> entries;
  std::optional<std::string> error;
};

class WorkspaceThreadManager : public std::enable_shared_from_this<WorkspaceThreadManager> {
 public:
  struct Options {
    // Empty: the data directory's "state" folder.
    std::filesystem::path state_dir;
    // Empty: the supervised start-up under the global supervisor.
    AgentStarter starter;
  };

  // Starts the owner tasks of the attachment log and the runtime registry in
  // `tasks`, where the runtimes it builds run too; `tasks` outlives them.
  // Reads no log.
  static std::shared_ptr<WorkspaceThreadManager> new_default(TaskGroup& tasks, Options options = {});

  struct Parts;
  explicit WorkspaceThreadManager(Parts parts);

  // The first server given stays.
  void set_mcp_over_acp(std::shared_ptr<agent::runtime::AcpMcpServer> server);
  std::shared_ptr<agent::runtime::AcpMcpServer> mcp_over_acp() const;

  void notify_change() const;
  sync::BroadcastReceiver<std::monostate> subscribe_changes() const;
  const std::shared_ptr<ChangeBroadcast>& change_tx() const noexcept { return changes_; }

  const WorkspaceEventStore& workspace_store() const noexcept { return workspaces_; }
  const ThreadEventStore& thread_store() const noexcept { return threads_; }
  const RouteAttachmentEventStore& attachment_store() const noexcept { return attachments_; }
  const RuntimeRegistry& runtimes() const noexcept { return registry_; }
  // Where the runtimes and the tasks that serve them run.
  TaskGroup& tasks() const noexcept { return tasks_; }

  // Serialises the resolution and creation of preview conversations.
  sync::Mutex& route_lock() noexcept { return route_lock_; }
  // Threads prepared for a route whose "created" line is not yet written;
  // an entry for the route is replaced.
  boost::asio::awaitable<void> put_pending_thread(RouteKey route, WorkspaceThread thread);
  boost::asio::awaitable<std::optional<WorkspaceThread>> take_pending_thread(const RouteKey& route);

  // ---- projections; errors are the load error's text ----
  boost::asio::awaitable<Result<ThreadProjection>> thread_projection() const;
  boost::asio::awaitable<Result<WorkspaceProjection>> workspace_projection() const;
  boost::asio::awaitable<Result<std::optional<WorkspaceThread>>> thread(const WorkspaceThreadId& id) const;
  boost::asio::awaitable<Result<std::optional<WorkspaceRecord>>> workspace(const WorkspaceId& id) const;

  // ---- workspaces ----
  // Registered on first use under a name from the directory's last
  // component ("Workspace" without one).
  boost::asio::awaitable<Result<WorkspaceRecord>> ensure_workspace_for_cwd(std::filesystem::path cwd);
  // Browser chats: the General workspace; other routes: the directory's.
  boost::asio::awaitable<Result<WorkspaceRecord>> ensure_default_workspace_for_route(const RouteKey& route,
                                                                                     std::filesystem::path cwd);
  // The workspace "general" whatever its directory; else the directory's
  // workspace if it has one; else "general" registered on `cwd`.
  boost::asio::awaitable<Result<WorkspaceRecord>> ensure_general_workspace(std::filesystem::path cwd);
  // "general", an id, an indexed directory, or an existing directory
  // (registered when new); none for anything else.
  boost::asio::awaitable<Result<std::optional<WorkspaceRecord>>> resolve_workspace(std::string selector);

  // ---- thread records ----
  // Exactly what replaying its "created" line would give; written nowhere.
  WorkspaceThread new_thread_record_with_host(WorkspaceId workspace_id, std::optional<WorkspaceThreadId> parent,
                                              HostBinding host) const;
  // Writes the "created" line unless the log knows the id already.
  boost::asio::awaitable<Result<void>> ensure_thread_persisted(const WorkspaceThread& thread);

  // ---- live runtimes ----
  // The registered runtime, else one built from the thread log's record.
  boost::asio::awaitable<Result<std::shared_ptr<ThreadRuntime>>> runtime_for_thread(const WorkspaceThreadId& id);
  boost::asio::awaitable<Result<std::shared_ptr<ThreadRuntime>>> runtime_for_thread_id(const WorkspaceThreadId& id);
  // The registered runtime, else one built from `thread` as given. The
  // caller that registers it marks the subagents a previous run left
  // "running" as failed; a mark that did not reach them all is tried again
  // at the next lookup.
  boost::asio::awaitable<Result<std::shared_ptr<ThreadRuntime>>> runtime_from_thread(WorkspaceThread thread);
  boost::asio::awaitable<Result<void>> initialize_multi_agent_turn(const WorkspaceThreadId& id, MultiAgentTurn turn,
                                                                   std::vector<ThreadAgent> agents);

  // ---- route attachments ----
  boost::asio::awaitable<Result<RouteAttachmentProjection>> attachment_projection() const;
  // Hidden attachments too.
  boost::asio::awaitable<Result<std::optional<RouteAttachment>>> current_attachment(const RouteKey& route) const;
  // Visible attachments only, in no particular order.
  boost::asio::awaitable<Result<std::vector<RouteKey>>> attached_routes_for_thread(const WorkspaceThreadId& id) const;
  boost::asio::awaitable<Result<void>> attach_route(RouteKey route, WorkspaceId workspace_id,
                                                    WorkspaceThreadId thread_id);
  boost::asio::awaitable<Result<void>> detach_route(const RouteKey& route);
  // Points the route at the thread unless it already is, or its attachment
  // is hidden.
  boost::asio::awaitable<Result<void>> reset_thread_attachments_for_host_start(const RouteKey& route,
                                                                               const WorkspaceThreadId& id);
  // Attaches the thread's own browser-chat route; its live runtime.
  boost::asio::awaitable<Result<std::shared_ptr<ThreadRuntime>>> attach_web_route_to_thread(
      const WorkspaceThreadId& id);

  // ---- active runtimes of routes ----
  // The runtime of the route's attached thread; an attachment to a missing
  // or closed thread is removed on the way (none then).
  boost::asio::awaitable<Result<std::shared_ptr<ThreadRuntime>>> active_runtime_for_route(const RouteKey& route);
  // Whether the route's runtime took the cancel; an error only when the
  // lookup fails.
  boost::asio::awaitable<Result<bool>> cancel_route(const RouteKey& route);
  // Closes the route's thread with `reason` and detaches the route.
  boost::asio::awaitable<Result<void>> close_route(const RouteKey& route, std::optional<std::string> reason);
  // Stops the agents of at most one idle thread when more than
  // kMaxWarmThreads are resident; never fails.
  boost::asio::awaitable<void> reconcile_warm_thread_pool(const WorkspaceThreadId& keep);

  // ---- route resolution and new threads ----
  // The runtime that answers a message on the route: the attached thread's;
  // else the thread prepared for the route; else a new thread with the
  // route's defaults. Preview routes only continue existing conversations.
  boost::asio::awaitable<Result<std::shared_ptr<ThreadRuntime>>> resolve_route_runtime(const RouteKey& route);
  boost::asio::awaitable<Result<std::shared_ptr<ThreadRuntime>>> create_thread_for_route_with_host(
      const RouteKey& route, const WorkspaceId& workspace_id, HostBinding host);
  // The host of the route's live thread, else the route's default host.
  boost::asio::awaitable<Result<std::shared_ptr<ThreadRuntime>>> create_thread_for_route(
      const RouteKey& route, const WorkspaceId& workspace_id);
  // The workspace of the route's live thread, else the route's default one.
  boost::asio::awaitable<Result<std::shared_ptr<ThreadRuntime>>> create_thread_in_current_workspace_with_host(
      const RouteKey& route, HostBinding host);
  boost::asio::awaitable<Result<std::shared_ptr<ThreadRuntime>>> create_thread_for_cwd(const RouteKey& route,
                                                                                       std::filesystem::path cwd);
  boost::asio::awaitable<Result<std::shared_ptr<ThreadRuntime>>> switch_workspace(const RouteKey& route,
                                                                                  std::string selector);
  // Archived workspaces are refused.
  boost::asio::awaitable<Result<std::shared_ptr<ThreadRuntime>>> switch_workspace_id(const RouteKey& route,
                                                                                     const WorkspaceId& workspace_id);
  // Closes the route's thread and gives the route a fresh one.
  boost::asio::awaitable<Result<std::shared_ptr<ThreadRuntime>>> close_route_and_create_thread(
      const RouteKey& route, std::optional<std::string> reason);

  // ---- preview threads ----
  // The open thread of the slug updated last, else the closed one.
  boost::asio::awaitable<Result<std::optional<WorkspaceThread>>> preferred_preview_thread(std::string_view slug) const;
  // The preview's conversation, its first thread made when there is none.
  boost::asio::awaitable<Result<std::shared_ptr<ThreadRuntime>>> ensure_preview_web_thread(
      std::string slug, std::optional<WorkspaceThreadId> source);
  boost::asio::awaitable<Result<std::shared_ptr<ThreadRuntime>>> create_preview_thread_for_route(
      const RouteKey& route, WorkspaceId workspace_id, HostBinding host, std::optional<WorkspaceThreadId> parent,
      std::string slug);
  // The open thread attached again, or a closed one's successor.
  boost::asio::awaitable<Result<std::shared_ptr<ThreadRuntime>>> reuse_or_advance_preview_thread(WorkspaceThread thread,
                                                                                                 const RouteKey& route,
                                                                                                 std::string slug);
  // With the route lock held.
  boost::asio::awaitable<Result<std::shared_ptr<ThreadRuntime>>> resolve_preview_route_runtime_locked(
      const RouteKey& route, std::string slug);

  // ---- listing ----
  // Live threads that are open and failed, busy or hold a live agent,
  // newest first.
  boost::asio::awaitable<Result<std::vector<WorkspaceThreadRuntimeEntry>>> runtime_entries() const;
  // runtime_entries; a failure is logged and kept as the listing's error.
  boost::asio::awaitable<WorkspaceThreadListing> list() const;

  // ---- agents' own sessions ----
  // Later listings read the store given last; until one is given no agent
  // lists any session.
  void set_native_session_store(std::shared_ptr<const NativeSessionStore> store);
  // The store's sessions with the user's archive applied: an archived one is
  // marked, and left out unless asked for.
  boost::asio::awaitable<Result<std::vector<LaunchSession>>> list_native_sessions(std::string agent_id,
                                                                                  std::filesystem::path cwd,
                                                                                  std::size_t limit,
                                                                                  bool include_archived) const;
  // The profile recorded with the session on the thread of the workspace
  // updated last that holds it, else the agent store's.
  boost::asio::awaitable<Result<std::optional<std::string>>> profile_id_for_agent_session(
      const ThreadProjection& threads, const WorkspaceRecord& workspace, const std::filesystem::path& cwd,
      std::string_view agent_id, std::string_view session_id) const;
  boost::asio::awaitable<Result<std::optional<WorkspaceThread>>> thread_host_for_agent_session(
      std::filesystem::path cwd, std::string_view agent_id, std::string_view session_id) const;
  // The same for many sessions of one directory, in one pass over its
  // threads: a listing asks for every row. Sessions no thread holds are absent.
  using AgentSessionKey = std::pair<std::string, std::string>;  // agent id, session id
  boost::asio::awaitable<Result<std::map<AgentSessionKey, WorkspaceThread>>> thread_hosts_for_agent_sessions(
      std::filesystem::path cwd, std::set<AgentSessionKey> wanted) const;
  // Sessions the subagents of the directory's threads run in.
  boost::asio::awaitable<Result<std::set<std::string>>> subagent_session_ids_for_agent_workspace(
      std::string_view agent_id, std::filesystem::path cwd) const;
  // Agents that hosted a session on a thread of the directory's workspace.
  boost::asio::awaitable<Result<std::set<std::string>>> observed_session_agent_ids_for_workspace(
      std::filesystem::path cwd) const;
  // The agent's own sessions for the directory less its subagents' ones.
  boost::asio::awaitable<Result<std::vector<LaunchSession>>> list_resumable_agent_sessions(std::string agent_id,
                                                                                           std::filesystem::path cwd,
                                                                                           std::size_t limit,
                                                                                           bool include_archived) const;

  // ---- taking over agents' sessions ----
  // The session (full id, short form or a thread's id) bound to a thread of
  // the directory's workspace, which the route is then attached to; a
  // runtime built for it resumes that session.
  boost::asio::awaitable<Result<std::shared_ptr<ThreadRuntime>>> attach_external_session(
      const RouteKey& route, std::string agent_id, std::string query, std::filesystem::path cwd,
      std::optional<std::string> profile_id);
  // The same, attached to the thread's own browser-chat route.
  boost::asio::awaitable<Result<std::shared_ptr<ThreadRuntime>>> attach_external_session_to_web_thread(
      std::string agent_id, std::string query, std::filesystem::path cwd, std::optional<std::string> profile_id);
  boost::asio::awaitable<Result<PreparedExternalSessionThread>> prepare_external_session_thread(
      std::string agent_id, std::string query, std::filesystem::path cwd, std::optional<std::string> profile_id);
  boost::asio::awaitable<Result<std::string>> resolve_external_session_id(const ThreadProjection& threads,
                                                                          const WorkspaceRecord& workspace,
                                                                          const std::filesystem::path& cwd,
                                                                          const HostBinding& alias,
                                                                          std::string query) const;
  // The thread record as the log has it after the writes.
  boost::asio::awaitable<Result<WorkspaceThread>> ensure_external_session_thread(
      PreparedExternalSessionThread prepared);

 private:
  boost::asio::awaitable<Result<std::shared_ptr<ThreadRuntime>>> persist_attach_and_start(const RouteKey& route,
                                                                                          WorkspaceThread thread);
  boost::asio::awaitable<Result<std::shared_ptr<ThreadRuntime>>> close_and_create_locked(
      const RouteKey& route, std::optional<std::string> reason, std::optional<std::string_view> slug);
  boost::asio::awaitable<Result<void>> close_route_locked(const RouteKey& route, std::optional<std::string> reason);
  boost::asio::awaitable<Result<std::shared_ptr<const ThreadProjection>>> shared_threads() const;
  boost::asio::awaitable<Result<std::shared_ptr<const WorkspaceProjection>>> shared_workspaces() const;
  // The directory's workspace (none when it has none) and all threads.
  struct DirectoryThreads {
    std::optional<WorkspaceRecord> workspace;
    std::shared_ptr<const ThreadProjection> threads;
  };
  boost::asio::awaitable<Result<DirectoryThreads>> directory_threads(const std::filesystem::path& cwd) const;
  boost::asio::awaitable<Result<WorkspaceRecord>> register_workspace(WorkspaceId id, std::filesystem::path cwd,
                                                                     std::string name, bool is_general,
                                                                     std::string_view context);
  boost::asio::awaitable<Result<void>> append_attachment(threads::attachment::RouteAttachmentEvent event,
                                                         std::string_view context);
  // The clean-up of a runtime this caller registered; a failure leaves it
  // due for the next lookup.
  boost::asio::awaitable<Result<void>> recover_subagents(const std::shared_ptr<ThreadRuntime>& runtime);
  // A due clean-up of a registered runtime, by the one caller that claims it.
  boost::asio::awaitable<Result<void>> retry_recovery(const WorkspaceThreadId& id,
                                                      const std::shared_ptr<ThreadRuntime>& runtime);

  TaskGroup& tasks_;
  AgentStarter starter_;
  WorkspaceEventStore workspaces_;
  ThreadEventStore threads_;
  RouteAttachmentEventStore attachments_;
  RuntimeRegistry registry_;
  std::shared_ptr<ChangeBroadcast> changes_;
  sync::Mutex route_lock_;
  sync::Mutex pending_lock_;
  std::unordered_map<RouteKey, WorkspaceThread> pending_;
  // Held from the projection read to the append of a registration, so that
  // two first uses of a directory cannot both register it.
  sync::Mutex registration_lock_;
  mutable log_cache::LogCache<WorkspaceProjection> workspace_cache_;
  mutable log_cache::LogCache<ThreadProjection> thread_cache_;

  mutable std::mutex mutex_;
  std::shared_ptr<agent::runtime::AcpMcpServer> mcp_over_acp_;
  std::shared_ptr<const NativeSessionStore> native_sessions_;
  // Registered runtimes whose clean-up failed.
  std::set<WorkspaceThreadId> recovery_due_;
};

struct WorkspaceThreadManager::Parts {
  TaskGroup& tasks;
  AgentStarter starter;
  std::filesystem::path state_dir;
};

}  // namespace common::workspace::manager
