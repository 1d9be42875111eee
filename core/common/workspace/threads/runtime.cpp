#include "common/workspace/threads/runtime.hpp"

#include "common/quote.hpp"
#include "common/sync_reply.hpp"
#include "common/workspace/threads/runtime/events.hpp"

#include <exception>

namespace common::workspace::threads::runtime {

namespace asio = boost::asio;
using namespace owner;

Failure rpc_failure(const Error& error) {
  if (const auto* rpc = dynamic_cast<const RpcError*>(&error)) return failure(*rpc);
  return failure(RpcError::in_place_of(error));
}

RpcError runtime_stopped_error() { return RpcError(-32603, "thread runtime stopped"); }

bool route_allows_startup_replay(const RouteKey& route) {
  return route.channel_kind == "web" || route.channel_kind == "tui";
}

std::optional<std::string> last_host_session(const WorkspaceThread& thread) {
  auto found = thread.agent_sessions.find(thread.host_binding);
  if (found == thread.agent_sessions.end() || found->second.empty()) return std::nullopt;
  return found->second.back().session_id;
}

StartupSession host_startup_session(const RouteKey& route, const std::optional<std::string>& session_id,
                                    const WorkspaceThread& thread, bool suppress_startup_replay) {
  std::optional<std::string> id = session_id ? session_id : last_host_session(thread);
  if (!id) return {};
  if (thread.host_binding.agent_id == "gemini") return StartupSession::resume_only(std::move(*id));
  if (!suppress_startup_replay && route_allows_startup_replay(route)) return StartupSession::load(std::move(*id));
  return StartupSession::resume(std::move(*id));
}

asio::awaitable<Result<void>> append_thread_event(const ThreadEventStore& store, const ThreadEvent& event) {
  std::exception_ptr failed;
  try {
    co_await store.append(event);
  } catch (const Error&) {
    failed = std::current_exception();
  }
  if (!failed) co_return Result<void>::success();
  std::string text;
  try {
    std::rethrow_exception(failed);
  } catch (const Error& e) {
    text = e.what();
  }
  co_return failure(RpcError(-32603, "append thread event to " + quoted(store.path()) + ": " + text));
}

ThreadRuntime::ThreadRuntime(Parts parts)
    : cwd_(std::move(parts.cwd)),
      store_(std::move(parts.store)),
      command_tx_(std::move(parts.command_tx)),
      turn_state_rx_(std::move(parts.turn_state_rx)),
      change_tx_(std::move(parts.change_tx)),
      starter_(std::move(parts.starter)),
      tasks_(parts.tasks) {}

namespace {

// The owner's answer, or "thread runtime stopped" when it was cut off.
template <class T>
asio::awaitable<T> answer_or_stopped(bool sent, sync::Reply<T> reply) {
  if (!sent) co_return failure(runtime_stopped_error());
  std::optional<T> got = co_await sync::reply_if_sent(reply);
  if (!got) co_return failure(runtime_stopped_error());
  co_return std::move(*got);
}

}  // namespace

template <class T, class Command>
asio::awaitable<T> ThreadRuntime::request(Command command, sync::Reply<T> reply, bool mark) const {
  if (mark) mark_activity();
  bool sent = command_tx_.send(std::move(command));
  auto op = answer_or_stopped<T>(sent, std::move(reply));
  auto result = co_await std::move(op);
  co_return result;
}

asio::awaitable<Result<std::optional<ThreadRuntimeStart>>> ThreadRuntime::start(
    RouteKey route, std::shared_ptr<AgentClientHandler> handler, std::optional<Cancellation> cancel,
    bool suppress_startup_replay) {
  auto [tx, rx] = sync::reply<Result<std::optional<ThreadRuntimeStart>>>();
  auto command =
      std::make_unique<StartCommand>(StartCommand{std::move(route), shared_from_this(), std::move(handler),
                                                  std::move(cancel), std::move(tx), suppress_startup_replay});
  auto op = request(ThreadOwnerCommand(commands::Start{std::move(command)}), std::move(rx), true);
  auto result = co_await std::move(op);
  co_return result;
}

asio::awaitable<PromptResult> ThreadRuntime::enqueue_prompt(Json prompt, ChannelTarget target,
                                                            std::shared_ptr<AgentClientHandler> handler,
                                                            std::optional<Cancellation> cancel) {
  auto [tx, rx] = sync::reply<PromptResult>();
  auto command = std::make_unique<PromptCommand>(PromptCommand{std::move(target), std::move(prompt), shared_from_this(),
                                                               std::move(handler), std::move(cancel), std::move(tx)});
  auto op = request(ThreadOwnerCommand(commands::Prompt{std::move(command)}), std::move(rx), true);
  auto result = co_await std::move(op);
  co_return result;
}

asio::awaitable<PromptResult> ThreadRuntime::prompt(Json prompt, ChannelTarget target,
                                                    std::shared_ptr<AgentClientHandler> handler) {
  auto op = enqueue_prompt(std::move(prompt), std::move(target), std::move(handler), std::nullopt);
  auto result = co_await std::move(op);
  co_return result;
}

asio::awaitable<PromptResult> ThreadRuntime::prompt_cancellable(Json prompt, ChannelTarget target,
                                                                std::shared_ptr<AgentClientHandler> handler,
                                                                Cancellation cancel) {
  auto op = enqueue_prompt(std::move(prompt), std::move(target), std::move(handler), std::move(cancel));
  auto result = co_await std::move(op);
  co_return result;
}

asio::awaitable<Result<void>> ThreadRuntime::cancel() {
  auto [tx, rx] = sync::reply<Result<void>>();
  auto op = request(ThreadOwnerCommand(commands::Cancel{{shared_from_this(), std::move(tx)}}), std::move(rx), true);
  auto result = co_await std::move(op);
  co_return result;
}

asio::awaitable<Result<void>> ThreadRuntime::close(std::optional<std::string> reason) {
  auto [tx, rx] = sync::reply<Result<void>>();
  auto command = std::make_unique<CloseCommand>(CloseCommand{std::move(reason), shared_from_this(), std::move(tx)});
  auto op = request(ThreadOwnerCommand(commands::Close{std::move(command)}), std::move(rx), true);
  auto result = co_await std::move(op);
  co_return result;
}

namespace {
std::unique_ptr<SwitchProfileCommand> switch_command(HostBinding binding, std::shared_ptr<ThreadRuntime> runtime,
                                                     sync::ReplySender<Result<void>> reply, bool preserve) {
  return std::make_unique<SwitchProfileCommand>(
      SwitchProfileCommand{std::move(binding), std::move(runtime), std::move(reply), preserve});
}
}  // namespace

asio::awaitable<Result<void>> ThreadRuntime::switch_host_replacing_session(HostBinding binding) {
  auto [tx, rx] = sync::reply<Result<void>>();
  auto command = switch_command(std::move(binding), shared_from_this(), std::move(tx), false);
  auto op = request(ThreadOwnerCommand(commands::SwitchProfile{std::move(command)}), std::move(rx), true);
  auto result = co_await std::move(op);
  co_return result;
}

asio::awaitable<Result<void>> ThreadRuntime::switch_profile_preserving_session(HostBinding binding) {
  auto [tx, rx] = sync::reply<Result<void>>();
  auto command = switch_command(std::move(binding), shared_from_this(), std::move(tx), true);
  auto op = request(ThreadOwnerCommand(commands::SwitchProfile{std::move(command)}), std::move(rx), true);
  auto result = co_await std::move(op);
  co_return result;
}

asio::awaitable<void> ThreadRuntime::shutdown_host() {
  mark_activity();
  auto [tx, rx] = sync::reply<std::monostate>();
  if (!command_tx_.send(ThreadOwnerCommand(commands::ShutdownHost{{shared_from_this(), std::move(tx)}}))) co_return;
  co_await sync::reply_if_sent(rx);
}

asio::awaitable<bool> ThreadRuntime::evict_if_idle(std::uint64_t observed) {
  auto [tx, rx] = sync::reply<bool>();
  if (!command_tx_.send(ThreadOwnerCommand(commands::EvictIfIdle{observed, {shared_from_this(), std::move(tx)}})))
    co_return false;
  std::optional<bool> evicted = co_await sync::reply_if_sent(rx);
  co_return evicted.value_or(false);
}

void ThreadRuntime::mark_activity() const { command_tx_.send(ThreadOwnerCommand(commands::MarkActivity{})); }

void ThreadRuntime::notify_change() const {
  if (change_tx_) change_tx_->send(std::monostate{});
}

WorkspaceThread ThreadRuntime::thread_snapshot() const { return turn_state_rx_.get().thread; }

ThreadActivitySnapshot ThreadRuntime::thread_activity() const {
  TurnState state = turn_state_rx_.get();
  ThreadActivitySnapshot out;
  out.last_activity = state.last_activity;
  out.activity_count = state.activity_count;
  out.running = state.running;
  out.has_subagents = !state.subagents.empty();
  out.live = state.agent && state.agent->is_live();
  for (auto it = state.subagents.begin(); !out.live && it != state.subagents.end(); ++it)
    out.live = it->second.agent && it->second.agent->is_live();
  return out;
}

ThreadRuntimeState ThreadRuntime::state() const {
  TurnState state = turn_state_rx_.get();
  ThreadRuntimeState out;
  out.thread_id = state.thread.id;
  out.workspace_id = state.thread.workspace_id;
  out.host_binding = state.thread.host_binding;
  out.cwd = cwd_;
  for (const auto& [id, agent] : state.thread.agents) out.agents.push_back(agent);
  for (const auto& [id, turn] : state.thread.multi_agent_turns) out.multi_agent_turns.push_back(turn);
  out.session_id = state.session_id;
  out.last_error = state.last_error;
  if (state.agent && state.agent->is_live()) out.initialize_response = state.agent->initialize_response();
  out.running = state.running;
  return out;
}

asio::awaitable<Result<void>> ThreadRuntime::apply_thread_event(const ThreadEvent& event) {
  auto [tx, rx] = sync::reply<Result<void>>();
  auto op = request(ThreadOwnerCommand(commands::ApplyEvent{std::make_unique<ThreadEvent>(event), std::move(tx)}),
                    std::move(rx), false);
  auto result = co_await std::move(op);
  co_return result;
}

asio::awaitable<Result<void>> ThreadRuntime::register_subagent(ThreadAgentId agent_id, SubagentRuntime subagent) {
  auto [tx, rx] = sync::reply<Result<void>>();
  auto command = std::make_unique<RegisterSubagentCommand>(
      RegisterSubagentCommand{std::move(agent_id), std::move(subagent), std::move(tx)});
  auto op = request(ThreadOwnerCommand(commands::RegisterSubagent{std::move(command)}), std::move(rx), false);
  auto result = co_await std::move(op);
  co_return result;
}

}  // namespace common::workspace::threads::runtime
