#include "common/check.hpp"
#include "common/logging.hpp"
#include "common/overloaded.hpp"
#include "common/quote.hpp"
#include "common/resources/agents.hpp"
#include "common/unicode.hpp"
#include "common/workspace/threads/runtime.hpp"
#include "common/workspace/threads/runtime/events.hpp"
#include "common/workspace/threads/runtime/launch.hpp"
#include "common/workspace/threads/runtime/prompt.hpp"

#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <deque>
#include <exception>
#include <system_error>

namespace common::workspace::threads::runtime {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace owner;
using prompting::cancelled_response;
using prompting::completed;

namespace {

std::shared_ptr<spdlog::logger> thread_owner_logger() { return logging::get("common::workspace::threads::runtime"); }

bool reads_true(const std::optional<Cancellation>& cancel) { return cancel && cancel->requested(); }

std::string error_message(const Error& error) {
  if (const auto* rpc = dynamic_cast<const RpcError*>(&error)) return rpc->rpc_message();
  return error.what();
}

// The first 240 characters of the first text block that is not blank.
std::optional<std::string> first_prompt_text(const Json& blocks) {
  if (!blocks.is_array()) return std::nullopt;
  for (const auto& block : blocks) {
    if (!block.is_object() || block.value("type", "") != "text" || !block.contains("text") ||
        !block["text"].is_string())
      continue;
    std::string_view text = unicode::trim(block["text"].get_ref<const std::string&>());
    if (text.empty()) continue;
    std::size_t end = 0;
    for (int chars = 0; end < text.size() && chars < 240; ++chars) {
      ++end;
      while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    }
    return std::string(text.substr(0, end));
  }
  return std::nullopt;
}

struct PromptTask {
  std::string session_id;
  Json content;
  std::string thread_id;
  routing::ActiveTurnTargetGuard guard;
  std::shared_ptr<Agent> agent;
  Cancellation signal;
  std::shared_ptr<AgentClientHandler> handler;
  std::shared_ptr<ThreadRuntime> runtime;
  sync::ReplySender<PromptResult> reply;
  TaskGroup* tasks;
};

asio::awaitable<void> finish_hook(const std::shared_ptr<AgentClientHandler>& handler, const PromptResult& result,
                                  const std::string& thread_id) {
  std::optional<std::string> failed;
  try {
    co_await handler->prompt_finished(completed(result));
  } catch (const Error& e) {
    failed = e.what();
  }
  if (failed)
    thread_owner_logger()->warn(
        logging::with_fields("host prompt_finished hook failed",
                             {logging::display("thread_id", thread_id), logging::display("error", *failed)}));
}

}  // namespace

// The host slot: the agent and the handler it was started with.
struct AcpSessionRunner {
  std::shared_ptr<Agent> agent;
  std::shared_ptr<AgentClientHandler> handler;
};

class ThreadOwner {
 public:
  struct Setup {
    TaskGroup* tasks;
    asio::strand<asio::any_io_executor> strand;
    WorkspaceThread thread;
    std::optional<std::string> session_id;
    Clock::time_point now;
    sync::Receiver<ThreadOwnerCommand> commands;
    sync::Watch<TurnState> turn_state_tx;
    std::shared_ptr<ChangeBroadcast> change_tx;
    AgentStarter starter;
  };

  explicit ThreadOwner(Setup setup)
      : tasks_(*setup.tasks),
        strand_(std::move(setup.strand)),
        thread_(std::move(setup.thread)),
        session_id_(std::move(setup.session_id)),
        last_activity_(setup.now),
        commands_(std::move(setup.commands)),
        turn_state_tx_(std::move(setup.turn_state_tx)),
        change_tx_(std::move(setup.change_tx)),
        starter_(std::move(setup.starter)) {}

  static asio::awaitable<void> run(std::unique_ptr<ThreadOwner> owner) {
    co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
    co_await owner->loop();
  }

