#pragma once

// The work of a route's lane: a chat message becomes content blocks; a chat
// command is answered by the system, anything else is a turn of the route's
// thread. A failed chat turn gets one failure text; failures that leave the
// thread unusable close it, so that the next message starts a new one.

#include "common/channels/plugin_host.hpp"
#include "common/channels/prompt/command_handler.hpp"
#include "common/channels/prompt/ingress.hpp"
#include "common/workspace/manager/manager.hpp"

#include <functional>
#include <memory>

namespace common::channels::prompt::ingress {

// Resolves the route's thread, starts its host agent and prompts it.
using ThreadTurn = std::function<boost::asio::awaitable<PromptOutcome>(routing::ChannelTarget target, Json blocks,
                                                                       Cancellation cancel)>;

// The turn of the route's own thread: the thread resolved (made when the
// route has none), its host agent started and announced, then prompted with
// the route's handler receiving the agent's updates.
ThreadTurn route_thread_turn(plugin_host::PluginHost host,
                             std::shared_ptr<workspace::manager::WorkspaceThreadManager> manager);

class PromptTurns : public LaneWork {
 public:
  // The turns of the routes' own threads.
  PromptTurns(plugin_host::PluginHost host, std::shared_ptr<workspace::manager::WorkspaceThreadManager> manager,
              handler::CommandServices services);
  PromptTurns(plugin_host::PluginHost host, std::shared_ptr<workspace::manager::WorkspaceThreadManager> manager,
              handler::CommandServices services, ThreadTurn thread_turn);

  boost::asio::awaitable<void> handle_input(OrderedInput input, Cancellation cancel) override;
  boost::asio::awaitable<PromptOutcome> run_prompt(routing::ChannelTarget target, Json blocks,
                                                   Cancellation cancel) override;
  boost::asio::awaitable<void> cancel_route(RouteKey route) override;

 private:
  boost::asio::awaitable<void> close_after(const routing::ChannelTarget& target, const PromptOutcome& outcome);

  plugin_host::PluginHost host_;
  std::shared_ptr<workspace::manager::WorkspaceThreadManager> manager_;
  handler::CommandServices services_;
  ThreadTurn thread_turn_;
};

}  // namespace common::channels::prompt::ingress
