#include "common/check.hpp"
#include "common/config.hpp"
#include "common/logging.hpp"
#include "common/quote.hpp"
#include "common/random.hpp"
#include "common/resources/agents.hpp"
#include "common/routing.hpp"
#include "common/unicode.hpp"
#include "common/workspace/threads/runtime.hpp"
#include "common/workspace/threads/runtime/assignments.hpp"
#include "common/workspace/threads/runtime/launch.hpp"
#include "common/workspace/threads/runtime/prompt.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <system_error>

namespace common::workspace::threads::runtime {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;

namespace {

// The error of an assignment whose subagent's process ended under it (no
// second attempt then); the failed request follows in parentheses.
constexpr std::string_view kSubagentProcessEnded = "Subagent process ended before it reported completion";

std::shared_ptr<spdlog::logger> subagents_logger() {
  return logging::get("common::workspace::threads::runtime::subagents");
}

std::string error_message(const Error& error) {
  if (const auto* rpc = dynamic_cast<const RpcError*>(&error)) return rpc->rpc_message();
  return error.what();
}

Failure closed_thread() { return failure(RpcError(-32603, "workspace thread is closed")); }

asio::awaitable<void> pause(Clock::duration delay) {
  auto executor = co_await asio::this_coro::executor;
  Timer timer(executor);
  timer.expires_after(delay);
  co_await timer.async_wait(asio::use_awaitable);
}

// Without a trailing separator, whose empty last element would pass for a
// folder below.
fs::path without_trailing_separator(fs::path path) {
  if (!path.has_filename() && path.has_relative_path()) path = path.parent_path();
  return path;
}

// The worktree, canonical, when it lies strictly below the workspace's root;
// checked before anything is made, so a path outside leaves no folder behind.
Result<fs::path> checked_worktree(const fs::path& workspace_dir, const std::string& worktree) {
  fs::path root;
  try {
    root = subagent_worktree_root(workspace_dir);
  } catch (const Error& e) {
    return failure(RpcError::in_place_of(e));
  }
  std::error_code ec;
  const fs::path canonical_root = without_trailing_separator(fs::weakly_canonical(root, ec));
  if (ec)
    return failure(RpcError(-32603, "failed to resolve worktree root " + common::quoted(root) + ": " + ec.message()));
  const fs::path given(worktree);
  if (!given.is_absolute())
    return failure(RpcError(-32602, "subagent worktree " + common::quoted(worktree) + " is not an absolute path"));
  const fs::path canonical = without_trailing_separator(fs::weakly_canonical(given, ec));
  if (ec)
    return failure(
        RpcError(-32603, "failed to resolve subagent worktree " + common::quoted(worktree) + ": " + ec.message()));
  auto [in_root, in_path] =
      std::mismatch(canonical_root.begin(), canonical_root.end(), canonical.begin(), canonical.end());
  if (in_root != canonical_root.end() || in_path == canonical.end())
    return failure(RpcError(-32602, "subagent worktree " + common::quoted(worktree) +
                                        " is not inside the worktree root " + common::quoted(canonical_root)));
  return canonical;
}

}  // namespace

std::string slugify(std::string_view text) {
  std::string lower = unicode::to_lower(text);
  std::string out;
  bool gap = false;
  for (char c : lower) {
    const bool kept = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!kept) {
      gap = true;
      continue;
    }
    if (gap && !out.empty()) out += '-';
    gap = false;
    out += c;
  }
  return out.empty() ? "agent" : out;
}

fs::path subagent_worktree_root(const fs::path& workspace_dir) {
  fs::path last = without_trailing_separator(workspace_dir).filename();
  const std::string name = last.string();
  std::string slug = "workspace";
  if (!name.empty() && name != "." && name != ".." && unicode::is_valid_utf8(name)) slug = slugify(name);
  return config::data_dir() / "worktrees" / slug;
}

