#include "server/web_server/api_bridge/local_agent/turn.hpp"

#include "common/agent/launch.hpp"
#include "common/ascii.hpp"
#include "common/logging.hpp"
#include "common/random.hpp"
#include "common/unicode.hpp"
#include "common/workspace/threads/runtime/launch.hpp"
#include "server/web_server/api_bridge/errors.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace server::web_server::api_bridge::local_agent {

namespace asio = boost::asio;
namespace hs = hm_ai_api_bridge::stream;
namespace um = hm_ai_api_bridge::universal::model;
using common::Json;
using common::agent::runtime::StartupSession;
using common::process::json_rpc::RpcError;

namespace {

auto local_agent_logger() { return common::logging::get("server::web_server::api_bridge::local_agent"); }

const Json* member(const Json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(name);
  return found == object.end() ? nullptr : &*found;
}

std::optional<std::string> string_member(const Json& object, std::string_view name) {
  const auto* value = member(object, name);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

UniversalEvent reasoning(std::string text) { return hs::event::ReasoningDelta{1, std::move(text)}; }

std::optional<um::Usage> usage_of(const Json& answer) {
  const auto* usage = member(answer, "usage");
  if (!usage || !usage->is_object()) return std::nullopt;
  auto count = [&](std::string_view name) -> std::optional<std::uint64_t> {
    const auto* n = member(*usage, name);
    if (n && n->is_number_unsigned()) return n->get<std::uint64_t>();
    if (n && n->is_number_integer() && n->get<std::int64_t>() >= 0) return n->get<std::uint64_t>();
    return std::nullopt;
  };
  return um::Usage{count("inputTokens"), count("outputTokens"), count("totalTokens")};
}

um::FinishReason finish_reason_of(const Json& answer) {
  const auto stop = string_member(answer, "stopReason").value_or("");
  if (stop == "end_turn") return um::FinishReason::Stop;
  if (stop == "max_tokens") return um::FinishReason::Length;
  if (stop == "refusal") return um::FinishReason::ContentFilter;
  return um::FinishReason::Error;  // max_turn_requests, cancelled
}

// ---------------------------------------------------------------------------
// Deadlines

// A spawned helper's own end (cancelled once it is no longer needed) is no
// failure worth a log line.
asio::awaitable<void> quietly(asio::awaitable<void> work) {
  try {
    co_await std::move(work);
  } catch (const std::exception&) {
  }
}

asio::awaitable<void> raise_after(common::Cancellation target, common::Clock::duration after) {
  auto executor = co_await asio::this_coro::executor;
  common::Timer timer(executor);
  timer.expires_after(after);
  co_await timer.async_wait(asio::use_awaitable);
  target.cancel();
}

// A deadline for one start-up phase: raised when it passes; disarmed when
// the object goes.
class Deadline {
 public:
  Deadline(common::TaskGroup& tasks, common::Clock::duration after) {
    auto bound = over_.bind(raise_after(raised_, after));
    tasks.spawn(quietly(std::move(bound)));
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  ~Deadline() { over_.cancel(); }

  const common::Cancellation& cancellation() const { return raised_; }
  bool passed() const { return raised_.requested(); }

 private:
  common::Cancellation raised_;
  common::Cancellation over_;
};

http::Refusal startup_timeout(std::string_view phase) {
  return http::Refusal(http::Status::gateway_timeout, std::string(phase) + " did not become ready within " +
                                                          std::to_string(kStartupDeadline.count()) + "s");
}

http::Refusal agent_failure(std::string message, std::exception_ptr cause = nullptr) {
  return http::Refusal(http::Status::bad_gateway, std::move(message), std::move(cause));
}

// One agent request under the session phase's deadline.
asio::awaitable<common::Result<Json>> ask(const Deadline& deadline, asio::awaitable<Json> request) {
  common::Result<Json> asked = common::failure(startup_timeout("session startup"));
  try {
    auto bound = deadline.cancellation().bind(std::move(request));
    Json got = co_await std::move(bound);
    asked = std::move(got);
  } catch (const RpcError& e) {
    asked = common::failure(turn_start_error_from_acp(e));
  } catch (const boost::system::system_error& e) {
    asked = common::failure(deadline.passed() ? startup_timeout("session startup")
                                              : agent_failure(e.what(), std::current_exception()));
  } catch (const std::exception& e) {
    asked = common::failure(agent_failure(e.what(), std::current_exception()));
  }
  if (deadline.passed() && !asked) asked = common::failure(startup_timeout("session startup"));
  co_return asked;
}

asio::awaitable<common::Result<void>> apply_local_agent_model(const Deadline& deadline, Agent& agent,
                                                              const std::string& session_id,
                                                              const std::optional<Json>& options,
                                                              const std::optional<std::string>& model) {
  if (!model || common::unicode::trim(*model).empty()) co_return common::Result<void>::success();
  const auto option = model_config_option_id(options);
  if (!option) co_return common::Result<void>::success();
  Json request{{"sessionId", session_id}, {"configId", *option}, {"value", std::string(common::unicode::trim(*model))}};
  auto asking = ask(deadline, agent.set_session_config_option(std::move(request)));
  auto asked = co_await std::move(asking);
  if (!asked) co_return http::refusal_of(asked);
  co_return common::Result<void>::success();
}

asio::awaitable<common::Result<void>> apply_local_agent_permission_mode(const Deadline& deadline, Agent& agent,
                                                                        const std::string& session_id,
                                                                        const std::optional<std::string>& mode) {
  if (!mode || common::unicode::trim(*mode).empty()) co_return common::Result<void>::success();
  Json request{{"sessionId", session_id}, {"modeId", std::string(common::unicode::trim(*mode))}};
  auto asking = ask(deadline, agent.set_session_mode(std::move(request)));
  auto asked = co_await std::move(asking);
  if (!asked) co_return http::refusal_of(asked);
  co_return common::Result<void>::success();
}

// `session/new`, then the model and the mode: the new session id (stored
// by `on_session` before model and mode are applied).
asio::awaitable<common::Result<std::string>> open_session(const TurnContext& context, Agent& agent,
                                                          std::filesystem::path cwd, std::optional<std::string> model,
                                                          std::optional<std::string> mode,
                                                          std::function<void(const std::string&)> on_session) {
  Deadline deadline(*context.tasks, context.startup_deadline);
  Json request{{"cwd", cwd.string()}, {"mcpServers", Json::array()}};
  auto asking = ask(deadline, agent.new_session(std::move(request)));
  auto asked = co_await std::move(asking);
  if (!asked) co_return http::refusal_of(asked);
  auto id = string_member(*asked, "sessionId");
  if (!id) co_return common::failure(agent_failure("agent answered session/new without a session id"));
  if (on_session) on_session(*id);
  std::optional<Json> options;
  if (const auto* found = member(*asked, "configOptions")) options = *found;
  auto applying = apply_local_agent_model(deadline, agent, *id, options, model);
  auto model_applied = co_await std::move(applying);
  if (!model_applied) co_return http::refusal_of(model_applied);
  auto moding = apply_local_agent_permission_mode(deadline, agent, *id, mode);
  auto mode_applied = co_await std::move(moding);
  if (!mode_applied) co_return http::refusal_of(mode_applied);
  co_return std::move(*id);
}

// ---------------------------------------------------------------------------
// The turn task

// The prompt's answer; a failure's message is the agent protocol's or the
// error's.
struct PromptDone {
  common::Result<Json> answer;
};
struct CancelRaised {};
struct Displaced {};
struct GiveUp {};
using TurnSignal = std::variant<PromptDone, CancelRaised, Displaced, GiveUp>;
using SignalSender = common::sync::Sender<TurnSignal>;

common::Failure turn_failed(std::string message, std::exception_ptr cause = nullptr) {
  return common::failure(common::Error(std::move(message), std::move(cause)));
}

asio::awaitable<void> run_prompt(std::shared_ptr<Agent> agent, Json request, SignalSender signals) {
  common::Result<Json> answer = turn_failed("local agent turn failed");
  try {
    Json got = co_await agent->prompt(std::move(request));
    answer = std::move(got);
  } catch (const RpcError& e) {
    answer = turn_failed(e.rpc_message(), std::current_exception());
  } catch (const std::exception& e) {
    answer = turn_failed(e.what(), std::current_exception());
  }
  signals.send(PromptDone{std::move(answer)});
}

// Sends `signal` once `raised` is.
asio::awaitable<void> signal_when_raised(common::Cancellation raised, TurnSignal signal, SignalSender signals) {
  co_await raised.raised();
  signals.send(std::move(signal));
}

asio::awaitable<void> signal_after(common::Clock::duration after, SignalSender signals) {
  auto executor = co_await asio::this_coro::executor;
  common::Timer timer(executor);
  timer.expires_after(after);
  co_await timer.async_wait(asio::use_awaitable);
  signals.send(GiveUp{});
}

struct TurnOutcome {
  // The answer, or why the turn has none.
  common::Result<Json> answer = turn_failed("local agent turn failed");
  bool gave_up = false;  // the agent never answered the prompt after its cancel
};

asio::awaitable<TurnOutcome> await_prompt(const TurnContext& context, const PreparedTurn& turn,
                                          std::optional<common::Cancellation> displaced, common::Cancellation cancel) {
  auto [signals, signal_rx] = common::sync::channel<TurnSignal>();
  common::Cancellation over;
  Json request{{"sessionId", turn.session_id}, {"prompt", turn.prompt}};
  context.tasks->spawn(quietly(run_prompt(turn.agent, std::move(request), signals)));
  {
    auto watching = over.bind(signal_when_raised(cancel, CancelRaised{}, signals));
    context.tasks->spawn(quietly(std::move(watching)));
  }
  if (displaced) {
    auto watching = over.bind(signal_when_raised(std::move(*displaced), Displaced{}, signals));
    context.tasks->spawn(quietly(std::move(watching)));
  }
  TurnOutcome outcome;
  std::optional<std::string> reason;
  try {
    for (;;) {
      auto signal = co_await signal_rx.recv();
      if (!signal) break;
      if (auto* done = std::get_if<PromptDone>(&*signal)) {
        outcome.answer = std::move(done->answer);
        break;
      }
      if (std::holds_alternative<GiveUp>(*signal)) {
        outcome.gave_up = true;
        break;
      }
      if (reason) continue;
      reason = std::holds_alternative<CancelRaised>(*signal) ? kCancelledReason : kSupersededReason;
      Json notification{{"sessionId", turn.session_id}};
      try {
        auto cancelling = turn.agent->cancel(std::move(notification));
        co_await std::move(cancelling);
      } catch (const std::exception& e) {
        local_agent_logger()->debug("local agent session cancel failed: {}", e.what());
      }
      auto giving_up = over.bind(signal_after(context.cancel_answer_wait, signals));
      context.tasks->spawn(quietly(std::move(giving_up)));
    }
  } catch (const std::exception&) {
    // The service is stopping: the agent is given up like a deaf one.
    outcome.gave_up = true;
    if (!reason) reason = kCancelledReason;
  }
  over.cancel();
  if (reason) outcome.answer = turn_failed(*reason);
  co_return outcome;
}

asio::awaitable<void> run_prepared_turn(TurnContext context, PreparedTurn turn, TurnSender sender,
                                        common::Cancellation cancel) {
  co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
  const std::string message_id = fresh_id("msg_");
  send_events(sender, {hs::event::ResponseStart{{}, turn.response_id, turn.model},
                       hs::event::MessageStart{um::Role::Assistant, {}, message_id},
                       hs::event::ContentStart{0, um::block::Text{}}});
  turn.forwarder->install(sender);
  std::optional<common::Cancellation> displaced;
  if (turn.lease) displaced = turn.lease->displaced;
  auto waiting = await_prompt(context, turn, std::move(displaced), cancel);
  TurnOutcome outcome = co_await std::move(waiting);

  // What follows runs also when the service's stop cancelled the wait.
  co_await asio::this_coro::throw_if_cancelled(false);
  const bool reasoning_open = turn.forwarder->reasoning_open();
  turn.forwarder->clear();
  if (turn.lease) {
    auto& conversation = *turn.lease->conversation;
    if (outcome.gave_up) {
      // A deaf agent would hold the next turn's prompt too: it goes, and the
      // next request restores the stored session in a new one.
      std::optional<AgentGeneration> taken;
      {
        auto locked = conversation.lock();
        auto& held = conversation.state().agent;
        if (held && held->agent == turn.agent) taken.swap(held);
      }
      if (taken) {
        auto stopping = taken->agent->shutdown();
        co_await std::move(stopping);
      }
    }
    conversation.clear_dead_agent();
    turn.lease->guard.reset();
  } else {
    auto finishing = turn.forwarder->prompt_finished(outcome.answer.ok());
    co_await std::move(finishing);
    auto stopping = turn.agent->shutdown();
    co_await std::move(stopping);
  }

  if (outcome.answer) {
    if (reasoning_open) send_events(sender, {hs::event::ContentStop{1, std::nullopt}});
    const auto usage = usage_of(*outcome.answer);
    send_events(sender, {hs::event::ContentStop{0, std::nullopt},
                         hs::event::MessageStop{finish_reason_of(*outcome.answer), {}, usage},
                         hs::event::ResponseStop{{}, usage}});
  } else {
    sender.send(outcome.answer.failure());
  }
  sender.send(TurnDone{});
}

}  // namespace

std::string fresh_id(std::string_view prefix) { return std::string(prefix) + common::random::uuid_v4_hex(); }

void send_events(const TurnSender& sender, std::vector<UniversalEvent> events) {
  if (events.empty()) return;
  sender.send(TurnEvents{std::move(events)});
}

// ---------------------------------------------------------------------------
// Forwarder

void TurnEventForwarder::install(TurnSender sender) {
  std::optional<TurnSender> dropped;
  std::lock_guard guard(mutex_);
  dropped = std::exchange(sender_, std::move(sender));
  reasoning_open_ = false;
}

void TurnEventForwarder::clear() {
  std::optional<TurnSender> dropped;
  std::lock_guard guard(mutex_);
  dropped = std::exchange(sender_, std::nullopt);
  reasoning_open_ = false;
}

bool TurnEventForwarder::reasoning_open() const {
  std::lock_guard guard(mutex_);
  return reasoning_open_;
}

asio::awaitable<void> TurnEventForwarder::session_notification(Json notification) {
  static const Json kNone;
  const auto* update = member(notification, "update");
  auto events = acp_notification_to_events(update ? *update : kNone);
  std::lock_guard guard(mutex_);
  if (!sender_) co_return;
  const bool has_reasoning = std::any_of(events.begin(), events.end(), [](const UniversalEvent& event) {
    return event.get<hs::event::ReasoningDelta>() != nullptr;
  });
  if (has_reasoning && !reasoning_open_) {
    reasoning_open_ = true;
    events.insert(events.begin(), hs::event::ContentStart{1, um::block::Reasoning{}});
  }
  send_events(*sender_, std::move(events));
}

Json cancelled_permission() { return Json{{"outcome", Json{{"outcome", "cancelled"}}}}; }

asio::awaitable<Json> TurnEventForwarder::request_permission(Json) { co_return cancelled_permission(); }

asio::awaitable<void> TurnEventForwarder::prompt_finished(bool) { co_return; }

// ---------------------------------------------------------------------------
// Session updates

std::optional<std::string> acp_content_to_text(const Json& content) {
  const auto type = string_member(content, "type").value_or("");
  if (type == "text") return string_member(content, "text");
  if (type == "image") return "[image: " + string_member(content, "mimeType").value_or("") + "]";
  if (type == "audio") return "[audio: " + string_member(content, "mimeType").value_or("") + "]";
  if (type == "resource_link") return "[resource: " + string_member(content, "uri").value_or("") + "]";
  if (type == "resource") {
    const auto* resource = member(content, "resource");
    if (!resource) return std::nullopt;
    return resource->dump(-1, ' ', false, Json::error_handler_t::replace);
  }
  return std::nullopt;
}

std::string tool_call_title(std::string_view title, std::string_view id) {
  const auto trimmed = common::unicode::trim(title);
  return std::string(trimmed.empty() ? id : trimmed);
}

std::vector<UniversalEvent> acp_notification_to_events(const Json& update) {
  std::vector<UniversalEvent> events;
  const auto kind = string_member(update, "sessionUpdate").value_or("");
  const auto content_text = [&]() -> std::optional<std::string> {
    const auto* content = member(update, "content");
    return content ? acp_content_to_text(*content) : std::nullopt;
  };
  const auto tool_line = [&](std::string_view mark) {
    const auto title =
        tool_call_title(string_member(update, "title").value_or(""), string_member(update, "toolCallId").value_or(""));
    return "[tool] " + title + std::string(mark) + "\n";
  };
  if (kind == "agent_message_chunk") {
    if (auto text = content_text()) events.push_back(hs::event::TextDelta{0, std::move(*text)});
  } else if (kind == "agent_thought_chunk") {
    if (auto text = content_text()) events.push_back(reasoning(std::move(*text)));
  } else if (kind == "tool_call") {
    events.push_back(reasoning(tool_line(" \u2026")));
  } else if (kind == "tool_call_update") {
    const auto status = string_member(update, "status");
    if (status == "completed") events.push_back(reasoning(tool_line(" \u2713")));
    else if (status == "failed") events.push_back(reasoning(tool_line(" \u2717 failed")));
  } else if (kind == "plan") {
    const auto* entries = member(update, "entries");
    if (entries && entries->is_array() && !entries->empty()) {
      std::string text = "[plan]\n";
      for (const auto& entry : *entries) {
        const bool done = string_member(entry, "status") == "completed";
        text += std::string("- [") + (done ? "x" : " ") + "] " + string_member(entry, "content").value_or("") + "\n";
      }
      events.push_back(reasoning(std::move(text)));
    }
  }
  return events;
}

std::optional<std::string> model_config_option_id(const std::optional<Json>& options) {
  if (!options || !options->is_array()) return std::nullopt;
  for (const auto& option : *options) {
    const auto id = string_member(option, "id");
    if (!id) continue;
    if (string_member(option, "category") == "model" || common::ascii::iequals(*id, "model")) return id;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Errors

http::Refusal turn_start_error_from_acp(const RpcError& error) {
  return http::Refusal(error.code() == -32602 ? http::Status::bad_request : http::Status::bad_gateway,
                       error.rpc_message());
}

// ---------------------------------------------------------------------------
// Preparation

asio::awaitable<common::Result<common::agent::bridge::AgentReady>> spawn_agent(
    const TurnContext& context, std::string agent_id, LaunchMaterial material, common::routing::RouteKey route,
    std::filesystem::path cwd, StartupSession startup, std::shared_ptr<AgentClientHandler> handler) {
  Deadline deadline(*context.tasks, context.startup_deadline);
  common::workspace::threads::runtime::AgentStart start;
  start.startup = std::move(startup);
  start.agent_id = std::move(agent_id);
  start.args = std::move(material.first);
  start.env = std::move(material.second);
  start.route = std::move(route);
  start.cwd = std::move(cwd);
  start.handler = std::move(handler);
  start.cancel = deadline.cancellation();
  // No agent at all is the deadline's doing.
  common::Result<common::agent::bridge::AgentReady> spawned = common::failure(startup_timeout("agent startup"));
  try {
    auto starting = context.starter(std::move(start));
    auto ready = co_await std::move(starting);
    if (ready) spawned = std::move(*ready);
  } catch (const std::exception& e) {
    spawned = common::failure(agent_failure(e.what(), std::current_exception()));
  }
  co_return spawned;
}

asio::awaitable<common::Result<Json>> new_session_answer(const TurnContext& context, Agent& agent,
                                                         std::filesystem::path cwd) {
  Deadline deadline(*context.tasks, context.startup_deadline);
  Json request{{"cwd", cwd.string()}, {"mcpServers", Json::array()}};
  auto asking = ask(deadline, agent.new_session(std::move(request)));
  auto asked = co_await std::move(asking);
  co_return asked;
}

asio::awaitable<common::Result<LaunchMaterial>> launch_args_and_env(std::string agent_id, std::string profile_id,
                                                                    std::filesystem::path,
                                                                    common::routing::RouteKey route) {
  namespace launch = common::agent::launch;
  common::workspace::threads::runtime::AgentStart start;
  start.env = {{"HOLLOWMERE_CHANNEL_KIND", route.channel_kind},
               {"HOLLOWMERE_CHAT_ID", route.chat_id},
               {"HOLLOWMERE_AGENT_KIND", agent_id},
               {"HOLLOWMERE_API_REQUEST_ID", route.chat_id}};
  const std::string normalized = launch::normalize_launch_profile_id(profile_id);
  auto adding = common::workspace::threads::runtime::launching::add_profile_and_preferences(start, agent_id, normalized,
                                                                                            normalized);
  auto added = co_await std::move(adding);
  if (!added) {
    const auto* rpc = dynamic_cast<const RpcError*>(&added.error());
    co_return common::failure(
        agent_failure(std::string(rpc ? rpc->rpc_message() : added.error().what()), added.error_ptr()));
  }
  co_return LaunchMaterial{std::move(start.args), std::move(start.env)};
}

namespace {
asio::awaitable<void> shut_down_agent(std::shared_ptr<Agent> agent) {
  auto stopping = agent->shutdown();
  co_await std::move(stopping);
}
}  // namespace

AgentReaper::~AgentReaper() {
  if (agent_) tasks_.spawn(shut_down_agent(std::move(agent_)));
}

asio::awaitable<Prepared> prepare_local_agent_turn(const TurnContext& context, LocalAgentTurn turn) {
  const std::string response_id = fresh_id("resp_");
  const auto route = common::routing::RouteKey::make("api", fresh_id("api_"));
  auto building = launch_args_and_env(turn.agent_id, turn.profile_id, turn.cwd, route);
  auto material = co_await std::move(building);
  if (!material) co_return http::refusal_of(material);
  auto forwarder = TurnEventForwarder::create();
  auto spawning =
      spawn_agent(context, turn.agent_id, std::move(*material), route, turn.cwd, StartupSession(), forwarder);
  auto spawned = co_await std::move(spawning);
  if (!spawned) co_return http::refusal_of(spawned);
  auto agent = spawned->agent;
  AgentReaper reaper(*context.tasks, agent);
  auto opening = open_session(context, *agent, turn.cwd, turn.model, turn.permission_mode, {});
  auto opened = co_await std::move(opening);
  reaper.release();
  if (!opened) {
    auto stopping = agent->shutdown();
    co_await std::move(stopping);
    co_return http::refusal_of(opened);
  }
  co_return PreparedTurn{std::move(turn.prompt), response_id, turn.model, agent, forwarder, *opened, std::nullopt};
}

asio::awaitable<Prepared> prepare_conversation_turn(const TurnContext& context, ConversationTurn turn) {
  auto conversation = turn.conversation;
  auto admitting = conversation->begin_turn();
  Admission admission = co_await std::move(admitting);
  ConversationLease lease{conversation, std::move(admission.guard), std::move(admission.displaced)};

  // The agent: the live one, else a new process restoring the stored session.
  std::optional<Json> restored_options;
  auto generation = conversation->live_agent();
  if (!generation) {
    const auto stored = conversation->session_id();
    auto building = launch_args_and_env(conversation->agent_id, conversation->profile_id, conversation->workspace,
                                        conversation->route);
    auto material = co_await std::move(building);
    if (!material) co_return http::refusal_of(material);
    auto forwarder = TurnEventForwarder::create();
    StartupSession startup = stored ? StartupSession::resume(*stored) : StartupSession();
    auto spawning = spawn_agent(context, conversation->agent_id, std::move(*material), conversation->route,
                                conversation->workspace, std::move(startup), forwarder);
    auto spawned = co_await std::move(spawning);
    if (!spawned) co_return http::refusal_of(spawned);
    if (stored) {
      if (!spawned->session_id) conversation->set_session_id(std::nullopt);
      else if (spawned->config_options) restored_options = spawned->config_options;
    }
    generation = AgentGeneration{spawned->agent, forwarder};
    conversation->set_agent(generation);
  }

  Json prompt;
  auto session = conversation->session_id();
  if (!session) {
    if (!turn.seed)
      co_return http::refuse(http::Status::conflict,
                             "conversation state was lost; start a new chain without previous_response_id");
    prompt = std::move(*turn.seed);
    auto store = [&conversation](const std::string& id) { conversation->set_session_id(id); };
    auto opening =
        open_session(context, *generation->agent, conversation->workspace, turn.model, turn.permission_mode, store);
    auto opened = co_await std::move(opening);
    if (!opened) co_return http::refusal_of(opened);
    session = std::move(*opened);
  } else {
    if (!turn.tail) co_return http::refuse(http::Status::unprocessable_entity, "request adds no new input to answer");
    prompt = std::move(*turn.tail);
    if (restored_options) {
      Deadline deadline(*context.tasks, context.startup_deadline);
      auto applying = apply_local_agent_model(deadline, *generation->agent, *session, restored_options, turn.model);
      auto applied = co_await std::move(applying);
      if (!applied) co_return http::refusal_of(applied);
    }
  }
  if (turn.advance_chain) context.registry->advance_response_id(*conversation, turn.response_id);
  co_return PreparedTurn{std::move(prompt),     turn.response_id, turn.model,      generation->agent,
                         generation->forwarder, *session,         std::move(lease)};
}

namespace {
// Keeps `owner` (the frame's parameter) alive until `work` has ended.
asio::awaitable<void> holding(std::shared_ptr<const void> owner, asio::awaitable<void> work) {
  co_await std::move(work);
  owner.reset();
}
}  // namespace

StartedTurn start_prepared_turn(const TurnContext& context, PreparedTurn turn) {
  auto [sender, receiver] = common::sync::channel<LocalAgentTurnEvent>();
  common::Cancellation cancel;
  auto held = std::make_shared<std::optional<PreparedTurn>>(std::move(turn));
  StartedTurn started{std::move(receiver), CancelHandle(cancel), {}};
  started.start = [context, held, sender = std::move(sender), cancel]() mutable {
    if (!*held) return;
    // A service already gone starts nothing: the answer sees its queue close.
    auto owner = context.owner.lock();
    if (!owner) {
      held->reset();
      return;
    }
    auto task = run_prepared_turn(context, std::move(**held), std::move(sender), cancel);
    held->reset();
    context.tasks->spawn(holding(std::move(owner), std::move(task)));
  };
  return started;
}

}  // namespace server::web_server::api_bridge::local_agent