 private:
  using StartOutcome = std::optional<std::pair<std::shared_ptr<Agent>, bool>>;  // agent, loaded

  asio::awaitable<void> loop() {
    for (;;) {
      std::optional<ThreadOwnerCommand> command;
      if (!prompt_in_flight_ && !deferred_.empty()) {
        command.emplace(std::move(deferred_.front()));
        deferred_.pop_front();
      } else if (!pending_.empty()) {
        command.emplace(std::move(pending_.front()));
        pending_.pop_front();
      } else {
        command = co_await commands_.recv();
        if (!command) co_return;
      }
      HM_CHECK(strand_.running_in_this_thread(), "a thread owner runs on its own strand");
      if (prompt_in_flight_ && held_back(*command)) {
        deferred_.push_back(std::move(*command));
        continue;
      }
      auto op = serve(std::move(*command));
      co_await std::move(op);
    }
  }

  static bool held_back(const ThreadOwnerCommand& command) {
    return std::holds_alternative<commands::Prompt>(command) || std::holds_alternative<commands::Start>(command) ||
           std::holds_alternative<commands::EvictIfIdle>(command) ||
           std::holds_alternative<commands::SwitchProfile>(command);
  }

  asio::awaitable<void> serve(ThreadOwnerCommand command) {
    common::overloaded visitor{
        [&](commands::Prompt& c) -> asio::awaitable<void> {
          set_turn_state(true, std::nullopt);
          auto op = begin_prompt(std::move(c.command));
          co_await std::move(op);
        },
        [&](commands::Start& c) -> asio::awaitable<void> {
          auto op = start(std::move(c.command));
          co_await std::move(op);
        },
        [&](commands::Cancel& c) -> asio::awaitable<void> {
          c.command.reply.send(cancel(*c.command.runtime, prompt_in_flight_));
          co_return;
        },
        [&](commands::Close& c) -> asio::awaitable<void> {
          auto op = close(std::move(c.command));
          co_await std::move(op);
        },
        [&](commands::ShutdownHost& c) -> asio::awaitable<void> {
          co_await shutdown_agent_processes(c.command.runtime);
          c.command.reply.send(std::monostate{});
        },
        [&](commands::EvictIfIdle& c) -> asio::awaitable<void> {
          bool idle = host_ && host_->agent->is_live() && activity_count_ == c.observed && subagents_.empty();
          if (idle) co_await shutdown_agent_processes(c.command.runtime);
          c.command.reply.send(idle);
        },
        [&](commands::SwitchProfile& c) -> asio::awaitable<void> {
          auto op = switch_host(std::move(c.command));
          co_await std::move(op);
        },
        [&](commands::PromptFinished& c) -> asio::awaitable<void> {
          prompt_in_flight_ = false;
          end_turn(std::move(*c.result), std::move(c.reply));
          co_return;
        },
        [&](commands::ApplyEvent& c) -> asio::awaitable<void> {
          apply_event(std::move(c));
          co_return;
        },
        [&](commands::RegisterSubagent& c) -> asio::awaitable<void> {
          if (thread_.closed) {
            if (auto agent = c.command->subagent.agent) co_await agent->shutdown();
            c.command->reply.send(failure(RpcError(-32603, "workspace thread is closed")));
            co_return;
          }
          subagents_.insert_or_assign(c.command->agent_id, std::move(c.command->subagent));
          publish_runtime_state();
          c.command->reply.send(Result<void>::success());
        },
        [&](commands::MarkActivity&) -> asio::awaitable<void> {
          count_activity();
          co_return;
        },
        [](commands::AsideDone&) -> asio::awaitable<void> { co_return; },
    };
    auto op = std::visit(visitor, command);
    co_await std::move(op);
  }

  // ---------------------------------------------------------------------
  // Publishing.

  TurnState current() const { return turn_state_tx_.get(); }

  void send_change() const {
    if (change_tx_) change_tx_->send(std::monostate{});
  }

