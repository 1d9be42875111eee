#pragma once

// A live workspace thread: the shared handle everybody talks to, the commands
// its owner task serves one at a time, and the turn state the owner publishes
// for readers that must not wait on it.
//
// The owner task (runtime/owner.cpp) is the only code that changes the
// thread's in-memory record, its host agent and its subagents; the handle
// puts commands on an unbounded queue and, for most, awaits a one-shot reply.

#include "common/agent/bridge.hpp"
#include "common/agent/runtime.hpp"
#include "common/cancellation.hpp"
#include "common/clock.hpp"
#include "common/process/json_rpc.hpp"
#include "common/result.hpp"
#include "common/routing.hpp"
#include "common/routing/active_turn.hpp"
#include "common/sync.hpp"
#include "common/task_group.hpp"
#include "common/workspace/threads/store.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace common::workspace::threads::runtime {

using agent::runtime::Agent;
using agent::runtime::AgentClientHandler;
using agent::runtime::RpcError;
using agent::runtime::StartupSession;
using routing::ActiveTurnTarget;
using routing::ChannelTarget;
using routing::RouteKey;
using store::ThreadEvent;
using store::ThreadEventStore;
using store::model::HostBinding;
using store::model::MultiAgentTurn;
using store::model::ThreadAgent;
using store::model::ThreadAgentId;
using store::model::ThreadAgentStatus;
using store::model::WorkspaceId;
using store::model::WorkspaceThread;
using store::model::WorkspaceThreadId;

class ThreadRuntime;

// The payload-free notice that wakes the live-state streams.
using ChangeBroadcast = sync::Broadcast<std::monostate>;

// What starting one agent process needs. The start adds the built-in MCP
// server to the sessions it loads or resumes and supervises the child.
struct AgentStart {
  StartupSession startup;
  std::string agent_id;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
  RouteKey route;
  std::filesystem::path cwd;
  std::shared_ptr<AgentClientHandler> handler;
  std::optional<Cancellation> cancel;
};

// Starts an agent: the ready agent, nullopt when the start's cancellation
// was raised first, or a thrown common::Error with its causes.
using AgentStarter = std::function<boost::asio::awaitable<std::optional<agent::bridge::AgentReady>>(AgentStart)>;

// What a subagent's accepted final message is recorded as.
struct SubagentCompletionResult {
  std::optional<std::string> last_error;  // when the report states an error
  std::optional<Json> report;
  ThreadAgentStatus status = ThreadAgentStatus::Completed;

  bool operator==(const SubagentCompletionResult&) const = default;
};

// The verdict on a subagent's output: accepted, or the reason it was not.
using SubagentCompletionVerdict = std::variant<SubagentCompletionResult, std::string>;

// Judges a subagent's final message; the chat side's report tracker, which
// collects the subagent's output, implements it.
class SubagentCompletionValidator {
 public:
  virtual ~SubagentCompletionValidator() = default;
  // Forgets what was collected so far.
  virtual boost::asio::awaitable<void> reset_completion() = 0;
  // Judges what was collected since the last reset.
  virtual boost::asio::awaitable<SubagentCompletionVerdict> validate_completion() = 0;
};

// The live part of a started subagent. Copies share the agent, handler,
// slot and validator.
struct SubagentRuntime {
  std::shared_ptr<Agent> agent;
  std::string session_id;
  std::shared_ptr<AgentClientHandler> handler;
  ActiveTurnTarget active_turn;
  std::shared_ptr<SubagentCompletionValidator> completion_validator;
};

// A subagent's agent with its freshly opened session.
struct SubagentSession {
  std::shared_ptr<Agent> agent;
  std::string session_id;
};

// One assignment run of a subagent: its record, its live parts, the prompt
// text, the turn its output belongs to, and the caller's queue that gets the
// record after each status change.
struct SubagentPrompt {
  ThreadAgent agent;
  SubagentRuntime subagent;
  std::string text;
  ChannelTarget target;
  sync::Sender<ThreadAgent> status_tx;
};

// What a successful start reports.
struct ThreadRuntimeStart {
  std::string session_id;
  bool spawned = false;  // no live host when the start began
  bool loaded = false;   // the stored transcript was replayed into the handler

  bool operator==(const ThreadRuntimeStart&) const = default;
};

// What the owner publishes; copied whole on every publication.
struct TurnState {
  WorkspaceThread thread;
  std::optional<std::string> last_error;
  std::optional<std::string> session_id;
  Clock::time_point last_activity;
  std::shared_ptr<Agent> agent;
  std::map<ThreadAgentId, SubagentRuntime> subagents;
  std::uint64_t activity_count = 0;
  bool running = false;
};