asio::awaitable<void> ThreadRuntime::set_subagent_status_and_notify(ThreadAgentId agent_id, ThreadAgentStatus status,
                                                                    std::optional<std::string> last_error,
                                                                    std::optional<Json> report,
                                                                    sync::Sender<ThreadAgent> status_tx) {
  auto op = set_thread_agent_status(agent_id, status, std::move(last_error), std::move(report));
  auto changed = co_await std::move(op);
  if (!changed) {
    const auto* rpc = dynamic_cast<const RpcError*>(&changed.error());
    subagents_logger()->warn(logging::with_fields(
        "failed to update subagent status",
        {logging::display("agent_id", agent_id.text()),
         logging::display("error", rpc ? rpc->rpc_message() : std::string(changed.error().what()))}));
    co_return;
  }
  if (*changed) status_tx.send(std::move(**changed));
}

asio::awaitable<Result<std::vector<ThreadAgent>>> ThreadRuntime::recover_interrupted_subagents() {
  const WorkspaceThread thread = thread_snapshot();
  // A closed thread gets no more lines; its agents were stopped with it.
  if (thread.closed) co_return std::vector<ThreadAgent>();
  std::vector<ThreadAgentId> running;
  for (const auto& [id, agent] : thread.agents)
    if (agent.status == ThreadAgentStatus::Running) running.push_back(id);
  std::vector<ThreadAgent> changed;
  for (const auto& id : running) {
    auto op = set_thread_agent_status(id, ThreadAgentStatus::Error,
                                      "Subagent process was interrupted before it reported completion.", std::nullopt);
    auto result = co_await std::move(op);
    if (!result) co_return rpc_failure(result.error());
    if (*result) changed.push_back(std::move(**result));
  }
  co_return changed;
}

asio::awaitable<Result<void>> ThreadRuntime::initialize_multi_agent_turn(MultiAgentTurn turn,
                                                                         std::vector<ThreadAgent> agents) {
  mark_activity();
  sync::Mutex::Guard guard = co_await status_lock_.lock();
  const WorkspaceThread thread = thread_snapshot();
  if (thread.closed) co_return closed_thread();
  const ThreadEvent event = ThreadEvent::multi_agent_turn_initialized(thread.id, std::move(turn), std::move(agents));
  auto appended = co_await append_thread_event(store_, event);
  if (!appended) co_return appended;
  auto applied = co_await apply_thread_event(event);
  if (!applied) co_return applied;
  notify_change();
  co_return Result<void>::success();
}

asio::awaitable<Result<std::shared_ptr<Agent>>> ThreadRuntime::spawn_subagent_agent(
    RouteKey route, ThreadAgent agent, std::shared_ptr<AgentClientHandler> handler, StartupSession startup) {
  const WorkspaceThread thread = thread_snapshot();
  auto resolved = resources::resolve_agent_id(agent.agent_id);
  if (!resolved) co_return failure(RpcError(-32602, resolved.error()));
  const std::string agent_id = *resolved;
  const std::string profile_id = agent.profile_id.value_or("default");

  auto worktree = checked_worktree(cwd_, agent.worktree);
  if (!worktree) co_return rpc_failure(worktree.error());
  std::error_code ec;
  fs::create_directories(*worktree, ec);
  if (ec)
    co_return failure(
        RpcError(-32603, "failed to create subagent worktree " + common::quoted(agent.worktree) + ": " + ec.message()));

  AgentStart request;
  request.env = {{"HOLLOWMERE_CHANNEL_KIND", route.channel_kind},
                 {"HOLLOWMERE_CHAT_ID", route.chat_id},
                 {"HOLLOWMERE_AGENT_KIND", agent_id},
                 {"HOLLOWMERE_AGENT_ROLE", "subagent"},
                 {"HOLLOWMERE_THREAD_ID", thread.id.text()},
                 {"HOLLOWMERE_WORKSPACE_ID", thread.workspace_id.text()},
                 {"HOLLOWMERE_SUBAGENT_ID", agent.id.text()},
                 {"HOLLOWMERE_SUBAGENT_NAME", agent.name},
                 {"HOLLOWMERE_MULTI_AGENT_TURN_ID", agent.turn_id.text()}};
  auto adding = launching::add_profile_and_preferences(request, agent_id, profile_id, agent.profile_id);
  auto added = co_await std::move(adding);
  if (!added) co_return rpc_failure(added.error());
  request.startup = std::move(startup);
  request.agent_id = agent_id;
  request.route = std::move(route);
  request.cwd = *worktree;
  request.handler = std::move(handler);

  HM_CHECK(static_cast<bool>(starter_), "a thread runtime that starts subagents has an agent starter");
  std::optional<agent::bridge::AgentReady> ready;
  std::optional<std::string> failed;
  try {
    auto op = starter_(std::move(request));
    auto started = co_await std::move(op);
    ready = std::move(started);
  } catch (const Error& e) {
    failed = e.what();
  }
  if (failed) co_return failure(RpcError(-32603, *failed));
  HM_CHECK(ready.has_value(), "an agent start without a cancellation cannot be cancelled");
  co_return ready->agent;
}

