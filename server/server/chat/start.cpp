#include "server/chat/start.hpp"

#include "common/channels/manager.hpp"
#include "common/channels/prompt/handler.hpp"
#include "common/task_group.hpp"
#include "common/workspace/manager/manager.hpp"

#include <boost/asio/this_coro.hpp>

namespace server::web_server::ws_chat {

namespace asio = boost::asio;
namespace handler = common::channels::prompt::handler;
using common::channels::types::ChannelOutput;

namespace {

// The start replays into a queue of plain outputs; the socket's queue holds
// shared ones. On the socket's strand, as its queue is.
asio::awaitable<void> forward_replay(common::sync::Receiver<ChannelOutput> replay, ReplaySink sink) {
  for (;;) {
    auto next = co_await replay.recv();
    if (!next) co_return;
    if (auto shared = sink.lock())
      outbox::push_replay(*shared, std::make_shared<const ChannelOutput>(std::move(*next)));
  }
}

}  // namespace

asio::awaitable<common::Result<std::shared_ptr<ThreadRuntime>>> attach_session(const AppState& state,
                                                                               const RouteKey& route,
                                                                               const WebSessionResume& choice) {
  auto attached = co_await state.threads->attach_external_session(
      route, choice.agent_id, choice.session_id, std::filesystem::path(choice.workspace), choice.profile_id);
  co_return attached;
}

asio::awaitable<common::Result<bool>> start_for_socket(const AppState& state, std::shared_ptr<ThreadRuntime> runtime,
                                                       const RouteKey& route, std::optional<ReplaySink> replay_sink) {
  if (!state.channels || !state.threads) co_return common::failure(common::Error("agent start is not available"));
  const auto executor = co_await asio::this_coro::executor;
  common::TaskGroup forwarding(executor, "ws_chat replay");
  std::optional<handler::ReplaySender> replay;
  if (replay_sink) {
    auto [sender, receiver] = common::sync::channel<ChannelOutput>();
    replay.emplace(std::move(sender));
    forwarding.spawn(forward_replay(std::move(receiver), std::move(*replay_sink)));
  }
  // A socket's start always announces the session to the route; without a
  // client asking for history the agent's own replay is not wanted either.
  const bool suppress_replay = !replay.has_value();
  auto starting = handler::start_runtime_and_notify(state.threads, std::move(runtime), state.channels->plugin_host(),
                                                    common::routing::ChannelTarget{route, std::nullopt},
                                                    std::move(replay), true, suppress_replay);
  handler::UncancellableStartOutcome outcome = co_await std::move(starting);
  // The start's sender has gone with it: the forwarder ends once the replay
  // is all in the socket's queue.
  co_await forwarding.wait_empty();
  if (!outcome) co_return common::failure(handler::rpc_error_of(outcome.error()));
  co_return *outcome;
}

}  // namespace server::web_server::ws_chat