struct ThreadActivitySnapshot {
  Clock::time_point last_activity;
  std::uint64_t activity_count = 0;
  bool live = false;
  bool running = false;
  bool has_subagents = false;
};

struct ThreadRuntimeState {
  WorkspaceThreadId thread_id;
  WorkspaceId workspace_id;
  HostBinding host_binding;
  std::filesystem::path cwd;
  std::vector<ThreadAgent> agents;
  std::vector<MultiAgentTurn> multi_agent_turns;
  std::optional<std::string> session_id;
  std::optional<std::string> last_error;
  std::optional<Json> initialize_response;
  bool running = false;
};

// A prompt's answer: the agent-protocol prompt response, or its error.
using PromptResult = Result<Json>;

namespace owner {

template <class T>
struct RuntimeCommand {
  std::shared_ptr<ThreadRuntime> runtime;
  sync::ReplySender<T> reply;
};

struct PromptCommand {
  ChannelTarget target;
  Json prompt;  // the content blocks
  std::shared_ptr<ThreadRuntime> runtime;
  std::shared_ptr<AgentClientHandler> handler;
  std::optional<Cancellation> cancel;
  sync::ReplySender<PromptResult> reply;
};

struct StartCommand {
  RouteKey route;
  std::shared_ptr<ThreadRuntime> runtime;
  std::shared_ptr<AgentClientHandler> handler;
  std::optional<Cancellation> cancel;
  sync::ReplySender<Result<std::optional<ThreadRuntimeStart>>> reply;
  bool suppress_startup_replay = false;
};

struct CloseCommand {
  std::optional<std::string> reason;
  std::shared_ptr<ThreadRuntime> runtime;
  sync::ReplySender<Result<void>> reply;
};

struct SwitchProfileCommand {
  HostBinding binding;
  std::shared_ptr<ThreadRuntime> runtime;
  sync::ReplySender<Result<void>> reply;
  bool preserve_session = false;
};

struct RegisterSubagentCommand {
  ThreadAgentId agent_id;
  SubagentRuntime subagent;
  sync::ReplySender<Result<void>> reply;
};

namespace commands {
struct Prompt {
  std::unique_ptr<PromptCommand> command;
};
struct Start {
  std::unique_ptr<StartCommand> command;
};
struct Cancel {
  RuntimeCommand<Result<void>> command;
};
struct Close {
  std::unique_ptr<CloseCommand> command;
};
struct ShutdownHost {
  RuntimeCommand<std::monostate> command;
};
struct EvictIfIdle {
  std::uint64_t observed = 0;
  RuntimeCommand<bool> command;
};
struct SwitchProfile {
  std::unique_ptr<SwitchProfileCommand> command;
};
struct PromptFinished {
  sync::ReplySender<PromptResult> reply;
  std::unique_ptr<PromptResult> result;
};
struct ApplyEvent {
  std::unique_ptr<ThreadEvent> event;
  sync::ReplySender<Result<void>> reply;
};
struct RegisterSubagent {
  std::unique_ptr<RegisterSubagentCommand> command;
};
struct MarkActivity {};
// The owner's own wake-up: an agent operation it runs aside has ended.
struct AsideDone {};
}  // namespace commands

using ThreadOwnerCommand =
    std::variant<commands::Prompt, commands::Start, commands::Cancel, commands::Close, commands::ShutdownHost,
                 commands::EvictIfIdle, commands::SwitchProfile, commands::PromptFinished, commands::ApplyEvent,
                 commands::RegisterSubagent, commands::MarkActivity, commands::AsideDone>;

}  // namespace owner

// The failure of an error from another step, kept an agent-protocol error
// (anything else becomes -32603 with its whole text).
Failure rpc_failure(const Error& error);

// Code -32603, "thread runtime stopped".
RpcError runtime_stopped_error();

// Browser chat and terminal dashboard routes replay a loaded transcript.
bool route_allows_startup_replay(const RouteKey& route);

// The session a new host agent opens: resume-only for "gemini", loaded for a
// replaying route unless suppressed, else resumed; New without a session id
// (given, or the last one recorded under the thread's binding).
StartupSession host_startup_session(const RouteKey& route, const std::optional<std::string>& session_id,
                                    const WorkspaceThread& thread, bool suppress_startup_replay);

// The session id of the last session recorded under the thread's binding.
std::optional<std::string> last_host_session(const WorkspaceThread& thread);