asio::awaitable<Result<SubagentSession>> ThreadRuntime::spawn_subagent(const RouteKey& route, const ThreadAgent& agent,
                                                                       std::shared_ptr<AgentClientHandler> handler) {
  auto spawning = spawn_subagent_agent(route, agent, std::move(handler), StartupSession{});
  auto spawned = co_await std::move(spawning);
  if (!spawned) co_return rpc_failure(spawned.error());
  std::shared_ptr<Agent> started = *spawned;
  std::optional<Json> response;
  std::optional<Failure> failed;
  try {
    auto op = started->new_session(subagent_new_session_request(agent));
    Json got = co_await std::move(op);
    response.emplace(std::move(got));
  } catch (const Error& e) {
    failed.emplace(rpc_failure(e));
  }
  if (failed) {
    co_await started->shutdown();
    co_return std::move(*failed);
  }
  const Json& id = (*response)["sessionId"];
  std::string session_id = id.is_string() ? id.get<std::string>() : id.dump();
  co_return SubagentSession{std::move(started), std::move(session_id)};
}

asio::awaitable<Result<SubagentSession>> ThreadRuntime::spawn_subagent_session_with_retries(
    RouteKey route, ThreadAgent agent, std::shared_ptr<AgentClientHandler> handler) {
  std::optional<std::string> last_error;
  for (int attempt = 1; attempt <= kSubagentAttempts; ++attempt) {
    auto op = spawn_subagent(route, agent, handler);
    auto session = co_await std::move(op);
    if (session) co_return session;
    last_error = error_message(session.error());
    if (attempt < kSubagentAttempts) co_await pause(kSubagentRetryDelay);
  }
  co_return failure(RpcError(-32603, last_error.value_or("failed to start subagent session")));
}

void ThreadRuntime::spawn_subagent_prompt_task(std::shared_ptr<ThreadRuntime> runtime, SubagentPrompt prompt) {
  HM_CHECK(runtime->tasks_ != nullptr, "a thread runtime that runs subagents has a task group");
  TaskGroup& tasks = *runtime->tasks_;
  // A group that is stopping drops the run; the subagent stays "running"
  // until the next start of the program recovers it.
  tasks.spawn(asio::make_strand(tasks.executor()),
              run_subagent_prompt_with_retries(std::move(runtime), std::move(prompt)));
}

