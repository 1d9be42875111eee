#include "common/channels/ingress.hpp"

#include "common/channels/overload.hpp"
#include "common/check.hpp"
#include "common/logging.hpp"
#include "common/owner_strand.hpp"
#include "common/sync_reply.hpp"

#include <boost/asio/this_coro.hpp>

namespace common::channels::ingress {

namespace asio = boost::asio;
using process::json_rpc::RpcError;

namespace {

constexpr std::string_view kChannelIngressTarget = "common::channels::ingress";

RpcError route_stopped(std::int64_t code) { return RpcError(code, std::string(kRouteStopped)); }

asio::awaitable<void> run_stand_in(sync::Receiver<IngressCommand> commands) {
  // By default an asio coroutine lets only terminal cancellation through; this admits partial and
  // total requests as well.
  co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
  const auto executor = co_await asio::this_coro::executor;
  for (;;) {
    std::optional<IngressCommand> command = co_await commands.recv();
    if (!command) co_return;
    HM_CHECK(on_own_strand(executor), "the stand-in ingress runs on its own strand");
    // There is no catch-all case, so a new command type does not compile until it is handled here.
    std::visit(Overload{
                   [](commands::Prompt& c) { c.reply.send(failure(route_stopped(kRouteRefused))); },
                   [](commands::Dispatch& c) {
                     if (const auto* log = std::get_if<types::input::Log>(&c.input)) log_channel_input(*log);
                   },
                   [](commands::Cancel&) {},
                   [](commands::Shutdown& c) { c.ack.send(std::monostate{}); },
               },
               *command);
  }
}

}  // namespace

ConversationIngress ConversationIngress::stand_in(TaskGroup& tasks) {
  auto [tx, rx] = sync::channel<IngressCommand>();
  tasks.spawn(asio::make_strand(tasks.executor()), run_stand_in(std::move(rx)));
  return ConversationIngress(std::move(tx));
}

void ConversationIngress::dispatch(ChannelInput input) const { commands_.send(commands::Dispatch{std::move(input)}); }

void ConversationIngress::cancel(RouteKey route) const { commands_.send(commands::Cancel{std::move(route)}); }

asio::awaitable<PromptOutcome> ConversationIngress::prompt(RouteKey route, Json blocks,
                                                           std::optional<std::string> platform_message_id,
                                                           std::optional<sync::Reply<std::monostate>> answered) const {
  auto [tx, rx] = sync::reply<PromptOutcome>();
  // A failed send means that no owner got the prompt. Further down, a missing outcome means that
  // it was queued but its reply was let go, so the turn may have begun; the two get different
  // codes.
  if (!commands_.send(commands::Prompt{std::move(route), std::move(blocks), std::move(platform_message_id),
                                       std::move(tx), std::move(answered)})) {
    co_return PromptOutcome(failure(route_stopped(kRouteRefused)));
  }
  std::optional<PromptOutcome> outcome = co_await sync::reply_if_sent(rx);
  if (outcome) co_return std::move(*outcome);
  co_return PromptOutcome(failure(route_stopped(process::json_rpc::kInternalError)));
}

asio::awaitable<void> ConversationIngress::shutdown() const {
  auto [tx, rx] = sync::reply<std::monostate>();
  // A closed queue has no owner left to wait for, so this counts as shut down.
  if (!commands_.send(commands::Shutdown{std::move(tx)})) co_return;
  co_await sync::reply_if_sent(rx);
}

void log_channel_input(const types::input::Log& log) {
  logging::get(kChannelIngressTarget)
      ->info(logging::with_fields("channel log", {logging::display("level", log.level.value_or("info")),
                                                  logging::display("message", log.message)}));
}

}  // namespace common::channels::ingress