  void set_turn_state(bool running, std::optional<std::string> last_error) {
    TurnState state = current();
    state.running = running;
    state.last_error = std::move(last_error);
    state.activity_count = activity_count_;
    state.last_activity = last_activity_;
    turn_state_tx_.set(std::move(state));
    send_change();
  }

  void publish_activity() {
    TurnState state = current();
    state.activity_count = activity_count_;
    state.last_activity = last_activity_;
    turn_state_tx_.set(std::move(state));
  }

  void publish_runtime_state() {
    TurnState state = current();
    state.thread = thread_;
    state.session_id = session_id_;
    state.agent = host_ ? host_->agent : nullptr;
    state.subagents = subagents_;
    state.activity_count = activity_count_;
    state.last_activity = last_activity_;
    turn_state_tx_.set(std::move(state));
    send_change();
  }

  void count_activity() {
    ++activity_count_;
    last_activity_ = Clock::now();
    publish_activity();
  }

  void apply_event(commands::ApplyEvent command) {
    events::apply_thread_event_to(thread_, *command.event);
    publish_runtime_state();
    command.reply.send(Result<void>::success());
  }

  // ---------------------------------------------------------------------
  // Waiting on an agent without shutting out the agent's own callers: the
  // operation runs beside the owner, which meanwhile folds events and counts
  // activity at once and keeps every other command, in order, for later. A
  // handler of the agent's traffic that records an event is therefore never
  // stuck behind the start or session request it is part of.

  template <class T>
  struct Aside {
    std::optional<T> value;
    std::exception_ptr error;
  };

  template <class T>
  static asio::awaitable<void> run_aside(asio::awaitable<T> op, std::shared_ptr<Aside<T>> slot,
                                         sync::Sender<ThreadOwnerCommand> wake) {
    co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
    try {
      auto value = co_await std::move(op);
      slot->value.emplace(std::move(value));
    } catch (...) {
      slot->error = std::current_exception();
    }
    wake.send(ThreadOwnerCommand(commands::AsideDone{}));
  }

  template <class T>
  asio::awaitable<T> aside(const std::shared_ptr<ThreadRuntime>& runtime, asio::awaitable<T> op) {
    auto slot = std::make_shared<Aside<T>>();
    if (!tasks_.spawn(strand_, run_aside<T>(std::move(op), slot, runtime->command_tx_)))
      throw RpcError(-32603, "thread runtime stopped");
    for (;;) {
      std::optional<ThreadOwnerCommand> command = co_await commands_.recv();
      // The operation holds a sender until it has woken us.
      HM_CHECK(command.has_value(), "a thread owner's queue stays open while it waits aside");
      if (std::holds_alternative<commands::AsideDone>(*command)) {
        if (slot->value || slot->error) break;
      } else if (auto* apply = std::get_if<commands::ApplyEvent>(&*command)) {
        apply_event(std::move(*apply));
      } else if (std::holds_alternative<commands::MarkActivity>(*command)) {
        count_activity();
      } else {
        pending_.push_back(std::move(*command));
      }
    }
    if (slot->error) std::rethrow_exception(slot->error);
    co_return std::move(*slot->value);
  }

  // ---------------------------------------------------------------------
  // Events.

  asio::awaitable<Result<void>> persist_thread_event(const std::shared_ptr<ThreadRuntime>& runtime,
                                                     const ThreadEvent& event) {
    auto appended = co_await append_thread_event(runtime->store(), event);
    if (!appended) co_return appended;
    events::apply_thread_event_to(thread_, event);
    publish_runtime_state();
    runtime->notify_change();
    co_return Result<void>::success();
  }