asio::awaitable<void> ThreadRuntime::run_subagent_prompt_with_retries(std::shared_ptr<ThreadRuntime> runtime,
                                                                      SubagentPrompt prompt) {
  co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
  const SubagentRuntime& sub = prompt.subagent;
  const ThreadAgentId& id = prompt.agent.id;
  routing::ActiveTurnTargetGuard guard = sub.active_turn.install(prompt.target);
  Cancellation signal = guard.cancel();
  auto executor = co_await asio::this_coro::executor;

  // Named before it is awaited: no temporary may share an expression with co_await.
  auto record = [&](ThreadAgentStatus status, std::optional<std::string> last_error, std::optional<Json> report) {
    return runtime->set_subagent_status_and_notify(id, status, std::move(last_error), std::move(report),
                                                   prompt.status_tx);
  };

  std::string text = std::move(prompt.text);
  for (int attempt = 1; attempt <= kSubagentAttempts; ++attempt) {
    const bool last = attempt == kSubagentAttempts;
    if (sub.completion_validator) co_await sub.completion_validator->reset_completion();
    auto pending = prompting::start_prompt(*runtime->tasks_, executor, sub.agent,
                                           prompting::text_prompt_request(sub.session_id, text));
    // The turn's cancellation ends the wait for the answer.
    bool cancelled = false;
    try {
      auto answering = signal.bind(pending->done.raised());
      co_await std::move(answering);
    } catch (const boost::system::system_error&) {
      cancelled = true;
    }
    // Both ready: neither is preferred.
    if (signal.requested() && pending->answered()) cancelled = random::uniform_below(2) == 0;

    std::optional<PromptResult> result;
    if (!cancelled) {
      result = pending->take();
    } else {
      auto waiting = prompting::cancel_prompt(sub.agent, sub.session_id, pending);
      PromptResult got = co_await std::move(waiting);
      result.emplace(std::move(got));
    }

    if (sub.handler) {
      std::optional<std::string> hook_failed;
      try {
        auto op = sub.handler->prompt_finished(!cancelled && prompting::completed(*result));
        co_await std::move(op);
      } catch (const Error& e) {
        hook_failed = e.what();
      }
      if (hook_failed)
        subagents_logger()->warn(
            logging::with_fields("subagent prompt_finished hook failed",
                                 {logging::display("agent_id", id.text()), logging::display("error", *hook_failed)}));
    }

    if (cancelled) {
      auto op = record(ThreadAgentStatus::Error,
                       result->ok() ? "subagent prompt cancelled" : error_message(result->error()), std::nullopt);
      co_await std::move(op);
      co_return;
    }
    if (!result->ok()) {
      // Another try cannot reach a process that has ended; the record says
      // why the work stopped, not only which request failed.
      const bool ended = !sub.agent->is_live();
      const std::string message = ended
                                      ? std::string(kSubagentProcessEnded) + " (" + error_message(result->error()) + ")"
                                      : error_message(result->error());
      if (last || ended) {
        auto op = record(ThreadAgentStatus::Error, message, std::nullopt);
        co_await std::move(op);
        co_return;
      }
      subagents_logger()->info(
          logging::with_fields("retrying subagent prompt after error",
                               {logging::display("agent_id", id.text()), logging::display("error", message)}));
      co_await pause(kSubagentRetryDelay);
      continue;
    }
    if (!sub.completion_validator) {
      auto op = record(ThreadAgentStatus::Completed, std::nullopt, std::nullopt);
      co_await std::move(op);
      co_return;
    }
    std::optional<SubagentCompletionVerdict> judged;
    try {
      auto judging = sub.completion_validator->validate_completion();
      SubagentCompletionVerdict got = co_await std::move(judging);
      judged.emplace(std::move(got));
    } catch (const Error& e) {
      // A validator that cannot judge has not accepted the report.
      judged.emplace(std::string(e.what()));
    }
    SubagentCompletionVerdict verdict = std::move(*judged);
    if (auto* accepted = std::get_if<SubagentCompletionResult>(&verdict)) {
      auto op = record(accepted->status, std::move(accepted->last_error), std::move(accepted->report));
      co_await std::move(op);
      co_return;
    }
    const std::string reason = std::get<std::string>(std::move(verdict));
    if (last) {
      auto op = record(ThreadAgentStatus::Error, reason, std::nullopt);
      co_await std::move(op);
      co_return;
    }
    subagents_logger()->info(
        logging::with_fields("retrying subagent completion report",
                             {logging::display("agent_id", id.text()), logging::display("error", reason)}));
    text = subagent_report_repair_prompt(prompt.agent, reason);
    co_await pause(kSubagentRetryDelay);
  }
}