// Appends to the log; an error -32603 "append thread event to {path}: ...".
boost::asio::awaitable<Result<void>> append_thread_event(const ThreadEventStore& store, const ThreadEvent& event);

// Grace times of a cancelled prompt: for it to end by itself after the
// protocol cancel, then after the forced agent shutdown.
inline constexpr std::chrono::seconds kCancelGrace{30};
inline constexpr std::chrono::seconds kShutdownGrace{2};

// Fixed: two attempts, for a subagent's session start and for each of its
// assignments, with this pause before the second.
inline constexpr int kSubagentAttempts = 2;
inline constexpr std::chrono::milliseconds kSubagentRetryDelay{750};
// What a replayed subagent is given for its last updates before it is stopped.
inline constexpr std::chrono::milliseconds kSubagentReplayGrace{250};

// Where the subagent worktrees of the workspace at `workspace_dir` lie: the
// data directory's "worktrees" folder, then the workspace's slug.
std::filesystem::path subagent_worktree_root(const std::filesystem::path& workspace_dir);
// The slug of a name: lower case, ASCII letters and digits, every other run
// one "-", none at either end; "agent" when nothing is left.
std::string slugify(std::string_view text);

class ThreadRuntime : public std::enable_shared_from_this<ThreadRuntime> {
 public:
  // Starts the owner task in `tasks` on a strand of its own; `tasks` outlives
  // the runtime's work (its stop ends the owner and its prompt tasks).
  static std::shared_ptr<ThreadRuntime> with_change_tx(TaskGroup& tasks, WorkspaceThread thread,
                                                       std::filesystem::path cwd, ThreadEventStore store,
                                                       std::shared_ptr<ChangeBroadcast> change_tx,
                                                       AgentStarter starter);

  const std::filesystem::path& cwd() const noexcept { return cwd_; }
  const ThreadEventStore& store() const noexcept { return store_; }
  const ActiveTurnTarget& active_turn() const noexcept { return active_turn_; }

  // nullopt: the start gave up on cancel.
  boost::asio::awaitable<Result<std::optional<ThreadRuntimeStart>>> start(RouteKey route,
                                                                          std::shared_ptr<AgentClientHandler> handler,
                                                                          std::optional<Cancellation> cancel,
                                                                          bool suppress_startup_replay);
  boost::asio::awaitable<PromptResult> enqueue_prompt(Json prompt, ChannelTarget target,
                                                      std::shared_ptr<AgentClientHandler> handler,
                                                      std::optional<Cancellation> cancel);
  boost::asio::awaitable<PromptResult> prompt(Json prompt, ChannelTarget target,
                                              std::shared_ptr<AgentClientHandler> handler);
  boost::asio::awaitable<PromptResult> prompt_cancellable(Json prompt, ChannelTarget target,
                                                          std::shared_ptr<AgentClientHandler> handler,
                                                          Cancellation cancel);
  boost::asio::awaitable<Result<void>> cancel();
  boost::asio::awaitable<Result<void>> close(std::optional<std::string> reason);
  boost::asio::awaitable<Result<void>> switch_host_replacing_session(HostBinding binding);
  boost::asio::awaitable<Result<void>> switch_profile_preserving_session(HostBinding binding);
  boost::asio::awaitable<void> shutdown_host();
  boost::asio::awaitable<bool> evict_if_idle(std::uint64_t observed);
  void mark_activity() const;
  void notify_change() const;

  WorkspaceThread thread_snapshot() const;
  ThreadActivitySnapshot thread_activity() const;
  ThreadRuntimeState state() const;
  // A receiver of the published state, for waiting on changes.
  sync::WatchReceiver<TurnState> subscribe() const { return turn_state_rx_; }

  // Folds an event already in the log into the owner's record.
  boost::asio::awaitable<Result<void>> apply_thread_event(const ThreadEvent& event);
  // The subagent after the change, nullopt when the thread lost it since.
  // Refuses an id the thread does not hold before anything is appended.
  boost::asio::awaitable<Result<std::optional<ThreadAgent>>> set_thread_agent_status(
      ThreadAgentId agent_id, ThreadAgentStatus status, std::optional<std::string> last_error,
      std::optional<Json> report);
  boost::asio::awaitable<Result<std::optional<ThreadAgent>>> set_thread_agent_status_with_session(
      ThreadAgentId agent_id, ThreadAgentStatus status, std::optional<std::string> session_id,
      std::optional<std::string> last_error, std::optional<Json> report);
  // For a subagent's prompt task: a failure is logged, a changed record goes
  // on `status_tx`.
  boost::asio::awaitable<void> set_subagent_status_and_notify(ThreadAgentId agent_id, ThreadAgentStatus status,
                                                              std::optional<std::string> last_error,
                                                              std::optional<Json> report,
                                                              sync::Sender<ThreadAgent> status_tx);
  // Marks the subagents still "running" as failed; the changed records.
  boost::asio::awaitable<Result<std::vector<ThreadAgent>>> recover_interrupted_subagents();