  asio::awaitable<Result<void>> observe_session(const std::shared_ptr<ThreadRuntime>& runtime,
                                                const HostBinding& binding, const std::string& session_id) {
    if (session_id_ == session_id) co_return Result<void>::success();
    if (thread_.has_agent_session(binding, session_id)) {
      session_id_ = session_id;
      publish_runtime_state();
      co_return Result<void>::success();
    }
    const ThreadEvent event =
        ThreadEvent::agent_session_observed(thread_.id, binding.agent_id, binding.profile_id, session_id);
    auto persisted = co_await persist_thread_event(runtime, event);
    if (!persisted) co_return persisted;
    session_id_ = session_id;
    publish_runtime_state();
    runtime->notify_change();
    co_return Result<void>::success();
  }

  // ---------------------------------------------------------------------
  // The host agent.

  asio::awaitable<void> shutdown_agent(const std::shared_ptr<ThreadRuntime>& runtime,
                                       const std::shared_ptr<Agent>& agent) {
    if (!agent) co_return;
    auto op = aside<std::monostate>(runtime, shutdown_op(agent));
    co_await std::move(op);
  }
  static asio::awaitable<std::monostate> shutdown_op(std::shared_ptr<Agent> agent) {
    co_await agent->shutdown();
    co_return std::monostate{};
  }

  asio::awaitable<void> shutdown_host_generation(const std::shared_ptr<ThreadRuntime>& runtime) {
    std::optional<AcpSessionRunner> host = std::exchange(host_, std::nullopt);
    if (!host) co_return;
    co_await shutdown_agent(runtime, host->agent);
    publish_runtime_state();
    runtime->notify_change();
  }

  asio::awaitable<void> shutdown_agent_processes(const std::shared_ptr<ThreadRuntime>& runtime) {
    runtime->active_turn().cancel_current();
    std::optional<AcpSessionRunner> host = std::exchange(host_, std::nullopt);
    if (host) co_await shutdown_agent(runtime, host->agent);
    auto subagents = std::exchange(subagents_, {});
    for (auto& [id, subagent] : subagents) co_await shutdown_agent(runtime, subagent.agent);
    TurnState state = current();
    state.last_error.reset();
    turn_state_tx_.set(std::move(state));
    send_change();
    publish_runtime_state();
    send_change();
  }

