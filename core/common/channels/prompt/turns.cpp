#include "common/channels/prompt/turns.hpp"

#include "common/channels/commands.hpp"
#include "common/channels/prompt/content.hpp"
#include "common/channels/prompt/handler.hpp"
#include "common/channels/prompt/system_text.hpp"
#include "common/logging.hpp"

namespace common::channels::prompt::ingress {

namespace asio = boost::asio;
using process::json_rpc::RpcError;

namespace {

constexpr std::string_view kPromptTurnsTarget = "common::channels::prompt::ingress";

auto prompt_turns_logger() { return logging::get(kPromptTurnsTarget); }

Json turn_ended() { return stop_reason("end_turn"); }

asio::awaitable<PromptOutcome> run_route_thread_turn(
    plugin_host::PluginHost host, std::shared_ptr<workspace::manager::WorkspaceThreadManager> manager,
    routing::ChannelTarget target, Json blocks, Cancellation cancel) {
  auto resolving = manager->resolve_route_runtime(target.route);
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return PromptOutcome(failure(handler::internal_error(resolved.error())));
  std::shared_ptr<workspace::threads::runtime::ThreadRuntime> runtime = std::move(*resolved);
  auto starting = handler::start_runtime_and_notify_with_cancellation(manager, runtime, host, target, std::nullopt,
                                                                      cancel, false, true);
  handler::StartOutcome started = co_await std::move(starting);
  if (!started) co_return PromptOutcome(failure(handler::rpc_error_of(started.error())));
  const std::optional<bool>& ready = *started;
  if (!ready) co_return PromptOutcome(stop_reason("cancelled"));
  if (!*ready) co_return PromptOutcome(turn_ended());
  auto client = handler::bridge_handler_with_capture(manager, host, runtime, runtime->state(), nullptr);
  auto prompting = runtime->prompt_cancellable(std::move(blocks), target, std::move(client), std::move(cancel));
  workspace::threads::runtime::PromptResult answer = co_await std::move(prompting);
  if (!answer) co_return PromptOutcome(failure(handler::rpc_error_of(answer.error())));
  co_return PromptOutcome(std::move(*answer));
}

}  // namespace

ThreadTurn route_thread_turn(plugin_host::PluginHost host,
                             std::shared_ptr<workspace::manager::WorkspaceThreadManager> manager) {
  return [host = std::move(host), manager = std::move(manager)](routing::ChannelTarget target, Json blocks,
                                                                Cancellation cancel) {
    return run_route_thread_turn(host, manager, std::move(target), std::move(blocks), std::move(cancel));
  };
}

PromptTurns::PromptTurns(plugin_host::PluginHost host,
                         std::shared_ptr<workspace::manager::WorkspaceThreadManager> manager,
                         handler::CommandServices services)
    : PromptTurns(host, manager, std::move(services), route_thread_turn(host, manager)) {}

PromptTurns::PromptTurns(plugin_host::PluginHost host,
                         std::shared_ptr<workspace::manager::WorkspaceThreadManager> manager,
                         handler::CommandServices services, ThreadTurn thread_turn)
    : host_(std::move(host)),
      manager_(std::move(manager)),
      services_(std::move(services)),
      thread_turn_(std::move(thread_turn)) {}

asio::awaitable<void> PromptTurns::handle_input(OrderedInput input, Cancellation cancel) {
  const types::ChannelEnvelope& envelope =
      std::visit([](const auto& i) -> const types::ChannelEnvelope& { return i.envelope; }, input);
  std::string text = envelope.text;
  // A button press carries no text: its data stands for what was typed.
  if (const auto* callback = std::get_if<types::input::Callback>(&input); callback && text.empty())
    text = callback->data.value_or("");
  std::optional<std::string> reply_to;
  if (!envelope.message_id.empty()) reply_to = envelope.message_id;
  routing::ChannelTarget target{envelope.route, std::move(reply_to)};
  prompt_turns_logger()->debug(
      logging::with_fields("channel input", {logging::display("route", envelope.route.display_key()),
                                             logging::display("cli_kind", envelope.cli_kind.value_or(""))}));
  Json blocks = envelope_content_blocks(text, envelope.attachments);
  auto running = run_prompt(target, std::move(blocks), std::move(cancel));
  PromptOutcome outcome = co_await std::move(running);
  if (!outcome) {
    const RpcError error = handler::rpc_error_of(outcome.error());
    prompt_turns_logger()->warn(logging::with_fields(
        "prompt failed",
        {logging::display("route", target.route.display_key()), logging::display("error", error.rpc_message())}));
    send_system_text_to_target(host_, target, failure_text(error));
  } else {
    prompt_turns_logger()->debug(
        logging::with_fields("prompt ok", {logging::display("route", target.route.display_key())}));
  }
}

asio::awaitable<PromptOutcome> PromptTurns::run_prompt(routing::ChannelTarget target, Json blocks,
                                                       Cancellation cancel) {
  const std::string text = first_text(blocks);
  std::optional<PromptOutcome> outcome;
  if (auto command = handler::parse_thread_command(text)) {
    // The rest of the content (attachments too) goes with the command unused.
    auto handling = handler::handle_command(std::move(*command), manager_, host_, target, services_);
    PromptOutcome handled = co_await std::move(handling);
    outcome.emplace(std::move(handled));
  } else {
    if (blocks.empty()) co_return PromptOutcome(turn_ended());
    auto turn = thread_turn_(target, std::move(blocks), std::move(cancel));
    PromptOutcome answered = co_await std::move(turn);
    outcome.emplace(std::move(answered));
  }
  auto closing = close_after(target, *outcome);
  co_await std::move(closing);
  co_return std::move(*outcome);
}

asio::awaitable<void> PromptTurns::close_after(const routing::ChannelTarget& target, const PromptOutcome& outcome) {
  if (outcome) co_return;
  auto reason = auto_close_reason_for_prompt_error(handler::rpc_error_of(outcome.error()));
  if (!reason) co_return;
  auto closing = manager_->close_route(target.route, std::move(reason));
  Result<void> closed = co_await std::move(closing);
  if (!closed) {
    prompt_turns_logger()->warn(logging::with_fields(
        "failed to auto-close failed workspace thread",
        {logging::display("route", target.route.display_key()), logging::display("error", closed.error().what())}));
  }
}

asio::awaitable<void> PromptTurns::cancel_route(RouteKey route) {
  auto cancelling = manager_->cancel_route(route);
  Result<bool> ignored = co_await std::move(cancelling);
  (void)ignored;
}

}  // namespace common::channels::prompt::ingress