asio::awaitable<Result<void>> ThreadRuntime::start_subagent_assignment(
    RouteKey route, ThreadAgent agent, std::shared_ptr<AgentClientHandler> handler, ActiveTurnTarget active_turn,
    std::shared_ptr<SubagentCompletionValidator> completion_validator, sync::Sender<ThreadAgent> status_tx) {
  mark_activity();
  if (thread_snapshot().closed) co_return closed_thread();
  const ThreadAgentId id = agent.id;

  auto starting = spawn_subagent_session_with_retries(route, agent, handler);
  auto session = co_await std::move(starting);
  if (!session) {
    const Failure failed = rpc_failure(session.error());
    auto op = set_thread_agent_status_with_session(id, ThreadAgentStatus::Error, std::nullopt,
                                                   error_message(session.error()), std::nullopt);
    auto changed = co_await std::move(op);
    if (changed && *changed) status_tx.send(std::move(**changed));
    co_return failed;
  }

  auto recording = set_thread_agent_status_with_session(id, ThreadAgentStatus::Running, session->session_id,
                                                        std::nullopt, std::nullopt);
  auto running = co_await std::move(recording);
  if (!running) {
    co_await session->agent->shutdown();
    co_return rpc_failure(running.error());
  }
  ThreadAgent record = *running ? **running : agent;
  if (*running) status_tx.send(**running);

  SubagentRuntime subagent{session->agent, session->session_id, handler, active_turn, completion_validator};
  auto registering = register_subagent(id, subagent);
  auto registered = co_await std::move(registering);
  if (!registered) {
    // A closed thread's owner has stopped the agent already; a stopped
    // owner has not.
    if (session->agent->is_live()) co_await session->agent->shutdown();
    const std::string message = error_message(registered.error());
    auto op = set_thread_agent_status(id, ThreadAgentStatus::Error, message, std::nullopt);
    auto changed = co_await std::move(op);
    if (changed && *changed) status_tx.send(std::move(**changed));
    co_return rpc_failure(registered.error());
  }

  std::string text = subagent_assignment_prompt(record);
  spawn_subagent_prompt_task(shared_from_this(),
                             SubagentPrompt{std::move(record), std::move(subagent), std::move(text),
                                            ChannelTarget{std::move(route), std::nullopt}, std::move(status_tx)});
  co_return Result<void>::success();
}

asio::awaitable<Result<void>> ThreadRuntime::prompt_subagent_assignment(ThreadAgentId agent_id, Json assignment,
                                                                        ChannelTarget target,
                                                                        sync::Sender<ThreadAgent> status_tx) {
  mark_activity();
  const WorkspaceThread thread = thread_snapshot();
  if (thread.closed) co_return closed_thread();
  auto found = thread.agents.find(agent_id);
  if (found == thread.agents.end()) co_return failure(RpcError(-32602, "subagent not found"));
  const ThreadAgent& agent = found->second;
  if (agent.status == ThreadAgentStatus::Running) co_return failure(RpcError(-32603, "subagent is already running"));
  if (auto valid = validate_subagent_assignment(agent, agent_id, assignment); !valid) co_return valid;
  const TurnState state = turn_state_rx_.get();
  auto live = state.subagents.find(agent_id);
  if (live == state.subagents.end()) {
    const std::string unavailable = "subagent process is not available in this host runtime";
    // The record says why the host's assignment went nowhere; a failure to
    // record it does not change the answer.
    auto marking = set_thread_agent_status(agent_id, ThreadAgentStatus::Error, unavailable, std::nullopt);
    auto marked = co_await std::move(marking);
    if (marked && *marked) status_tx.send(std::move(**marked));
    co_return failure(RpcError(-32603, unavailable));
  }
  SubagentRuntime subagent = live->second;

  auto recording = set_thread_agent_status(agent_id, ThreadAgentStatus::Running, std::nullopt, std::nullopt);
  auto running = co_await std::move(recording);
  if (!running) co_return rpc_failure(running.error());
  ThreadAgent record = *running ? **running : agent;
  if (*running) status_tx.send(**running);

  std::string text = subagent_assignment_prompt_from_value(record, assignment);
  spawn_subagent_prompt_task(shared_from_this(), SubagentPrompt{std::move(record), std::move(subagent), std::move(text),
                                                                std::move(target), std::move(status_tx)});
  co_return Result<void>::success();
}

asio::awaitable<Result<void>> ThreadRuntime::replay_subagent_session(RouteKey route, ThreadAgent agent,
                                                                     std::string session_id,
                                                                     std::shared_ptr<AgentClientHandler> handler) {
  auto op = spawn_subagent_agent(std::move(route), std::move(agent), std::move(handler),
                                 StartupSession::load(std::move(session_id)));
  auto spawned = co_await std::move(op);
  if (!spawned) co_return rpc_failure(spawned.error());
  std::shared_ptr<Agent> replayed = *spawned;
  co_await pause(kSubagentReplayGrace);
  co_await replayed->shutdown();
  co_return Result<void>::success();
}

}  // namespace common::workspace::threads::runtime