  asio::awaitable<Result<StartOutcome>> ensure_agent(const std::shared_ptr<ThreadRuntime>& runtime,
                                                     const RouteKey& route,
                                                     const std::shared_ptr<AgentClientHandler>& handler,
                                                     std::optional<Cancellation> cancel, bool suppress_startup_replay) {
    if (reads_true(cancel)) co_return StartOutcome();
    if (host_ && host_->agent->is_live()) {
      StartupSession startup = host_startup_session(route, session_id_, thread_, suppress_startup_replay);
      if (!std::holds_alternative<StartupSession::Load>(startup.choice()))
        co_return StartOutcome(std::pair(host_->agent, false));
      thread_owner_logger()->info(logging::with_fields(
          "restarting live ACP host to replay the session transcript",
          {logging::display("thread_id", thread_.id.text()), logging::display("agent_id", host_->agent->agent_id())}));
      co_await shutdown_host_generation(runtime);
    }
    if (host_) {
      thread_owner_logger()->info(logging::with_fields(
          "replacing stopped ACP host generation",
          {logging::display("thread_id", thread_.id.text()), logging::display("agent_id", host_->agent->agent_id())}));
      co_await shutdown_host_generation(runtime);
    }
    if (reads_true(cancel)) co_return StartOutcome();
    WorkspaceThread thread = thread_;
    if (thread.closed) co_return failure(RpcError(-32603, "workspace thread is closed"));
    std::string trimmed(unicode::trim(thread.host_binding.agent_id));
    const resources::AgentDef* def = resources::agent_by_alias(trimmed);
    if (!def) co_return failure(RpcError(-32602, "Unknown agent '" + trimmed + "'"));
    const std::string agent_id = def->id;
    const std::string profile_id = thread.host_binding.profile_id.value_or("default");
    StartupSession startup = host_startup_session(route, session_id_, thread, suppress_startup_replay);

    std::error_code ec;
    fs::create_directories(runtime->cwd(), ec);
    if (ec)
      co_return failure(RpcError(-32603, "failed to create workspace " + quoted(runtime->cwd()) + ": " + ec.message()));

    AgentStart request;
    request.env = {{"HOLLOWMERE_CHANNEL_KIND", route.channel_kind},
                   {"HOLLOWMERE_CHAT_ID", route.chat_id},
                   {"HOLLOWMERE_AGENT_KIND", agent_id},
                   {"HOLLOWMERE_THREAD_ID", thread.id.text()},
                   {"HOLLOWMERE_WORKSPACE_ID", thread.workspace_id.text()}};
    auto adding = launching::add_profile_and_preferences(request, agent_id, profile_id, thread.host_binding.profile_id);
    auto added = co_await std::move(adding);
    if (!added) co_return rpc_failure(added.error());
    request.startup = startup;
    request.agent_id = agent_id;
    request.route = route;
    request.cwd = runtime->cwd();
    request.handler = handler;
    request.cancel = std::move(cancel);

    std::optional<agent::bridge::AgentReady> ready;
    std::optional<std::string> failed;
    try {
      auto op = aside(runtime, starter_(std::move(request)));
      auto started = co_await std::move(op);
      ready = std::move(started);
    } catch (const Error& e) {
      failed = e.what();
    }
    if (failed) co_return failure(RpcError(-32603, *failed));
    if (!ready) co_return StartOutcome();

    host_ = AcpSessionRunner{ready->agent, handler};
    publish_runtime_state();
    const bool is_new = std::holds_alternative<StartupSession::New>(startup.choice());
    if (ready->session_id) {
      const HostBinding binding{agent_id, thread.host_binding.profile_id};
      auto observed = co_await observe_session(runtime, binding, *ready->session_id);
      if (!observed) co_return rpc_failure(observed.error());
    } else if (!is_new) {
      session_id_.reset();
      publish_runtime_state();
    }
    const bool loaded = std::holds_alternative<StartupSession::Load>(startup.choice()) && ready->session_id;
    co_return StartOutcome(std::pair(ready->agent, loaded));
  }

  // A new-session answer; none when the start was cancelled.
  struct SessionAnswer {
    std::optional<Json> response;
  };

  static asio::awaitable<SessionAnswer> request_session(std::shared_ptr<Agent> agent, Json request,
                                                        std::optional<Cancellation> cancel) {
    co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
    auto asked = agent->new_session(std::move(request));
    if (!cancel) {
      Json response = co_await std::move(asked);
      co_return SessionAnswer{std::move(response)};
    }
    std::optional<Json> response;
    try {
      auto answering = cancel->bind(std::move(asked));
      Json got = co_await std::move(answering);
      response.emplace(std::move(got));
    } catch (...) {
      // What a cancelled request ends with is the cancellation's.
      if (!cancel->requested()) throw;
    }
    // The cancellation wins whenever it has been raised.
    if (cancel->requested()) co_return SessionAnswer{};
    co_return SessionAnswer{std::move(response)};
  }

  asio::awaitable<Result<std::optional<std::string>>> ensure_session(const std::shared_ptr<ThreadRuntime>& runtime,
                                                                     const std::shared_ptr<Agent>& agent,
                                                                     std::optional<Cancellation> cancel) {
    if (session_id_) co_return session_id_;
    Json request = Json::object();
    request["cwd"] = runtime->cwd().string();
    request["mcpServers"] = Json::array();
    std::optional<SessionAnswer> answer;
    std::optional<Failure> failed;
    try {
      auto op = aside(runtime, request_session(agent, std::move(request), std::move(cancel)));
      auto got = co_await std::move(op);
      answer.emplace(std::move(got));
    } catch (const Error& e) {
      failed.emplace(rpc_failure(e));
    }
    if (failed) co_return std::move(*failed);
    if (!answer->response) {
      co_await shutdown_host_generation(runtime);
      co_return std::optional<std::string>();
    }
    const Json& id = (*answer->response)["sessionId"];
    std::string session_id = id.is_string() ? id.get<std::string>() : id.dump();
    auto observed = co_await observe_session(runtime, thread_.host_binding, session_id);
    if (!observed) co_return rpc_failure(observed.error());
    co_return std::optional<std::string>(session_id);
  }