  // Registers a started subagent with the owner.
  boost::asio::awaitable<Result<void>> register_subagent(ThreadAgentId agent_id, SubagentRuntime subagent);

  // Subagents of multi-agent turns.
  //
  // Records a new turn and its subagents; refused on a closed thread.
  boost::asio::awaitable<Result<void>> initialize_multi_agent_turn(MultiAgentTurn turn,
                                                                   std::vector<ThreadAgent> agents);
  // Starts the subagent's agent in its worktree (refused unless under the
  // workspace's worktree root), initialized under `startup`. Never retries.
  boost::asio::awaitable<Result<std::shared_ptr<Agent>>> spawn_subagent_agent(
      RouteKey route, ThreadAgent agent, std::shared_ptr<AgentClientHandler> handler, StartupSession startup);
  // The agent and a new session, with one retry; records nothing.
  boost::asio::awaitable<Result<SubagentSession>> spawn_subagent_session_with_retries(
      RouteKey route, ThreadAgent agent, std::shared_ptr<AgentClientHandler> handler);
  // Starts one assignment run as a task of its own and returns at once; its
  // outcome is the subagent's recorded status. The caller has recorded
  // "running".
  static void spawn_subagent_prompt_task(std::shared_ptr<ThreadRuntime> runtime, SubagentPrompt prompt);
  // The first assignment of a subagent of a new turn: session, "running"
  // with its id, registration, then the assignment run. Every failure is
  // recorded as "error" and put on `status_tx`.
  boost::asio::awaitable<Result<void>> start_subagent_assignment(
      RouteKey route, ThreadAgent agent, std::shared_ptr<AgentClientHandler> handler, ActiveTurnTarget active_turn,
      std::shared_ptr<SubagentCompletionValidator> completion_validator, sync::Sender<ThreadAgent> status_tx);
  // A later assignment the host wrote for a registered subagent.
  boost::asio::awaitable<Result<void>> prompt_subagent_assignment(ThreadAgentId agent_id, Json assignment,
                                                                  ChannelTarget target,
                                                                  sync::Sender<ThreadAgent> status_tx);
  // Starts the subagent's agent on its recorded session, so that the
  // transcript is replayed to `handler`, then stops it.
  boost::asio::awaitable<Result<void>> replay_subagent_session(RouteKey route, ThreadAgent agent,
                                                               std::string session_id,
                                                               std::shared_ptr<AgentClientHandler> handler);

  struct Parts;
  ThreadRuntime(Parts parts);

 private:
  template <class T, class Command>
  boost::asio::awaitable<T> request(Command command, sync::Reply<T> reply, bool mark) const;
  boost::asio::awaitable<Result<SubagentSession>> spawn_subagent(const RouteKey& route, const ThreadAgent& agent,
                                                                 std::shared_ptr<AgentClientHandler> handler);
  static boost::asio::awaitable<void> run_subagent_prompt_with_retries(std::shared_ptr<ThreadRuntime> runtime,
                                                                       SubagentPrompt prompt);

  std::filesystem::path cwd_;
  ThreadEventStore store_;
  ActiveTurnTarget active_turn_;
  sync::Sender<owner::ThreadOwnerCommand> command_tx_;
  mutable sync::WatchReceiver<TurnState> turn_state_rx_;
  std::shared_ptr<ChangeBroadcast> change_tx_;
  AgentStarter starter_;
  TaskGroup* tasks_ = nullptr;
  // Held across append and apply, so that one subagent's status changes
  // reach the log and the owner's record in the same order.
  sync::Mutex status_lock_;

  friend class ThreadOwner;
};

struct ThreadRuntime::Parts {
  std::filesystem::path cwd;
  ThreadEventStore store;
  sync::Sender<owner::ThreadOwnerCommand> command_tx;
  sync::WatchReceiver<TurnState> turn_state_rx;
  std::shared_ptr<ChangeBroadcast> change_tx;
  // Subagents are started with it and run their prompts in `tasks`.
  AgentStarter starter;
  TaskGroup* tasks = nullptr;
};

}  // namespace common::workspace::threads::runtime