  // ---------------------------------------------------------------------
  // Commands.

  asio::awaitable<void> start(std::unique_ptr<StartCommand> command) {
    if (reads_true(command->cancel)) {
      command->reply.send(std::optional<ThreadRuntimeStart>());
      co_return;
    }
    const bool spawned = !host_ || !host_->agent->is_live();
    auto ensuring = ensure_agent(command->runtime, command->route, command->handler, command->cancel,
                                 command->suppress_startup_replay);
    auto ensured = co_await std::move(ensuring);
    if (!ensured || !*ensured) {
      if (!ensured) command->reply.send(rpc_failure(ensured.error()));
      else command->reply.send(std::optional<ThreadRuntimeStart>());
      co_return;
    }
    auto [agent, loaded] = **ensured;
    auto opening = ensure_session(command->runtime, agent, command->cancel);
    auto session = co_await std::move(opening);
    if (!session || !*session) {
      if (!session) command->reply.send(rpc_failure(session.error()));
      else command->reply.send(std::optional<ThreadRuntimeStart>());
      co_return;
    }
    count_activity();
    command->reply.send(std::optional<ThreadRuntimeStart>(ThreadRuntimeStart{**session, spawned, loaded}));
  }

  Result<void> cancel(const ThreadRuntime& runtime, bool had_turn) {
    runtime.active_turn().cancel_current();
    bool subagent_turn = false;
    for (auto& [id, subagent] : subagents_) {
      if (subagent.active_turn.current()) {
        subagent.active_turn.cancel_current();
        subagent_turn = true;
      }
    }
    if (had_turn || subagent_turn) return Result<void>::success();
    return failure(RpcError::method_not_found("session/cancel"));
  }

  asio::awaitable<void> close(std::unique_ptr<CloseCommand> command) {
    co_await shutdown_agent_processes(command->runtime);
    const ThreadEvent event = ThreadEvent::closed(thread_.id, command->reason);
    auto persisted = co_await persist_thread_event(command->runtime, event);
    if (persisted) {
      session_id_.reset();
      publish_runtime_state();
      command->runtime->notify_change();
    }
    command->reply.send(std::move(persisted));
  }

  asio::awaitable<void> switch_host(std::unique_ptr<SwitchProfileCommand> command) {
    const HostBinding current_binding = thread_.host_binding;
    if (command->preserve_session && command->binding.agent_id != current_binding.agent_id) {
      command->reply.send(failure(RpcError(-32602, "profile switch cannot change agent")));
      co_return;
    }
    if (command->binding == current_binding) {
      command->reply.send(Result<void>::success());
      co_return;
    }
    std::optional<std::string> keep = command->preserve_session ? session_id_ : std::nullopt;
    std::optional<AcpSessionRunner> host = std::exchange(host_, std::nullopt);
    if (host) co_await shutdown_agent(command->runtime, host->agent);
    set_turn_state(false, std::nullopt);
    const ThreadEvent host_changed = ThreadEvent::host_changed(thread_.id, command->binding);
    auto changed = co_await persist_thread_event(command->runtime, host_changed);
    if (!changed) {
      command->reply.send(std::move(changed));
      co_return;
    }
    if (!keep) {
      session_id_.reset();
    } else {
      if (!thread_.has_agent_session(command->binding, *keep)) {
        const ThreadEvent observed_event = ThreadEvent::agent_session_observed(thread_.id, command->binding.agent_id,
                                                                               command->binding.profile_id, *keep);
        auto observed = co_await persist_thread_event(command->runtime, observed_event);
        if (!observed) {
          command->reply.send(std::move(observed));
          co_return;
        }
      }
      session_id_ = keep;
    }
    publish_runtime_state();
    command->runtime->notify_change();
    command->reply.send(Result<void>::success());
  }

  // ---------------------------------------------------------------------
  // Prompt turns.

  // Ends a turn that never reached the agent.
  asio::awaitable<void> finish_prompt_inline(PromptResult& result, sync::ReplySender<PromptResult>& reply,
                                             const std::shared_ptr<AgentClientHandler>& handler) {
    const std::string thread_id = thread_.id.text();
    co_await finish_hook(handler, result, thread_id);
    end_turn(std::move(result), std::move(reply));
  }

  void end_turn(PromptResult result, sync::ReplySender<PromptResult> reply) {
    ++activity_count_;
    last_activity_ = Clock::now();
    set_turn_state(false, result.ok() ? std::nullopt : std::optional<std::string>(error_message(result.error())));
    reply.send(std::move(result));
  }

  asio::awaitable<Result<void>> maybe_record_first_prompt(const std::shared_ptr<ThreadRuntime>& runtime,
                                                          const Json& content) {
    if (thread_.first_user_prompt) co_return Result<void>::success();
    std::optional<std::string> text = first_prompt_text(content);
    if (!text) co_return Result<void>::success();
    const ThreadEvent event = ThreadEvent::first_user_prompt_set(thread_.id, *text);
    auto persisted = co_await persist_thread_event(runtime, event);
    co_return persisted;
  }

  // What a prompt's set-up ends with: the answer given inline, or the
  // agent and session of the exchange.
  struct PromptSetup {
    std::optional<PromptResult> inline_answer;
    std::shared_ptr<Agent> agent;
    std::string session_id;
  };

  static PromptSetup answered(PromptResult result) { return PromptSetup{std::move(result), nullptr, {}}; }

  asio::awaitable<PromptSetup> set_up_prompt(PromptCommand& c) {
    auto recorded = co_await maybe_record_first_prompt(c.runtime, c.prompt);
    if (!recorded) co_return answered(rpc_failure(recorded.error()));
    auto ensuring = ensure_agent(c.runtime, c.target.route, c.handler, c.cancel, true);
    auto ensured = co_await std::move(ensuring);
    if (!ensured) co_return answered(rpc_failure(ensured.error()));
    if (!*ensured) co_return answered(cancelled_response());
    std::shared_ptr<Agent> agent = (**ensured).first;
    auto opening = ensure_session(c.runtime, agent, c.cancel);
    auto session = co_await std::move(opening);
    if (!session) co_return answered(rpc_failure(session.error()));
    if (!*session) co_return answered(cancelled_response());
    co_return PromptSetup{std::nullopt, std::move(agent), **session};
  }

  asio::awaitable<void> begin_prompt(std::unique_ptr<PromptCommand> command) {
    PromptCommand& c = *command;
    std::optional<PromptResult> early;
    if (reads_true(c.cancel)) early.emplace(cancelled_response());
    // Nothing of a prompt on a closed thread is recorded.
    else if (thread_.closed) early.emplace(failure(RpcError(-32603, "workspace thread is closed")));
    if (early) {
      co_await finish_prompt_inline(*early, c.reply, c.handler);
      co_return;
    }
    routing::ActiveTurnTargetGuard guard = c.runtime->active_turn().install(c.target);
    Cancellation signal = guard.cancel();
    auto setting_up = set_up_prompt(c);
    PromptSetup setup = co_await std::move(setting_up);
    std::shared_ptr<AgentClientHandler> handler = c.handler;
    if (!setup.inline_answer) {
      if (host_) handler = host_->handler;
      if (reads_true(c.cancel)) setup.inline_answer.emplace(cancelled_response());
    }
    if (setup.inline_answer) {
      co_await finish_prompt_inline(*setup.inline_answer, c.reply, handler);
      co_return;
    }
    PromptTask task{std::move(setup.session_id), std::move(c.prompt),
                    thread_.id.text(),           std::move(guard),
                    std::move(setup.agent),      std::move(signal),
                    std::move(handler),          std::move(c.runtime),
                    std::move(c.reply),          &tasks_};
    // The task runs apart from the owner: it reports only through the queue.
    // A group that is stopping drops it, and with it the caller's reply,
    // which the caller reads as a stopped runtime.
    if (tasks_.spawn(asio::make_strand(tasks_.executor()), run_prompt(std::move(task)))) prompt_in_flight_ = true;
  }

  static asio::awaitable<void> run_prompt(PromptTask task) {
    co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
    Json request = Json::object();
    request["sessionId"] = task.session_id;
    request["prompt"] = task.content;
    auto executor = co_await asio::this_coro::executor;
    auto pending = prompting::start_prompt(*task.tasks, executor, task.agent, std::move(request));

    // The turn's cancellation ends the wait for the answer.
    bool cut = false;
    try {
      auto answering = task.signal.bind(pending->done.raised());
      co_await std::move(answering);
    } catch (const boost::system::system_error&) {
      cut = true;
    }
    std::optional<PromptResult> result;
    // A cancellation raised before the answer wins.
    if (!cut && !task.signal.requested()) {
      result = pending->take();
    } else {
      auto waiting = prompting::cancel_prompt(task.agent, task.session_id, pending);
      PromptResult got = co_await std::move(waiting);
      result.emplace(std::move(got));
    }
    co_await finish_hook(task.handler, *result, task.thread_id);
    auto sender = task.runtime->command_tx_;
    sender.send(ThreadOwnerCommand(
        commands::PromptFinished{std::move(task.reply), std::make_unique<PromptResult>(std::move(*result))}));
  }

  TaskGroup& tasks_;
  asio::strand<asio::any_io_executor> strand_;
  WorkspaceThread thread_;
  std::optional<std::string> session_id_;
  Clock::time_point last_activity_;
  sync::Receiver<ThreadOwnerCommand> commands_;
  sync::Watch<TurnState> turn_state_tx_;
  std::shared_ptr<ChangeBroadcast> change_tx_;
  AgentStarter starter_;
  std::optional<AcpSessionRunner> host_;
  std::map<ThreadAgentId, SubagentRuntime> subagents_;
  std::uint64_t activity_count_ = 0;
  std::deque<ThreadOwnerCommand> deferred_;
  // Received while an agent operation ran aside; served before the queue.
  std::deque<ThreadOwnerCommand> pending_;
  bool prompt_in_flight_ = false;
};

std::shared_ptr<ThreadRuntime> ThreadRuntime::with_change_tx(TaskGroup& tasks, WorkspaceThread thread, fs::path cwd,
                                                             ThreadEventStore store,
                                                             std::shared_ptr<ChangeBroadcast> change_tx,
                                                             AgentStarter starter) {
  std::optional<std::string> session_id = last_host_session(thread);
  auto [tx, rx] = sync::channel<ThreadOwnerCommand>();
  const Clock::time_point now = Clock::now();
  TurnState first;
  first.thread = thread;
  first.session_id = session_id;
  first.last_activity = now;
  sync::Watch<TurnState> watch(std::move(first));
  auto runtime = std::make_shared<ThreadRuntime>(
      Parts{std::move(cwd), std::move(store), tx, watch.subscribe(), change_tx, starter, &tasks});
  auto strand = asio::make_strand(tasks.executor());
  auto owner = std::make_unique<ThreadOwner>(
      ThreadOwner::Setup{&tasks, strand, std::move(thread), std::move(session_id), now, std::move(rx), std::move(watch),
                         std::move(change_tx), std::move(starter)});
  tasks.spawn(strand, ThreadOwner::run(std::move(owner)));
  return runtime;
}

}  // namespace common::workspace::threads::runtime
